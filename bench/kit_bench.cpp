// kit_bench: the kit's speed through the slirp driver stand-in.
//
//   kit_bench [MBYTES]     (default 64)
//
// Prints the time from the start of the process (and from main) to a server's greeting
// read through the kit, then bulk TCP throughput in both directions. The servers run in
// this process on 127.0.0.1, which slirp shows the kit as 10.0.2.2; slirp:local lets
// nothing else out. The kit reads ZOLMAR.CFG from a scratch directory (static address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/tcpip.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t) {
  return std::chrono::duration<double>(clk::now() - t).count();
}

// Seconds since the kernel started this process (10 ms resolution).
double process_age() {
  std::ifstream f("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or a closing parenthesis, so
  // fields are counted from the last one in the line.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  char *q = &s[p + 2];
  // Two characters past the parenthesis is field 3; nineteen steps lead to field 22, the start
  // time in clock ticks since boot. Hence the boot-based clock below.
  for (int field = 3; field < 22; field++) q = strchr(q, ' ') + 1;
  double start = double(strtoull(q, nullptr, 10)) / double(sysconf(_SC_CLK_TCK));
  timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9 - start;
}

int listen_loopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    perror("kit_bench: listen");
    exit(2);
  }
  socklen_t len = sizeof a;
  // The port was left 0 in bind, so the kernel picked a free one; it is read back here for the
  // caller.
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

alignas(8) uint8_t record[tcpip_record_size];

bool connect_kit(uint16_t port) {
  // The local port follows the server's and stays within 1099 to 5098: server port 40123 gives
  // 1099 + 123 = 1222.
  if (!tcpip_open(record, 1099 + (port % 4000), 0x0A000202, port, nullptr)) return false;
  int status = -1;
  // status starts at -1, so only a wait that stores 0 counts as connected.
  tcpip_wait_open(record, 10, nullptr, &status);
  return status == 0;
}

void close_kit() {
  int status;
  // Closes only while tcpip_tick still returns nonzero for the record. The same record serves all
  // three connections in turn, so each must be finished before the next opens.
  if (tcpip_tick(record)) {
    tcpip_close(record);
    tcpip_wait_closed(record, 10, nullptr, &status);
  }
}

}  // namespace

int main(int argc, char **argv) {
  clk::time_point main_start = clk::now();
  double age_at_main = process_age();
  if (!getenv("PKTDRV")) {
    // The driver stand-in is installed before main from the environment.
    setenv("PKTDRV", "slirp:local", 1);
    // exec keeps the process and its start time but runs main again: the printed age includes this
    // first pass, while main_start is taken afresh. PKTDRV is now set, so the second pass goes on.
    execv("/proc/self/exe", argv);
    perror("kit_bench: exec");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  long mbytes = argc > 1 ? atol(argv[1]) : 64;
  long bytes = mbytes * 1024 * 1024;

  char dir[] = "/tmp/kitbench.XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 2;
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before tcpip_init runs.
  std::ofstream("ZOLMAR.CFG") << "MY_IP = 10.0.2.15\nNETMASK = 255.255.255.0\nGATEWAY = 10.0.2.2\n";

  uint16_t greet_port, source_port, sink_port;
  // All three sockets listen before any thread or connection starts, so a connection that beats
  // its accept call waits in the backlog.
  int greet_fd = listen_loopback(&greet_port);
  int source_fd = listen_loopback(&source_port);
  int sink_fd = listen_loopback(&sink_port);
  std::thread greeter([&] {
    int c = accept(greet_fd, nullptr, nullptr);
    const char hello[] = "+OK ready\r\n";
    if (write(c, hello, sizeof hello - 1) < 0) perror("greeting");
    close(c);
  });
  std::thread source([&] {
    int c = accept(source_fd, nullptr, nullptr);
    std::vector<char> buf(1 << 16, 'x');
    for (long done = 0; done < bytes;) {
      // The last write is cut to what remains, and a short write only advances done by what was
      // taken.
      ssize_t n = write(c, buf.data(), size_t(std::min<long>(bytes - done, long(buf.size()))));
      if (n <= 0) break;
      done += n;
    }
    close(c);
  });
  std::atomic<long> sunk{0};
  std::thread sink([&] {
    int c = accept(sink_fd, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) sunk += n;
    close(c);
  });

  tcpip_init();
  char greeting[64] = {};
  bool greeted = false;
  if (connect_kit(greet_port)) {
    int status = -1;
    tcpip_wait_input(record, 10, nullptr, &status);
    // Reading at most 63 bytes leaves the zero-filled array's last byte as terminator.
    greeted = status == 0 && tcpip_fastread(record, reinterpret_cast<uint8_t *>(greeting), 63) > 0;
  }
  double from_main = seconds_since(main_start);
  close_kit();
  greeter.join();
  // Nine characters cover "+OK ready" and leave out its line ending.
  printf("greeting \"%.9s\": %.1f ms from main, %.0f ms from process start (+-10 ms)\n",
         greeted ? greeting : "(none)", from_main * 1e3, (age_at_main + from_main) * 1e3);

  // Receive: the direction a mail retrieval needs.
  std::vector<uint8_t> buf(32768);
  long got = 0;
  clk::time_point t = clk::now();
  if (connect_kit(source_port)) {
    for (;;) {
      int status = -1;
      tcpip_wait_input(record, 10, nullptr, &status);
      // Any nonzero status ends the loop, the server's close included; a transfer that stopped
      // early shows as got below bytes and fails the exit status.
      if (status != 0) break;
      got += tcpip_fastread(record, buf.data(), int(buf.size()));
    }
  }
  double rx = seconds_since(t);
  close_kit();
  source.join();
  printf("receive: %ld bytes in %.3f s: %.1f MB/s\n", got, rx, double(got) / rx / 1e6);

  t = clk::now();
  long sent = 0;
  if (connect_kit(sink_port)) {
    std::memset(buf.data(), 'y', buf.size());
    while (sent < bytes) {
      int n = int(std::min<long>(bytes - sent, long(buf.size())));
      if (tcpip_write(record, buf.data(), n) != n) break;
      sent += n;
    }
    // Closing inside the timed span charges the wait for the connection to finish to the send
    // figure; the receive time is taken before its close.
    close_kit();
  }
  double tx = seconds_since(t);
  // The sink thread ends when its read returns 0 or fails, so after the join sunk is final.
  sink.join();
  printf("send:    %ld bytes in %.3f s: %.1f MB/s (server got %ld)\n", sent, tx,
         double(sent) / tx / 1e6, sunk.load());
  close(greet_fd), close(source_fd), close(sink_fd);
  if (chdir("/") == 0) {
    unlink((std::string(dir) + "/ZOLMAR.CFG").c_str());
    rmdir(dir);
  }
  return greeted && got == bytes && sent == bytes ? 0 : 1;
}
