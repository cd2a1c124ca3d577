// socket_test.cpp: the socket layer over a scripted kit.
//
// The kit stand-in logs every call, so each case checks what reached the kit (ports,
// waits and their seconds, closes) as well as results, errno, slot state and console.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/tcpip.h"
#include "net/socket.h"
#include "support/alloc.h"
#include "tests/net/kit_double.h"
#include "tests/common/capture.h"

// The fatal stop pauses 15 seconds before it exits; the cases that reach it need not.
extern "C" unsigned int sleep(unsigned int) { return 0; }

namespace {


sock_addr server(uint32_t addr = 0x0A000001, uint16_t port = 110) {
  sock_addr a{};
  a.family = 2;
  a.port = tcpip_swap16(port);
  a.addr = addr;
  return a;
}

using Log = std::vector<std::string>;

class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    release_all();
    memset(sock_table, 0, sizeof sock_table);
    sock_init_pending = 1;
    next_port = 1099;
    init_calls = 0;
    double_reset();
  }
  void TearDown() override { release_all(); }
  // What a case left in the slots goes back, so a case starts from an empty table.
  static void release_all() {
    for (sock_slot &s : sock_table) {
      capfree(s.tcp);
      capfree(s.child);
      s.tcp = nullptr;
      s.child = nullptr;
    }
  }
  // A handed-out descriptor connected to the default server; the log then starts empty.
  dos_int connected() {
    dos_int sd = socket(2, 1, 6);
    EXPECT_GE(sd, 0);
    sock_addr a = server();
    EXPECT_EQ(connect(sd, &a, 16), 0);
    kit_log.clear();
    return sd;
  }
};

// The fixture sets the layer's state by hand before each case, which would hide a
// wrong start value; this copy is taken during static initialisation.
struct StartState {
  int init_pending;
  int next_port;
  bool table_zero;
};
StartState take_start_state() {
  static const sock_slot zero{};
  bool all_zero = true;
  for (const sock_slot &s : sock_table) all_zero = all_zero && memcmp(&s, &zero, sizeof s) == 0;
  return {sock_init_pending, next_port, all_zero};
}
const StartState start_state = take_start_state();

// A run starts with the kit not yet up, an empty table and local port 1099 next, so
// its first two connects use 1099 and 1100.
TEST(SocketStart, StateAtProgramStart) {
  EXPECT_EQ(start_state.init_pending, 1);
  EXPECT_EQ(start_state.next_port, 1099);
  EXPECT_TRUE(start_state.table_zero);
}

TEST_F(Sockets, SixteenSlotsThenEmfile) {
  for (int i = 0; i < 16; i++) EXPECT_EQ(socket(2, 1, 6), i);
  errno = 0;
  EXPECT_EQ(socket(2, 1, 6), -1);
  EXPECT_EQ(errno, dos_EMFILE);
  EXPECT_EQ(init_calls, 1);   // the kit is started by the first call only
}

struct ArgCase {
  dos_int domain, type, protocol;
  bool accepted;
};

TEST_F(Sockets, OnlyTcpStreamsAreAccepted) {
  const ArgCase cases[] = {
      {2, 1, 6, true}, {2, 1, 0, true}, {2, 2, 6, false}, {1, 1, 6, false},
      {2, 1, 17, false}, {0, 0, 0, false}, {2, 1, -1, false},
  };
  for (const ArgCase &c : cases) {
    SetUp();
    ASSERT_EQ(socket(2, 1, 6), 0);   // slot 0 taken, so the lowest free one is 1
    errno = 0;
    dos_int sd = socket(c.domain, c.type, c.protocol);
    if (c.accepted) {
      ASSERT_EQ(sd, 1);
      EXPECT_EQ(sock_table[1].domain, 2);
      EXPECT_EQ(sock_table[1].type, 1);
      EXPECT_EQ(sock_table[1].protocol, 6);   // also when 0 was asked for
      EXPECT_EQ(sock_table[1].in_use, 1);
    } else {
      EXPECT_EQ(sd, -1);
      EXPECT_EQ(errno, dos_EMFILE);
      EXPECT_EQ(sock_table[1].in_use, 0);
      EXPECT_EQ(sock_table[1].domain, 0);
      EXPECT_EQ(socket(2, 1, 6), 1);   // the refused call kept no slot
    }
  }
}

