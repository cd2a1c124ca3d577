// frag_flow_test.cpp: pkt_poll together with the kit's real fragment reassembly: the
// buffer the reassembly keeps, the ones it consumes or refuses, the datagram it
// completes and the time-out sweep, seen in the pool's flags (and ZOLMAR's mirror).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kit/tcpip.h"
#include "pd_machine.h"
#include "platform/dosmem.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t fake_now = 5000;
uint32_t fake_clock() { return fake_now; }

uint8_t payload_byte(int i) { return uint8_t(i * 11 + 3); }

class FragFlow : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    pd_machine_reset();
    pkt_class = int16_t(GetParam());
    pkt_ip_offset = GetParam() == 1 ? 14 : 0;
    tcpip_frag_clock = fake_clock;
  }
  void TearDown() override {
    // Whatever is still under reassembly is given up, so the next test starts empty.
    fake_now += tcpip_frag_timeout_ms;
    tcpip_frag_sweep();
    EXPECT_EQ(tcpip_frag_in_use, 0);
  }
  // A datagram piece: payload bytes [off, off + len) of datagram id; flags 0x2000 = MF.
  bytes piece(uint16_t id, int off, int len, bool more) {
    uint16_t field = uint16_t(off / 8 | (more ? 0x2000 : 0));
    int tot = 20 + len;
    bytes f(size_t(pkt_ip_offset + tot), 0);
    if (pkt_ip_offset) {
      std::memset(f.data(), 0xFF, 6);
      f[12] = 0x08, f[13] = 0x00;
    }
    uint8_t *ip = f.data() + pkt_ip_offset;
    const uint8_t head[20] = {0x45, 0, uint8_t(tot >> 8), uint8_t(tot), uint8_t(id >> 8), uint8_t(id),
                              uint8_t(field >> 8), uint8_t(field), 64, 17, 0, 0, 10, 0, 2, 2, 10, 0, 2, 15};
    std::memcpy(ip, head, sizeof head);
    for (int i = 0; i < len; i++) ip[20 + i] = payload_byte(off + i);
    return f;
  }
  void put(int i, const bytes &frame) {
    uint32_t at = pd_pool() + uint32_t(i) * rx_buf_size;
    dosmemput(frame.data(), frame.size(), at + 2);
    _farpokeb(dos_ds, at, 1);
  }
  // The flag byte of the slot pkt_poll hands out for buffer i: the mirror's in ZOLMAR,
  // the pool's own in ZOLMARR.
  uint8_t slot_flag(int i) { return pd_frame(i)[-2]; }
};

INSTANTIATE_TEST_SUITE_P(Links, FragFlow, ::testing::Values(1, 6),
                         [](const auto &info) { return info.param == 1 ? "ethernet" : "slip"; });

TEST_P(FragFlow, CompletedDatagramComesAtOnceInTheKeptBuffer) {
  put(1, piece(0x0102, 0, 800, true));
  put(4, piece(0x0102, 800, 300, false));
  put(7, piece(0x0000, 0, 40, false));   // whole, lowest key: would win otherwise
  uint8_t *got = pkt_poll();
  ASSERT_EQ(got, pd_frame(1));
  const uint8_t *ip = got + pkt_ip_offset;
  EXPECT_EQ(ip[2] << 8 | ip[3], 20 + 1100);
  EXPECT_EQ(ip[6] << 8 | ip[7], 0);
  for (int i = 0; i < 1100; i++) ASSERT_EQ(ip[20 + i], payload_byte(i)) << i;
  EXPECT_EQ(pd_pool_flag(1), 2);    // kept until the kit frees the datagram
  EXPECT_EQ(slot_flag(1), 2);       // never offered as a frame of its own
  EXPECT_EQ(pd_pool_flag(4), 0);    // consumed and freed
  EXPECT_EQ(pd_pool_flag(7), 1);    // not looked at in this poll
  EXPECT_EQ(tcpip_frag_in_use, 0);

  pkt_free_buffer(got + pkt_ip_offset);
  EXPECT_EQ(pd_pool_flag(1), 0);
  EXPECT_EQ(pkt_poll(), pd_frame(7));
}

TEST_P(FragFlow, KeptBufferStaysTakenUntilTheSweepGivesItUp) {
  put(3, piece(0x0203, 0, 64, true));
  EXPECT_EQ(pkt_poll(), nullptr);
  EXPECT_EQ(tcpip_frag_in_use, 1);
  EXPECT_EQ(slot_flag(3), 2);
  // Later polls neither offer it nor hand it to the reassembly again (which would take
  // it for a copy of itself and free it while the datagram is under way).
  for (int n = 0; n < 3; n++) EXPECT_EQ(pkt_poll(), nullptr);
  EXPECT_EQ(pd_pool_flag(3), 2);
  EXPECT_EQ(tcpip_frag_in_use, 1);

  fake_now += tcpip_frag_timeout_ms - 1;
  EXPECT_EQ(pkt_poll(), nullptr);
  EXPECT_EQ(pd_pool_flag(3), 2);
  fake_now += 1;
  EXPECT_EQ(pkt_poll(), nullptr);   // the sweep runs first and frees it
  EXPECT_EQ(pd_pool_flag(3), 0);
  EXPECT_EQ(tcpip_frag_in_use, 0);
}

TEST_P(FragFlow, FifthDatagramIsRefusedAndItsBufferFreed) {
  for (int i = 0; i < 5; i++) put(i, piece(uint16_t(0x1000 + i), 0, 16, true));
  put(8, piece(0x0900, 0, 40, false));
  EXPECT_EQ(pkt_poll(), pd_frame(8));
  EXPECT_EQ(tcpip_frag_in_use, tcpip_frag_max);
  for (int i = 0; i < 4; i++) EXPECT_EQ(pd_pool_flag(i), 2) << i;
  EXPECT_EQ(pd_pool_flag(4), 0);
}

}  // namespace
