// poll_test.cpp: which pending frame pkt_poll offers, fragments to the reassembly,
// freeing and clearing, with frames laid into the pool as the receiver leaves them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frag_double.h"
#include "kit/tcpip.h"
#include "pd_machine.h"
#include "platform/dosmem.h"
#include "rx_machine.h"

namespace {

using bytes = std::vector<uint8_t>;

// An IP header (20 bytes) with the identification and flags/fragment-offset bytes.
bytes ip_header(uint8_t id_hi, uint8_t id_lo, uint8_t frag_hi = 0x40, uint8_t frag_lo = 0) {
  return {0x45, 0, 0, 20, id_hi, id_lo, frag_hi, frag_lo, 64, 17, 0, 0, 10, 0, 2, 2, 10, 0, 2, 15};
}

bytes ethernet(uint8_t t0, uint8_t t1, const bytes &payload) {
  const uint8_t head[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x52, 0x55, 0x0A, 0x00, 0x02, 0x02, t0, t1};
  bytes f(sizeof head + payload.size());
  memcpy(f.data(), head, sizeof head);
  if (!payload.empty()) memcpy(f.data() + sizeof head, payload.data(), payload.size());
  return f;
}

// ARP request: htype 1, ptype 0800, hlen 6, plen 4, opcode 1.
bytes arp_payload() {
  return {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0x5E, 1, 2, 3, 10, 0, 2, 15, 0, 0, 0, 0, 0, 0, 10, 0, 2, 2};
}

// The parameter is the driver's class: 1 Ethernet, 6 SLIP.
const int link_classes[] = {1, 6};
std::string link_name(const ::testing::TestParamInfo<int> &info) { return info.param == 1 ? "ethernet" : "slip"; }

class Poll : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    pd_machine_reset();
    frag_reset();
    pkt_class = int16_t(GetParam());
    pkt_ip_offset = GetParam() == 1 ? 14 : 0;
  }
  bool eth() const { return GetParam() == 1; }
  bytes ip(uint8_t id_hi, uint8_t id_lo, uint8_t f_hi = 0x40, uint8_t f_lo = 0) {
    bytes h = ip_header(id_hi, id_lo, f_hi, f_lo);
    return eth() ? ethernet(8, 0, h) : h;
  }
  // As the driver and receiver leave it: data first, then flag 1.
  void put(int i, const bytes &frame, uint8_t flag = 1) {
    uint32_t at = pd_pool() + uint32_t(i) * rx_buf_size;
    dosmemput(frame.data(), frame.size(), at + 2);
    _farpokeb(dos_ds, at, flag);
  }
  uint8_t *header(int i) { return pd_frame(i) + pkt_ip_offset; }
  bytes pool_bytes() {
    bytes v(rx_pool_size);
    dosmemget(pd_pool(), v.size(), v.data());
    return v;
  }
};

INSTANTIATE_TEST_SUITE_P(Links, Poll, ::testing::ValuesIn(link_classes), link_name);

TEST_P(Poll, LowestSwappedIdentificationIsOfferedFirst) {
  // Ids 00 05, 01 00, 00 FF read as 0x0500, 0x0001, 0xFF00: the 01 00 one wins.
  const int placements[][3] = {{0, 1, 2}, {9, 3, 5}, {2, 8, 0}};
  for (auto &p : placements) {
    SetUp();
    put(p[0], ip(0x00, 0x05));
    put(p[1], ip(0x01, 0x00));
    put(p[2], ip(0x00, 0xFF));
    EXPECT_EQ(pkt_poll(), pd_frame(p[1])) << p[0] << p[1] << p[2];
  }
}

TEST_P(Poll, EqualKeysGoToTheLaterBufferAndTheTopKeyQualifies) {
  put(2, ip(0x12, 0x34));
  put(6, ip(0x12, 0x34));
  EXPECT_EQ(pkt_poll(), pd_frame(6));
  SetUp();
  put(4, ip(0xFF, 0xFF));
  EXPECT_EQ(pkt_poll(), pd_frame(4));
}

TEST_P(Poll, OfferedAgainUntilFreedThenTheNext) {
  put(3, ip(0x00, 0x01));
  put(7, ip(0x00, 0x02));
  uint8_t *first = pkt_poll();
  ASSERT_EQ(first, pd_frame(3));
  EXPECT_EQ(pkt_poll(), first);
#if ZOLMARR
  EXPECT_EQ(pd_pool_flag(3), 1);  // the pool is used in place: no flag is written
  EXPECT_EQ(pd_pool_flag(7), 1);
#else
  EXPECT_EQ(pd_pool_flag(3), 2);  // copied and taken
  EXPECT_EQ(pd_pool_flag(7), 2);
  EXPECT_EQ(rx_mirror[3][0], 1);
#endif
  pkt_free_buffer(first + pkt_ip_offset);
  EXPECT_EQ(pd_pool_flag(3), 0);
  EXPECT_EQ(pd_pool_flag(7), ZOLMARR ? 1 : 2);
  EXPECT_EQ(pkt_poll(), pd_frame(7));
  pkt_free_buffer(pd_frame(7) + pkt_ip_offset);
  EXPECT_EQ(pkt_poll(), nullptr);
  EXPECT_TRUE(frag.seen.empty());
}

