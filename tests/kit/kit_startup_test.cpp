// kit_startup_test.cpp: the kit's start-up against a packet driver planted in
// conventional memory: the driver is opened before the receive pool is cleared (so
// frames caught while it was opening are wiped), the exit routine that releases the
// driver is registered only after a good open, and a failed open exits with 1; a broken
// rule inside lwIP stops the program with the kit's code.
// Each start-up runs in a child process, since it happens once and ends in exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fake_driver.h"
#include "kit/tcpip.h"
#include "lwip/debug.h"
#include "pd_machine.h"
#include "platform/dosmem.h"
#include "tests/common/capture.h"

namespace {

fake_driver driver;

// Registered before the kit's own exit routine, so it runs after it.
void report_at_exit() {
  printf("released %d live %zu\n", driver.count(3), driver.live.size());
  fflush(stdout);
}

bool pool_is_zero() {
  for (int i = 0; i < rx_pool_size; i++)
    if (dosmem_peekb(pd_pool() + uint32_t(i)) != 0) return false;
  return true;
}

child_outcome start_kit(bool with_driver, int cls) {
  char dir[] = "/tmp/kit_startup_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string cfg = std::string(dir) + "/ZOLMAR.CFG";
  std::ofstream(cfg) << "MY_IP = 10.0.2.15\nNETMASK = 255.255.255.0\n";
  child_outcome r = capture_child([&] {
    if (chdir(dir) != 0) _exit(98);
    pd_machine_reset();
    driver.cls = cls;
    // The receiver is live from the IP registration on: play a frame arriving while the
    // interface reads the hardware address.
    driver.on_call = [](const fake_call &c) {
      if (c.ah != 6) return;
      uint32_t at = pd_pool() + 2 * rx_buf_size;
      dosmem_fill(at + 2, 60, 0xAB);
      dosmem_pokeb(at, 1);
    };
    if (with_driver) fake_plant(&driver, 0x60, 0x3000, 0xE8);
    atexit(report_at_exit);
    tcpip_init();
    printf("up pool %s hw %s\n", pool_is_zero() ? "zero" : "dirty",
           memcmp(tcpip_hwaddr, driver.hwaddr, 6) == 0 ? "ok" : "bad");
    printf("releases before exit %d\n", driver.count(3));
  });
  unlink(cfg.c_str());
  rmdir(dir);
  return r;
}

TEST(KitStartup, PoolClearedAfterTheOpenAndDriverReleasedAtExit) {
  struct { int cls; int releases; } cases[] = {{1, 2}, {6, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.cls);
    child_outcome r = start_kit(true, c.cls);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "up pool zero hw ok\nreleases before exit 0\nreleased " + std::to_string(c.releases) +
                         " live 0\n");
  }
}

TEST(KitStartup, NoDriverExitsWithOneAndReleasesNothing) {
  child_outcome r = start_kit(false, 1);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out, "NO PACKET DRIVER FOUND.\nreleased 0 live 0\n");
}

// A rule lwIP finds broken ends the program with the kit's code and shows the rule's text
// alone: no source file path of the machine that built it.
TEST(KitStartup, StackAssertionShowsTheRuleOnly) {
  child_outcome r = capture_child([] { LWIP_ASSERT("pbuf_free: p->ref > 0", 0); });
  EXPECT_EQ(r.code, 41);
  EXPECT_EQ(r.out, "lwIP: pbuf_free: p->ref > 0\n"
                   "zolmar:  breakout( ) called from:  tcpip_assert( ).  Program terminating . . .\n");
}

}  // namespace
