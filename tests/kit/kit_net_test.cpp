// The kit end to end: the probe program runs the whole stack (kit, packet-driver
// interface, receiver, driver stand-in over slirp) against servers this test runs on
// the loopback of its own network namespace (slirp maps 10.0.2.2 to 127.0.0.1).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined KIT_PROBE_Z || !defined KIT_PROBE_R
#error "KIT_PROBE_Z and KIT_PROBE_R name the probe programs of the two forms"
#endif

namespace {

// The probe program has the same formula, and the two must stay equal because each side checks
// what the other sends. A byte depends on its offset, so lost or reordered data shows up. For i =
// 10, 1310 >> 3 is 163, and 163 ^ 10 gives 169.
uint8_t pattern(long i) { return uint8_t((i * 131) >> 3 ^ i); }

// The status is the exit code, or -1 when the directory or the pipe could not be made or the shell
// did not exit normally. The text holds standard output and standard error together.
struct run_result {
  int status;
  std::string out;
};

// KitNet::SetUp sets this before each test, and probe() reads it when it builds the command.
const char *probe_program = KIT_PROBE_Z;

// Runs the probe in a fresh directory holding cfg as ZOLMAR.CFG (none when null).
run_result probe(const char *cfg, const std::vector<std::string> &args,
                 const char *wire = "slirp:local") {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir[] = "/tmp/kitprobe.XXXXXX";
  if (!mkdtemp(dir)) return {-1, "mkdtemp"};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // probe starts.
  if (cfg) std::ofstream(std::string(dir) + "/ZOLMAR.CFG") << cfg;
  // The shell splits this line, so every argument must be a single plain word. PKTDRV is set for
  // this one command only.
  std::string cmd = "cd " + std::string(dir) + " && PKTDRV=" + wire + " " + probe_program;
  for (const auto &a : args) cmd += " " + a;
  cmd += " 2>&1";
  run_result r{-1, ""};
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The output was read to its end first; waiting earlier could block both sides on a full pipe.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string rm = "rm -rf " + std::string(dir);
  if (system(rm.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
  return r;
}

// A TCP server on 127.0.0.1 with one behaviour, serving connections until stopped.
class server {
 public:
  // echo returns what it reads, source sends bytes_ of the pattern and closes, sink counts and
  // checks until the peer closes, and silent accepts but never answers.
  enum kind { echo, source, sink, silent };
  server(kind k, long bytes = 0) : kind_(k), bytes_(bytes) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    // Port 0 in the bind let the system choose a free port; this reads back which one.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    // The thread starts last because it uses the socket. The socket already listens, so a probe
    // started right after construction can connect.
    thread_ = std::thread([this] { loop(); });
  }
  // The shutdown wakes a blocked accept, which a close alone need not do. The join comes before
  // clients_ is walked because the thread fills that list without a lock. It also waits for a
  // connection still being served, so the probe should have ended by then.
  ~server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : clients_) close(c);
  }
  std::string port() const { return std::to_string(port_); }
  long received() const { return received_; }
  bool pattern_ok() const { return pattern_ok_; }

 private:
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Connections are served one after another on this thread; later ones wait in the listen
      // queue.
      serve(c);
    }
  }
  void serve(int c) {
    std::vector<uint8_t> buf(65536);
    switch (kind_) {
      case echo:
        for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;)
          if (write(c, buf.data(), size_t(n)) != n) break;
        close(c);
        break;
      case source:
        for (long done = 0; done < bytes_;) {
          size_t n = size_t(bytes_ - done < long(buf.size()) ? bytes_ - done : long(buf.size()));
          for (size_t i = 0; i < n; i++) buf[i] = pattern(done + long(i));
          ssize_t w = write(c, buf.data(), n);
          if (w <= 0) break;
          // A write may take fewer than n bytes. The next pass rebuilds the buffer from the new
          // offset, so the pattern stays in step.
          done += w;
        }
        close(c);
        break;
      case sink:
        for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) {
          // received_ is still the offset of the buffer's first byte here. It advances only after
          // the check, so a test that sees the full count also sees the final pattern_ok_.
          for (ssize_t i = 0; i < n; i++)
            if (buf[size_t(i)] != pattern(received_ + i)) pattern_ok_ = false;
          received_ += n;
        }
        close(c);
        break;
      case silent:
        clients_.push_back(c);  // kept open, never written to
        break;
    }
  }
  kind kind_;
  long bytes_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // The test's thread and the server's thread share this and the next two, hence the atomics.
  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::atomic<bool> pattern_ok_{true};
  std::vector<int> clients_;
};