TEST_P(Poll, OnlyDontFragmentLeavesADatagramWhole) {
  struct { uint8_t hi, lo; bool fragment; } cases[] = {
    {0x40, 0x00, false}, {0x00, 0x00, false},
    {0x20, 0x00, true}, {0x60, 0x00, true}, {0x00, 0x01, true}, {0x01, 0x00, true},
    {0x1F, 0xFF, true}, {0x80, 0x00, true}, {0xC0, 0x00, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.hi) << " " << int(c.lo));
    SetUp();
    put(5, ip(0x00, 0x01, c.hi, c.lo));   // the lowest key of the two
    put(8, ip(0x00, 0x09));
    uint8_t *got = pkt_poll();
    if (c.fragment) {
      ASSERT_EQ(frag.seen.size(), 1u);
      EXPECT_EQ(frag.seen[0], header(5));
      EXPECT_EQ(got, pd_frame(8));  // never offered directly
    } else {
      EXPECT_TRUE(frag.seen.empty());
      EXPECT_EQ(got, pd_frame(5));
    }
  }
}

TEST_P(Poll, CompletedDatagramIsReturnedAtOnceAndLaterBuffersWait) {
  put(0, ip(0x00, 0x01));               // whole, would win on its key
  put(2, ip(0x00, 0x07, 0x00, 0x10));   // the fragment that completes a datagram
  put(6, ip(0x00, 0x00));
  frag.result = pd_frame(1);            // the reassembly buffer's frame pointer
  EXPECT_EQ(pkt_poll(), pd_frame(1));
  ASSERT_EQ(frag.seen.size(), 1u);
  EXPECT_EQ(frag.seen[0], header(2));
#if !ZOLMARR
  EXPECT_EQ(pd_pool_flag(6), 1);        // not yet looked at
  EXPECT_EQ(rx_mirror[6][0], 0);
  EXPECT_EQ(pd_pool_flag(0), 2);
#endif
  frag.result = nullptr;
  pkt_free_buffer(header(2));           // the reassembly consumed it
  EXPECT_EQ(pkt_poll(), pd_frame(6));
}

TEST_P(Poll, KeptFragmentIsNeitherOfferedNorPassedOnAgain) {
  put(4, ip(0x00, 0x00, 0x20, 0x00));
  frag.keep = true;
  EXPECT_EQ(pkt_poll(), nullptr);
  ASSERT_EQ(frag.seen.size(), 1u);
  frag.keep = false;
  EXPECT_EQ(pkt_poll(), nullptr);
  EXPECT_EQ(frag.seen.size(), 1u);
  EXPECT_EQ(pd_pool_flag(4), 2);
  put(1, ip(0x00, 0x05));
  EXPECT_EQ(pkt_poll(), pd_frame(1));
}

TEST_P(Poll, SweepRunsFirstOnlyWhileReassemblyIsInUse) {
  put(3, ip(0x00, 0x01, 0x20, 0x00));
  pkt_poll();
  EXPECT_EQ(frag.sweeps, 0);
  tcpip_frag_in_use = 2;
  put(5, ip(0x00, 0x02, 0x20, 0x00));
  pkt_poll();
  EXPECT_EQ(frag.sweeps, 1);
  EXPECT_EQ(frag.seen_at_sweep, 1);  // before this poll handed anything over
}

TEST_P(Poll, FreeingFramePlusOffsetLetsTheReceiverLendItAgain) {
  uint16_t seg = pd_rx_segment();
  rx_setup(seg, 0, seg, rx_buf_count, rx_data_len);
  for (int i = 0; i < rx_buf_count; i++) put(i, ip(0x10, uint8_t(i)));
  put(4, ip(0x00, 0x00));
  uint8_t *frame = pkt_poll();
  ASSERT_EQ(frame, pd_frame(4));
  EXPECT_EQ(rx_first_call(seg, 60).es, 0);  // all busy
  pkt_free_buffer(frame + pkt_ip_offset);
  cpu_regs r = rx_first_call(seg, 60);
  EXPECT_EQ(r.es, seg);
  EXPECT_EQ(uint16_t(r.edi), 4 * rx_buf_size + 2);
}