TEST_F(Sockets, ConnectOnAWrongSlotChangesNothing) {
  ASSERT_EQ(socket(2, 1, 6), 0);
  sock_addr a = server();
  sock_addr wrong_family = server();
  wrong_family.family = 3;
  struct {
    dos_int sd;
    const sock_addr *addr;
  } cases[] = {{5, &a}, {0, &wrong_family}, {0, nullptr}};
  for (auto &c : cases) {
    sock_slot before[sock_max];
    memcpy(before, sock_table, sizeof before);
    errno = 0;
    EXPECT_EQ(connect(c.sd, c.addr, 16), -1);
    EXPECT_EQ(errno, dos_EBADF);
    EXPECT_EQ(0, memcmp(before, sock_table, sizeof before));
    EXPECT_EQ(next_port, 1099);
    EXPECT_TRUE(kit_log.empty());
  }
}

TEST_F(Sockets, ConnectOpensAndWaits) {
  dos_int sd = socket(2, 1, 6);
  sock_addr a = server(0x0A000002, 995);
  tcpip_in_wait = 7;
  std::string out = capture_stdout([&] { EXPECT_EQ(connect(sd, &a, 16), 0); });
  EXPECT_EQ(out, "");
  // Address in host order as given; the port back in host order for the kit.
  EXPECT_EQ(kit_log, (Log{"open 1099 0a000002 995", "mode 0", "mode 0", "wait_open 30"}));
  EXPECT_EQ(in_wait_during_open, 1);
  EXPECT_EQ(tcpip_in_wait, 7);
  EXPECT_NE(sock_table[sd].tcp, nullptr);
  EXPECT_EQ(sock_table[sd].tcp, opened_records[0]);
  EXPECT_EQ(sock_table[sd].connected, 1);
}

TEST_F(Sockets, LocalPortsRunFrom1099To5999AndWrap) {
  dos_int sd = socket(2, 1, 6);
  sock_addr a = server();
  auto port_of_next_connect = [&] {
    kit_log.clear();
    capture_stdout([&] {
      connect(sd, &a, 16);
      s_close(sd);
    });
    return kit_log.at(0);
  };
  EXPECT_EQ(port_of_next_connect(), "open 1099 0a000001 110");
  EXPECT_EQ(port_of_next_connect(), "open 1100 0a000001 110");
  script.open_result = 0;   // a connect that fails at the kit still uses up its port
  EXPECT_EQ(port_of_next_connect(), "open 1101 0a000001 110");
  script.open_result = 1;
  script.wait_open_result = -1;
  EXPECT_EQ(port_of_next_connect(), "open 1102 0a000001 110");
  script.wait_open_result = 0;
  next_port = 5999;
  EXPECT_EQ(port_of_next_connect(), "open 5999 0a000001 110");
  EXPECT_EQ(port_of_next_connect(), "open 1099 0a000001 110");
}

TEST_F(Sockets, ConnectCloseConnectOnOneDescriptor) {
  dos_int sd = connected();
  EXPECT_EQ(s_close(sd), 0);
  EXPECT_EQ(sock_table[sd].tcp, nullptr);
  EXPECT_EQ(sock_table[sd].in_use, 0);
  EXPECT_EQ(sock_table[sd].protocol, 6);   // 2, 1, 6 stay, so it can connect again
  sock_addr a = server();
  EXPECT_EQ(connect(sd, &a, 16), 0);
  EXPECT_EQ(sock_table[sd].connected, 1);
  // The closed descriptor is free again for socket.
  EXPECT_EQ(socket(2, 1, 6), sd);
}

TEST_F(Sockets, ConnectOnASlotStillHoldingARecordIsRefused) {
  dos_int sd = connected();
  void *record = sock_table[sd].tcp;
  sock_addr a = server();
  errno = 0;
  EXPECT_EQ(connect(sd, &a, 16), -1);
  EXPECT_EQ(errno, dos_EBADF);
  EXPECT_EQ(sock_table[sd].tcp, record);
  EXPECT_TRUE(kit_log.empty());
}

struct FailCase {
  const char *what;
  int open_result, wait_open_result;
  uint16_t cancel;
  const char *error;   // the kit's text
  bool error_null;
  const char *printed;
  bool record_stays;
};