// A name server on 127.0.0.1:53 (slirp shows it as 10.0.2.2) that knows a few names,
// answers every other name with "no such name", and logs the names it was asked.
class name_server {
 public:
  name_server() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the bind fails no thread is started; ok() reports it, and the destructor's joinable()
    // check allows for it.
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~name_server() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::string asked() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }

 private:
  void loop() {
    uint8_t q[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      // A DNS header is 12 bytes. A result no longer than that, such as the 0 or -1 after the
      // destructor's shutdown, ends the thread.
      if (n <= 12) return;
      std::string name;
      // Each label is a length byte and its text, up to a zero byte. For "pop.example.test" the
      // labels take 4, 8 and 5 bytes, so i stops at 29 and the question ends at 34.
      ssize_t i = 12;
      while (i < n && q[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char *>(q + i + 1), q[i]);
        i += 1 + q[i];
      }
      ssize_t qend = i + 5;  // zero label, type, class
      if (qend > n) continue;
      {
        // The name is logged before the reply goes out, so a probe that got its answer has left
        // its query in the log.
        std::lock_guard<std::mutex> g(mu_);
        log_ += name + ";";
      }
      uint8_t r[512];
      // Copying the header and question keeps the query's ID, by which a resolver matches the
      // reply. Anything after the question is dropped, so the record counts are cleared below.
      memcpy(r, q, size_t(qend));
      r[2] = 0x81, r[3] = 0x80;  // response, recursion available
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      size_t len = size_t(qend);
      if (name == "pop.example.test") {
        r[7] = 1;
        // One record: a pointer to the name at offset 12, type A, class IN, 60 seconds to live,
        // and four address bytes, 10.9.8.7.
        const uint8_t answer[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 8, 7};
        memcpy(r + len, answer, sizeof answer);
        len += sizeof answer;
      } else {
        r[3] = 0x83;  // no such name
      }
      sendto(fd_, r, len, 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
};

class KitNet : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { probe_program = GetParam(); }
};

// This names no name server, which the start-up test uses to show that DHCP was not asked.
const char *static_cfg =
    "MY_IP = 10.0.2.15\nNETMASK = 255.255.255.0\nGATEWAY = 10.0.2.2\nSOCKDELAY = 3\n";

// The newline keeps "echo ok 100" from matching "echo ok 1000". The start is not anchored, so
// other text may come before it on the line.
bool has(const std::string &out, const std::string &line) {
  return out.find(line + "\n") != std::string::npos;
}

TEST_P(KitNet, StartUpTakesItsAddressFromTheServerOrTheFile) {
  struct start_case {
    const char *name;
    const char *cfg;
    bool says_configuring;
  };
  const start_case cases[] = {
      {"no file: DHCP", nullptr, true},
      {"MY_IP = DHCP", "MY_IP = DHCP\nHOSTNAME = probe\n", false},
      {"MY_IP = E (client identifier)", "MY_IP = E\n", false},
      {"MY_IP = BOOTP", "MY_IP = BOOTP\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = probe(c.cfg, {"info"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(has(r.out, "Configuring through BOOTP/DHCP."), c.says_configuring) << r.out;
    EXPECT_TRUE(has(r.out, "my_ip 10.0.2.15")) << r.out;
    EXPECT_TRUE(has(r.out, "netmask 255.255.255.0")) << r.out;
    EXPECT_TRUE(has(r.out, "gateway 10.0.2.2")) << r.out;
    EXPECT_TRUE(has(r.out, "nameserver 10.0.2.3")) << r.out;
  }
  run_result r = probe(static_cfg, {"info"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "my_ip 10.0.2.15")) << r.out;
  EXPECT_FALSE(has(r.out, "nameserver 10.0.2.3")) << "nothing asked the server: " << r.out;
}

// The probe's info command returns 0 once tcpip_init returns, so a status of 1 comes from the
// start-up itself.
TEST_P(KitNet, NoDriverEndsWithOne) {
  run_result r = probe(static_cfg, {"info"}, "none");
  EXPECT_EQ(r.status, 1) << r.out;
}

TEST_P(KitNet, BulkTransferBothWays) {
  const long bytes = 3 * 1024 * 1024 + 517;  // not a multiple of any buffer
  {
    server s(server::source, bytes);
    // No byte count is passed, so the probe reads until the server closes and its exit status
    // covers only the pattern. The count in the output line is what proves nothing is missing.
    run_result r = probe(static_cfg, {"source", "10.0.2.2", s.port()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "source ok " + std::to_string(bytes))) << r.out;
  }
  {
    server s(server::sink);
    run_result r = probe(static_cfg, {"sink", "10.0.2.2", s.port(), std::to_string(bytes)});
    EXPECT_EQ(r.status, 0) << r.out;
    // The probe can end before the server thread has read the last bytes, so this waits up to 100
    // times 20 ms, about two seconds.
    for (int i = 0; i < 100 && s.received() < bytes; i++) usleep(20000);
    EXPECT_EQ(s.received(), bytes);
    EXPECT_TRUE(s.pattern_ok());
  }
  {
    server s(server::echo);
    run_result r = probe(nullptr, {"echo", "10.0.2.2", s.port(), "1000000"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "echo ok 1000000")) << r.out;
  }
}

TEST_P(KitNet, FailuresGiveTheirTexts) {
  server silent(server::silent);
  // The port is bound only to learn a free number. It never listens and is closed again, so a
  // connection to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);  // a port nobody listens on
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  std::string closed_port = std::to_string(ntohs(a.sin_port));
  close(fd);

  struct fail_case {
    const char *name;
    std::vector<std::string> args;
    std::string want;
    int status;
  };
  // The read command reports the time-out and still exits with 0, while a failed open exits with
  // 1. The silent peer does accept, so its time-out comes from the wait for input.
  const fail_case cases[] = {
      {"refused port", {"open", "10.0.2.2", closed_port}, "open -1 Remote reset connection", 1},
      {"silent peer", {"read", "10.0.2.2", silent.port()}, "input -1 Connection timed out", 0},
      // slirp:local lets nothing out but loopback: nobody answers this address.
      {"no answer", {"open", "10.0.2.99", "110"}, "open -1 Open timed out", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = probe(static_cfg, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(has(r.out, c.want)) << r.out;
  }
}

TEST_P(KitNet, NamesThroughTheNameServerAndTheDomainList) {
  name_server ns;
  ASSERT_TRUE(ns.ok()) << "cannot bind 127.0.0.1:53";
  std::string cfg = std::string(static_cfg) +
                    "NAMESERVER = 10.0.2.2\nDOMAINSLIST = nowhere.test,example.test\nDOMAINTO = 2\n";
  struct name_case {
    const char *name;
    const char *want;
    const char *asked;  // the queries, in order
  };
  // A name without a dot tries the domains first and then itself; a dotted name tries itself
  // first. A final dot rules the list out, a dotted quad asks nothing, and the search stops at the
  // first answer.
  const name_case cases[] = {
      {"pop", "address 10.9.8.7", "pop.nowhere.test;pop.example.test;"},
      {"pop.example.test", "address 10.9.8.7", "pop.example.test;"},
      {"pop.example", "address 0.0.0.0", "pop.example;pop.example.nowhere.test;pop.example.example.test;"},
      {"pop.example.test.", "address 10.9.8.7", "pop.example.test;"},
      {"missing", "address 0.0.0.0", "missing.nowhere.test;missing.example.test;missing;"},
      {"192.168.1.20", "address 192.168.1.20", ""},
  };
  std::string before = ns.asked();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = probe(cfg.c_str(), {"resolve", c.name});
    EXPECT_TRUE(has(r.out, c.want)) << r.out;
    std::string all = ns.asked();
    // The log grows over the whole table, so cutting off its earlier length leaves this case's
    // queries alone. Each case is a new process, so no earlier answer can be remembered.
    EXPECT_EQ(all.substr(before.size()), c.asked);
    before = all;
  }
}

// The suffix comes from the index because the parameter is a program path, which may hold
// characters that test names do not allow.
INSTANTIATE_TEST_SUITE_P(Forms, KitNet, ::testing::Values(KIT_PROBE_Z, KIT_PROBE_R),
                         [](const auto &info) { return info.index == 0 ? "Zolmar" : "Zolmarr"; });

}  // namespace