TEST_P(Poll, FreeIgnoresPointersThatNameNoBuffer) {
  // Every byte of the pool and around it non-zero, so a stray zero shows.
  dosmem_fill(pd_pool() - rx_buf_size, rx_pool_size + 2 * rx_buf_size, 0xEE);
  for (int i = 0; i < rx_buf_count; i++) put(i, ip(0x00, uint8_t(i + 1)));
  ASSERT_EQ(pkt_poll(), pd_frame(0));
  bytes before(rx_pool_size + 2 * rx_buf_size);
  dosmemget(pd_pool() - rx_buf_size, before.size(), before.data());
  uint8_t *base = pd_frame(0) + pkt_ip_offset;
  for (uint8_t *p : {base - rx_buf_size, base + 1, base - 1, base + 3 * rx_buf_size - 2,
                     base + 10 * rx_buf_size, base + 11 * rx_buf_size})
    pkt_free_buffer(p);
  bytes after(before.size());
  dosmemget(pd_pool() - rx_buf_size, after.size(), after.data());
  EXPECT_EQ(after, before);
  pkt_free_buffer(base + 9 * rx_buf_size);  // the last buffer is still a buffer
  EXPECT_EQ(pd_pool_flag(9), 0);
}

TEST_P(Poll, ClearFreesPendingFramesToo) {
  for (int i : {0, 4, 9}) put(i, ip(0x00, uint8_t(i)));
  ASSERT_NE(pkt_poll(), nullptr);
  pkt_clear_pool();
  EXPECT_EQ(pool_bytes(), bytes(rx_pool_size, 0));
  EXPECT_EQ(pkt_poll(), nullptr);
}

TEST_P(Poll, EmptyPoolGivesNullAndCopiesNothing) {
#if !ZOLMARR
  memset(rx_mirror, 0x5A, sizeof rx_mirror);  // stale copies from earlier frames
  rx_mirror[2][0] = 1;
#endif
  // Data left behind in free buffers is not looked at.
  for (int i = 0; i < rx_buf_count; i++) put(i, ip(0x00, 0x01), 0);
  bytes before = pool_bytes();
  EXPECT_EQ(pkt_poll(), nullptr);
  EXPECT_EQ(pool_bytes(), before);
  EXPECT_TRUE(frag.seen.empty());
#if !ZOLMARR
  EXPECT_EQ(rx_mirror[2][0], 1);
  EXPECT_EQ(rx_mirror[2][2], 0x5A);
  EXPECT_EQ(rx_mirror[9][rx_buf_size - 1], 0x5A);
#endif
}

class PollEthernet : public Poll {};
INSTANTIATE_TEST_SUITE_P(Links, PollEthernet, ::testing::Values(1), link_name);

TEST_P(PollEthernet, ArpCompetesWithKey0406AndIsNeverAFragment) {
  struct { uint8_t id_hi, id_lo; bool arp_wins; } cases[] = {
    {0x00, 0x05, true},    // 0x0500 > 0x0406
    {0x06, 0x04, true},    // equal keys: the later buffer (ARP in 7) wins
    {0x01, 0x00, false},   // 0x0001
  };
  for (auto &c : cases) {
    SetUp();
    put(2, ip(c.id_hi, c.id_lo));
    put(7, ethernet(0x08, 0x06, arp_payload()));  // its bytes 6 and 7 are the opcode 00 01
    EXPECT_EQ(pkt_poll(), c.arp_wins ? pd_frame(7) : pd_frame(2));
    EXPECT_TRUE(frag.seen.empty());
  }
}

TEST_P(PollEthernet, OtherFrameTypesAreNotFragments) {
  bytes h = ip_header(0x00, 0x01, 0x20, 0x00);   // MF set, but the type is not IP
  put(1, ethernet(0x86, 0xDD, h));
  EXPECT_EQ(pkt_poll(), pd_frame(1));
  EXPECT_TRUE(frag.seen.empty());
}

#if !ZOLMARR
TEST_P(PollEthernet, MirrorTakesTheWholeBufferOnce) {
  bytes frame(rx_data_len, 0);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 13);
  bytes h = ip_header(0, 1);
  frame[12] = 8;
  frame[13] = 0;
  std::copy(h.begin(), h.end(), frame.begin() + 14);
  put(9, frame);
  _farpokeb(dos_ds, pd_pool() + 9 * rx_buf_size + 1, 0x77);   // the spare byte goes along
  ASSERT_EQ(pkt_poll(), pd_frame(9));
  EXPECT_EQ(rx_mirror[9][0], 1);
  EXPECT_EQ(rx_mirror[9][1], 0x77);
  EXPECT_EQ(bytes(rx_mirror[9] + 2, rx_mirror[9] + rx_buf_size), frame);
  // Later changes to the pool's data are not copied again while the buffer is taken.
  dosmem_host(pd_pool() + 9 * rx_buf_size + 2 + 100)[0] ^= 0xFF;
  ASSERT_EQ(pkt_poll(), pd_frame(9));
  EXPECT_EQ(rx_mirror[9][2 + 100], frame[100]);
}
#endif

}  // namespace