TEST_F(Sockets, FailedConnects) {
  const FailCase cases[] = {
      {"refused", 1, -1, 0, "Remote reset connection", false, "WATTCP:  Remote reset connection\n",
       false},
      {"no answer", 1, -1, 0, "Open timed out", false, "WATTCP:  Open timed out\n", false},
      {"kit text too long", 1, -1, 0, "", true, "WATTCP:  \n", false},
      {"open not started", 0, 0, 0, "x", false, "", true},
      {"wait cancelled", 1, 0, 1, "x", false, "", true},
  };
  for (const FailCase &c : cases) {
    SetUp();
    script.open_result = c.open_result;
    script.wait_open_result = c.wait_open_result;
    script.error_text = c.error;
    script.error_null = c.error_null;
    tcpip_wait_cancel = c.cancel;
    tcpip_in_wait = 5;
    dos_int sd = socket(2, 1, 6);
    sock_addr a = server();
    errno = 0;
    int result = 0;
    std::string out = capture_stdout([&] { result = connect(sd, &a, 16); });
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(errno, dos_EBADF) << c.what;
    EXPECT_EQ(out, c.printed) << c.what;
    EXPECT_EQ(tcpip_in_wait, 5) << c.what;
    EXPECT_EQ(sock_table[sd].connected, 0) << c.what;
    EXPECT_EQ(sock_table[sd].tcp != nullptr, c.record_stays) << c.what;
    // The later close says nothing and releases what is left.
    kit_log.clear();
    script.alive = false;
    out = capture_stdout([&] { result = s_close(sd); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(sock_table[sd].tcp, nullptr) << c.what;
    EXPECT_EQ(kit_log, c.record_stays ? Log{"tick"} : Log{}) << c.what;
  }
}

TEST_F(Sockets, ReadGivesArrivedBytesThenMinusOneWhenThePeerCloses) {
  dos_int sd = connected();
  script.input = {{EV_DATA, "hello world"}, {EV_CLOSED, ""}};
  char buf[64] = {};
  errno = 0;
  std::string out = capture_stdout([&] {
    EXPECT_EQ(s_read(sd, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s_read(sd, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), " world");
    EXPECT_EQ(s_read(sd, buf, sizeof buf), -1);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(sock_table[sd].rx_bytes, 11);
  EXPECT_EQ(sock_table[sd].io_seen, 1);
  EXPECT_EQ(kit_log, (Log{"wait_input 30", "fastread 5", "wait_input 30", "fastread 64",
                          "wait_input 30"}));
}

TEST_F(Sockets, ReadTimeOutPrintsAndKeepsTheRecord) {
  dos_int sd = connected();
  script.error_text = "Connection timed out";
  script.input = {{EV_TIMEOUT, ""}};
  char buf[16];
  errno = 0;
  int result = 0;
  std::string out = capture_stdout([&] { result = s_read(sd, buf, sizeof buf); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(out, "WATTCP:  Connection timed out\n");
  ASSERT_NE(sock_table[sd].tcp, nullptr);
  // The kit has begun closing; the close releases the record.
  script.alive = false;
  out = capture_stdout([&] { EXPECT_EQ(s_close(sd), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(sock_table[sd].tcp, nullptr);
}

// The wait for the rest of a reply: when the time runs out it says so quietly and the
// connection stays usable, so what comes later is still read; data and the peer's
// close end it at once, and so does a slot where s_read would not wait at all.
TEST_F(Sockets, WaitForDataKeepsTheConnectionWhenTheTimeRunsOut) {
  dos_int sd = connected();
  script.error_text = "Connection timed out";
  script.input = {{EV_TIMEOUT, ""}, {EV_DATA, "rest\r\n"}, {EV_CLOSED, ""}};
  char buf[16];
  std::string out = capture_stdout([&] {
    EXPECT_EQ(s_wait_data(sd), 0);
    ASSERT_NE(sock_table[sd].tcp, nullptr);
    EXPECT_EQ(s_wait_data(sd), 1);
    EXPECT_EQ(s_read(sd, buf, sizeof buf), 6);
    EXPECT_EQ(s_wait_data(sd), 1);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(std::string(buf, 6), "rest\r\n");
  EXPECT_EQ(kit_log, (Log{"wait_data 30", "wait_data 30", "wait_input 30", "fastread 16",
                          "wait_data 30"}));

  kit_log.clear();
  sock_table[sd].shut = 1;
  EXPECT_EQ(s_wait_data(sd), 1);
  EXPECT_EQ(s_wait_data(socket(2, 1, 6)), 1);   // no record: s_read fails at once
  EXPECT_TRUE(kit_log.empty());
}

TEST_F(Sockets, CountsAreSixteenBitSigned) {
  dos_int sd = connected();
  char buf[8];
  script.input = {{EV_DATA, "abc"}};
  EXPECT_EQ(s_read(sd, buf, -5), 0);   // asks the kit for nothing
  EXPECT_EQ(kit_log.back(), "fastread 0");
  EXPECT_EQ(s_write(sd, buf, -5), 0);
  EXPECT_EQ(kit_log.back(), "write 0");
#if !ZOLMARR
  std::vector<char> big(70000);
  EXPECT_EQ(s_read(sd, big.data(), 70000), 3);
  EXPECT_EQ(kit_log.back(), "fastread 32767");
  EXPECT_EQ(s_write(sd, big.data(), 70000), 32767);
  EXPECT_EQ(kit_log.back(), "write 32767");
#endif
}

TEST_F(Sockets, WriteQueuesAllOrGivesZeroOnADeadConnection) {
  dos_int sd = connected();
  EXPECT_EQ(s_write(sd, "USER x\r\n", 8), 8);
  EXPECT_EQ(sock_table[sd].tx_bytes, 8);
  EXPECT_EQ(sock_table[sd].io_seen, 1);
  script.alive = false;
  errno = 4321;
  EXPECT_EQ(s_write(sd, "QUIT\r\n", 6), 0);
  EXPECT_EQ(errno, 4321);
  EXPECT_EQ(sock_table[sd].tx_bytes, 8);
}

TEST_F(Sockets, NoRecordOrShut) {
  dos_int sd = socket(2, 1, 6);
  char buf[4];
  errno = 0;
  EXPECT_EQ(s_read(sd, buf, 4), -1);
  EXPECT_EQ(errno, dos_EBADF);
  errno = 0;
  EXPECT_EQ(s_write(sd, buf, 4), -1);
  EXPECT_EQ(errno, dos_EBADF);
  EXPECT_TRUE(kit_log.empty());
  sd = connected();
  sock_table[sd].shut = 1;
  EXPECT_EQ(s_read(sd, buf, 4), 0);
  errno = 0;
  EXPECT_EQ(s_write(sd, buf, 4), -1);
  EXPECT_EQ(errno, dos_EBADF);
  EXPECT_TRUE(kit_log.empty());
}

TEST_F(Sockets, CloseTwice) {
  dos_int sd = connected();
  EXPECT_EQ(s_close(sd), 0);
  EXPECT_EQ(kit_log, (Log{"tick", "close", "wait_closed 30"}));
  kit_log.clear();
  std::string out = capture_stdout([&] { EXPECT_EQ(s_close(sd), 0); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(kit_log.empty());
  // Closing a descriptor that never held anything is as quiet.
  EXPECT_EQ(s_close(15), 0);
  EXPECT_TRUE(kit_log.empty());
}

TEST_F(Sockets, CloseTimeOutPrintsAndStillFreesTheSlot) {
  dos_int sd = connected();
  script.wait_closed_result = -1;
  script.error_text = "Connection timed out";
  std::string out = capture_stdout([&] { EXPECT_EQ(s_close(sd), 0); });
  EXPECT_EQ(out, "WATTCP:  Connection timed out\n");
  EXPECT_EQ(sock_table[sd].tcp, nullptr);
  EXPECT_EQ(sock_table[sd].in_use, 0);
}

TEST_F(Sockets, ChildListIsClosedAndReleased) {
  dos_int parent = connected();
  dos_int kid = connected();
  int16_t *list = static_cast<int16_t *>(capmalloc(3 * sizeof(int16_t)));
  list[0] = -1;
  list[1] = static_cast<int16_t>(kid);
  list[2] = static_cast<int16_t>(parent);   // naming itself must not close it twice
  sock_table[parent].child = list;
  sock_table[parent].n_child = 3;
  EXPECT_EQ(s_close(parent), 0);
  EXPECT_EQ(sock_table[parent].child, nullptr);
  EXPECT_EQ(sock_table[parent].n_child, 0);
  EXPECT_EQ(sock_table[kid].tcp, nullptr);
  EXPECT_EQ(sock_table[kid].in_use, 0);
  EXPECT_EQ(kit_log, (Log{"tick", "close", "wait_closed 30", "tick", "close", "wait_closed 30"}));
}

TEST_F(Sockets, SockdelayZeroMeansNoLimitAndIsPassedOn) {
  sockdelay = 0;
  dos_int sd = socket(2, 1, 6);
  sock_addr a = server();
  ASSERT_EQ(connect(sd, &a, 16), 0);
  script.input = {{EV_DATA, "+OK"}};
  char buf[8];
  std::string out = capture_stdout([&] { EXPECT_EQ(s_read(sd, buf, 8), 3); });
  EXPECT_EQ(out, "");
  s_close(sd);
  EXPECT_EQ(kit_log, (Log{"open 1099 0a000001 110", "mode 0", "mode 0", "wait_open 0",
                          "wait_input 0", "fastread 8", "tick", "close", "wait_closed 0"}));
}

#if !ZOLMARR
TEST_F(Sockets, TlsEntryPointsAreTheSocketCalls) {
  dos_int sd = connected();
  script.input = {{EV_DATA, "\x16\x03\x01"}, {EV_CLOSED, ""}};
  char buf[8];
  EXPECT_EQ(tls_sock_write(sd, "abcd", 4, 0x4000), 4);
  EXPECT_EQ(tls_sock_read(sd, buf, 8), 3);
  errno = 0;
  EXPECT_EQ(tls_sock_read(sd, buf, 8), -1);
  EXPECT_EQ(errno, 0);   // no retry value is ever left for the TLS library
  EXPECT_EQ(tls_sock_close(sd), 0);
  EXPECT_EQ(sock_table[sd].tcp, nullptr);
}
#endif

TEST_F(Sockets, GethostbynameFillsItsOneRecord) {
  host_entry *h = gethostbyname("mail.example.org");
  EXPECT_EQ(init_calls, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, 2);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_EQ(h->h_addr, 0x0A000009u);
  char name[] = "mail.example.org";
  h = gethostbyname(name);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "mail.example.org");
  EXPECT_NE(h->h_name, name);   // its own copy
  EXPECT_EQ(gethostbyname(h->h_name), h);   // its own name again
  EXPECT_STREQ(h->h_name, "mail.example.org");
  EXPECT_EQ(gethostbyname("nohost"), nullptr);
  EXPECT_EQ(gethostbyname(nullptr), nullptr);
  EXPECT_EQ(init_calls, 1);
}

TEST_F(Sockets, SetupRxbufOnce) {
  sock_setup_rxbuf();
  uint8_t *first = sock_big_rxbuf;
  ASSERT_NE(first, nullptr);
  EXPECT_GE(cap_usable_size(first), static_cast<dos_size>(big_rxbuf_size + 16));
  sock_setup_rxbuf();
  EXPECT_EQ(sock_big_rxbuf, first);
}

// ---- descriptors outside 0..15 end the program ----

struct BreakCase {
  const char *call;
  std::function<void(dos_int)> run;
  int code;
};

TEST(SocketsDeathTest, DescriptorOutOfRangeEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static char buf[4];
  static sock_addr a = server();
  const BreakCase cases[] = {
      {"connect", [](dos_int sd) { connect(sd, &a, 16); }, 32},
      {"s_read", [](dos_int sd) { s_read(sd, buf, 4); }, 33},
      {"s_read", [](dos_int sd) { s_wait_data(sd); }, 33},
      {"s_write", [](dos_int sd) { s_write(sd, buf, 4); }, 34},
      {"s_close", [](dos_int sd) { s_close(sd); }, 39},
  };
  for (const BreakCase &c : cases) {
    for (dos_int sd : {static_cast<dos_int>(16), static_cast<dos_int>(-1)}) {
      std::string pattern = std::string("breakout\\( \\) called from:  ") + c.call + "\\( \\)";
      // The console writes to standard output; the death test reads standard error.
      EXPECT_EXIT(
          {
            dup2(2, 1);
            c.run(sd);
          },
          ::testing::ExitedWithCode(c.code), pattern)
          << c.call << " " << sd;
    }
  }
}

}  // namespace
