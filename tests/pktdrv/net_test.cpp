// net_test.cpp: the whole receive and send path against the packet driver stand-in on
// its slirp wire (loopback only): open the driver, send an ARP request for the wire's
// host 10.0.2.2 and get its reply back through the receiver, the pool and pkt_poll.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "frag_double.h"
#include "pd_machine.h"
#include "platform/go32.h"
#include "platform/pdhost.h"

namespace {

const uint8_t my_ip[4] = {10, 0, 2, 15};
const uint8_t host_ip[4] = {10, 0, 2, 2};

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    frag_reset();
    pd_machine_reset();
    setenv("PKTDRV", "slirp:local", 1);
    unsetenv("PKTDRV_INT");
    ASSERT_EQ(pdhost_install_from_env(), 0);
  }
  void TearDown() override { pdhost_uninstall(); }
};

TEST_F(Wire, ArpRequestIsAnsweredThroughThePool) {
  uint8_t *hw = nullptr;
  std::string out = pd_output([&] { hw = pd_kit_open(); });
  ASSERT_EQ(hw, pkt_hwaddr) << out;
  EXPECT_EQ(out, "");
  ASSERT_EQ(pkt_class, 1);
  EXPECT_EQ(pkt_ip_offset, 14);
  pkt_clear_pool();

  uint8_t req[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  memcpy(req + 6, hw, 6);
  const uint8_t arp[] = {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1};
  memcpy(req + 12, arp, sizeof arp);
  memcpy(req + 22, hw, 6);
  memcpy(req + 28, my_ip, 4);
  memcpy(req + 38, host_ip, 4);
  ASSERT_EQ(pkt_send(req, sizeof req), 0);

  uint8_t *frame = nullptr;
  for (int i = 0; i < 50 && !frame; i++) {
    frame = pkt_poll();
    if (!frame) pdhost_wait_frame(100);
  }
  ASSERT_NE(frame, nullptr) << "no reply within 5 s";
  EXPECT_EQ(memcmp(frame, hw, 6), 0);           // to us
  EXPECT_EQ(frame[12], 0x08);
  EXPECT_EQ(frame[13], 0x06);
  EXPECT_EQ(frame[21], 2);                      // reply
  EXPECT_EQ(memcmp(frame + 28, host_ip, 4), 0); // from the host
  EXPECT_EQ(memcmp(frame + 32, hw, 6), 0);
  EXPECT_EQ(memcmp(frame + 38, my_ip, 4), 0);
  // The receiver marked its buffer; the interface took it (ZOLMAR) or keeps it in place.
  int index = -1;
  for (int i = 0; i < rx_buf_count; i++)
    if (frame == pd_frame(i)) index = i;
  ASSERT_GE(index, 0);
  EXPECT_EQ(pd_pool_flag(index), ZOLMARR ? 1 : 2);
  pkt_free_buffer(frame + pkt_ip_offset);
  EXPECT_EQ(pd_pool_flag(index), 0);
  EXPECT_EQ(pkt_poll(), nullptr);

  out = pd_output([] { pkt_close_driver(); });
  EXPECT_EQ(out, "");
}

}  // namespace
