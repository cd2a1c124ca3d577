// kit_probe: one start-up of the kit and one TCP exercise, for the end-to-end tests.
//
//   kit_probe info                      start-up, then the settings it ended with
//   kit_probe resolve NAME              tcpip_resolve
//   kit_probe open HOST PORT            open and wait: "open STATUS ERROR"
//   kit_probe read HOST PORT            open, one wait for input: "input STATUS ERROR"
//   kit_probe echo HOST PORT BYTES      write BYTES of a pattern, read them back in order
//   kit_probe source HOST PORT BYTES    read until the peer closes; the pattern must hold
//   kit_probe sink HOST PORT BYTES      write BYTES, close, wait for the close
//
// The kit reads ZOLMAR.CFG from the current directory (or configures by BOOTP/DHCP).
// Results go to standard output as one line each; the exit status is 0 when the
// exercise did what it should.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/tcpip.h"

extern "C" unsigned int sleep(unsigned int) { return 0; }  // the fatal pause, in tests

namespace {

alignas(8) uint8_t record[tcpip_record_size];

uint8_t pattern(long i) { return uint8_t((i * 131) >> 3 ^ i); }

void print_ip(const char *what, uint32_t a) {
  printf("%s %u.%u.%u.%u\n", what, a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

const char *err_text() {
  const char *e = tcpip_error(record);
  return e ? e : "-";
}

bool open_to(const char *host, const char *port) {
  uint32_t a = tcpip_resolve(host);
  if (!a) {
    printf("resolve failed\n");
    return false;
  }
  if (!tcpip_open(record, 1099, a, uint16_t(atoi(port)), nullptr)) {
    printf("open refused by the kit\n");
    return false;
  }
  int status = 99;
  tcpip_wait_open(record, sockdelay, nullptr, &status);
  printf("open %d %s\n", status, err_text());
  return status == 0;
}

bool finish_close() {
  int status = 0;
  if (tcpip_tick(record)) {
    tcpip_close(record);
    tcpip_wait_closed(record, sockdelay, nullptr, &status);
  }
  printf("closed %d %s\n", status, status == -1 ? err_text() : "-");
  return status != -1;
}

// Reads up to want bytes (all of them unless the peer closes), checking the pattern. The
// read sizes vary, below, at and above the kit's 4096-byte receive ring, so that reads
// end inside the ring, at its end and inside the segments queued behind it.
long read_all(long want, bool *pattern_ok) {
  std::vector<uint8_t> buf(16384);
  const int sizes[] = {8192, 1, 4097, 3, 16384, 4095, 4096, 12000};
  int turn = 0;
  long got = 0;
  *pattern_ok = true;
  while (got < want) {
    int status = 0;
    tcpip_wait_input(record, sockdelay, nullptr, &status);
    if (status != 0) {
      if (status == -1) printf("input -1 %s\n", err_text());
      break;
    }
    int size = sizes[turn++ % (sizeof sizes / sizeof sizes[0])];
    int n = tcpip_fastread(record, buf.data(), size);
    if (n > size) *pattern_ok = false;
    for (int i = 0; i < n; i++)
      if (buf[size_t(i)] != pattern(got + i)) *pattern_ok = false;
    got += n;
  }
  return got;
}

bool write_all(long bytes) {
  std::vector<uint8_t> buf(16384);
  for (long done = 0; done < bytes;) {
    int n = int(bytes - done < long(buf.size()) ? bytes - done : long(buf.size()));
    for (int i = 0; i < n; i++) buf[size_t(i)] = pattern(done + i);
    if (tcpip_write(record, buf.data(), n) != n) {
      printf("write died at %ld\n", done);
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the lines must be out before the exit routines run
  const char *cmd = argv[1];
  tcpip_init();
  if (!strcmp(cmd, "info")) {
    print_ip("my_ip", my_ip);
    print_ip("netmask", netmask);
    print_ip("gateway", tcpip_route(0));
    for (int i = 0; i < nameserver_count; i++) print_ip("nameserver", nameservers[i]);
    printf("domain %s\n", tcpip_domain ? tcpip_domain : "-");
    printf("hostname %s\n", tcpip_hostname[0] ? tcpip_hostname : "-");
    return 0;
  }
  if (!strcmp(cmd, "resolve") && argc == 3) {
    print_ip("address", tcpip_resolve(argv[2]));
    return 0;
  }
  if (argc < 4) return 2;
  if (!strcmp(cmd, "open")) return open_to(argv[2], argv[3]) ? 0 : 1;
  if (!open_to(argv[2], argv[3])) return 1;
  if (!strcmp(cmd, "read")) {
    int status = 99;
    tcpip_wait_input(record, sockdelay, nullptr, &status);
    printf("input %d %s\n", status, err_text());
    finish_close();
    return 0;
  }
  long bytes = argc > 4 ? atol(argv[4]) : 0;
  bool ok = true;
  if (!strcmp(cmd, "echo")) {
    // Write and read in turns, so neither side's buffers need to hold everything.
    std::vector<uint8_t> buf(4096);
    long sent = 0, got = 0;
    while (ok && got < bytes) {
      if (sent < bytes) {
        int n = int(bytes - sent < 4096 ? bytes - sent : 4096);
        for (int i = 0; i < n; i++) buf[size_t(i)] = pattern(sent + i);
        ok = tcpip_write(record, buf.data(), n) == n;
        sent += n;
      }
      while (ok && got < sent) {
        int status = 0;
        tcpip_wait_input(record, sockdelay, nullptr, &status);
        if (status != 0) {
          ok = false;
          break;
        }
        int n = tcpip_fastread(record, buf.data(), int(buf.size()));
        for (int i = 0; i < n; i++)
          if (buf[size_t(i)] != pattern(got + i)) ok = false;
        got += n;
      }
    }
    printf("echo %s %ld\n", ok ? "ok" : "bad", got);
  } else if (!strcmp(cmd, "source")) {
    bool pattern_ok = false;
    long got = read_all(bytes ? bytes : 1L << 40, &pattern_ok);
    printf("source %s %ld\n", pattern_ok ? "ok" : "bad", got);
    ok = pattern_ok && (bytes == 0 || got == bytes);
  } else if (!strcmp(cmd, "sink")) {
    ok = write_all(bytes);
    printf("sink %s %ld\n", ok ? "ok" : "bad", bytes);
  } else {
    return 2;
  }
  ok = finish_close() && ok;
  return ok ? 0 : 1;
}
