// Fragment reassembly inside pool buffers: keep, copy, refuse, the four-datagram limit,
// the size bound and the time-out sweep, for the Ethernet and the SLIP layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kit/tcpip.h"
#include "pktdrv/pktdrv.h"

// A fake pool: the slot layout of the real one, freeing as the driver side does.
int16_t pkt_class = 1;
int16_t pkt_ip_offset = 14;
static uint8_t pool[rx_buf_count][rx_buf_size];
static std::vector<int> freed;

static int slot_of(const uint8_t *ip) {
  return int((ip - pkt_ip_offset - 2 - &pool[0][0]) / rx_buf_size);
}

void pkt_free_buffer(uint8_t *ip) {
  int s = slot_of(ip);
  ASSERT_GE(s, 0);
  ASSERT_LT(s, rx_buf_count);
  EXPECT_NE(pool[s][0], 0) << "freed a buffer that was already free";
  pool[s][0] = 0;
  freed.push_back(s);
}

static uint32_t fake_now = 1000;
static uint32_t fake_clock() { return fake_now; }

namespace {

uint8_t pattern(int i, int seed) { return uint8_t(i * 7 + seed); }

struct piece {
  int off;     // payload offset
  int len;     // payload length
  bool more;   // More Fragments
};

uint16_t checksum(const uint8_t *h, int len) {
  uint32_t sum = 0;
  for (int i = 0; i < len; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

class Frag : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    pkt_ip_offset = int16_t(GetParam());
    pkt_class = pkt_ip_offset ? 1 : 6;
    std::memset(pool, 0, sizeof pool);
    freed.clear();
    tcpip_frag_clock = fake_clock;
  }
  void TearDown() override {
    fake_now += tcpip_frag_timeout_ms + 1;
    tcpip_frag_sweep();
    EXPECT_EQ(tcpip_frag_in_use, 0);
  }

  // Puts one fragment of datagram `id` (payload bytes from pattern(seed)) into slot s,
  // flag 1 as pkt_poll hands a slot over (the mirror's copy, or the pool buffer in
  // place); only the reassembly itself may mark the one it keeps with 2. Returns its IP
  // header.
  uint8_t *place(int s, uint16_t id, piece p, int seed = 0, int ihl = 20, uint32_t src = 0x0A000202) {
    uint8_t *frame = &pool[s][2];
    uint8_t *ip = frame + pkt_ip_offset;
    pool[s][0] = 1;
    if (pkt_ip_offset) frame[12] = 0x08, frame[13] = 0x00;
    int tot = ihl + p.len;
    ip[0] = uint8_t(0x40 | ihl / 4);
    ip[2] = uint8_t(tot >> 8), ip[3] = uint8_t(tot);
    ip[4] = uint8_t(id >> 8), ip[5] = uint8_t(id);
    uint16_t field = uint16_t(p.off / 8 | (p.more ? 0x2000 : 0));
    ip[6] = uint8_t(field >> 8), ip[7] = uint8_t(field);
    ip[8] = 64, ip[9] = 17;
    for (int i = 0; i < 4; i++) ip[12 + i] = uint8_t(src >> (24 - 8 * i));
    ip[16] = 10, ip[17] = 0, ip[18] = 2, ip[19] = 15;
    for (int i = 20; i < ihl; i++) ip[i] = 0x01;  // NOP options
    for (int i = 0; i < p.len; i++) ip[ihl + i] = pattern(p.off + i, seed);
    return ip;
  }

  void expect_whole(uint8_t *frame, int total, int seed = 0) {
    ASSERT_NE(frame, nullptr);
    uint8_t *ip = frame + pkt_ip_offset;
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[2] << 8 | ip[3], 20 + total);
    EXPECT_EQ(ip[6] << 8 | ip[7], 0) << "still marked as a fragment";
    EXPECT_EQ(checksum(ip, 20), 0) << "header checksum";
    for (int i = 0; i < total; i++)
      ASSERT_EQ(ip[20 + i], pattern(i, seed)) << "payload byte " << i;
  }
  int room() { return rx_data_len - pkt_ip_offset - 20; }
};

TEST_P(Frag, PiecesInAnyOrderGiveTheWholeDatagram) {
  struct order_case {
    const char *name;
    std::vector<piece> pieces;
    int total;
  };
  const order_case cases[] = {
      {"in order", {{0, 800, true}, {800, 400, false}}, 1200},
      {"last first", {{800, 400, false}, {0, 800, true}}, 1200},
      {"middle last", {{0, 504, true}, {1000, 100, false}, {504, 496, true}}, 1100},
      {"odd tail", {{0, 8, true}, {8, 3, false}}, 11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    freed.clear();
    uint8_t *result = nullptr;
    for (size_t i = 0; i < c.pieces.size(); i++) {
      uint8_t *ip = place(int(i), 7, c.pieces[i]);
      uint8_t *r = tcpip_frag_reassemble(ip);
      if (i + 1 < c.pieces.size()) {
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(tcpip_frag_in_use, 1);
      }
      result = r;
    }
    // The first piece to arrive holds the datagram; the others were copied and freed.
    EXPECT_EQ(result, &pool[0][2]);
    EXPECT_EQ(pool[0][0], 2) << "the kept buffer must stay taken until the kit frees it";
    EXPECT_EQ(freed.size(), c.pieces.size() - 1);
    expect_whole(result, c.total);
    EXPECT_EQ(tcpip_frag_in_use, 0);
    pool[0][0] = 0;
  }
}

TEST_P(Frag, OptionsOfTheFirstPieceAreDropped) {
  for (bool kept_has_options : {true, false}) {
    SCOPED_TRACE(kept_has_options ? "options in the kept buffer" : "options copied in");
    freed.clear();
    uint8_t *a, *b;
    if (kept_has_options) {
      a = place(0, 9, {0, 64, true}, 3, 28);
      b = place(1, 9, {64, 36, false}, 3);
    } else {
      a = place(0, 9, {64, 36, false}, 3);
      b = place(1, 9, {0, 64, true}, 3, 28);
    }
    EXPECT_EQ(tcpip_frag_reassemble(a), nullptr);
    uint8_t *r = tcpip_frag_reassemble(b);
    expect_whole(r, 100, 3);
    pool[0][0] = 0;
  }
}

TEST_P(Frag, DatagramFillingTheBufferFitsOneMoreByteDoesNot) {
  int full = room();  // payload that ends exactly at the buffer's last byte
  int split = (full / 2) & ~7;
  uint8_t *a = place(0, 1, {0, split, true});
  EXPECT_EQ(tcpip_frag_reassemble(a), nullptr);
  uint8_t *b = place(1, 1, {split, full - split, false});
  expect_whole(tcpip_frag_reassemble(b), full);
  pool[0][0] = 0;

  freed.clear();
  a = place(2, 2, {0, split, true});
  EXPECT_EQ(tcpip_frag_reassemble(a), nullptr);
  b = place(3, 2, {split, full + 1 - split, false});
  EXPECT_EQ(tcpip_frag_reassemble(b), nullptr);
  // The datagram can never fit: both buffers go back, nothing stays under way.
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<int>{2, 3}));
  EXPECT_EQ(tcpip_frag_in_use, 0);

  // A first piece that lies beyond the room is refused at once.
  freed.clear();
  a = place(4, 3, {full - 8 + 16, 8, false});
  EXPECT_EQ(tcpip_frag_reassemble(a), nullptr);
  EXPECT_EQ(freed, (std::vector<int>{4}));
  EXPECT_EQ(tcpip_frag_in_use, 0);
}

TEST_P(Frag, AtMostFourDatagramsAtATime) {
  for (int d = 0; d < tcpip_frag_max; d++) {
    EXPECT_EQ(tcpip_frag_reassemble(place(d, uint16_t(100 + d), {0, 16, true})), nullptr);
    EXPECT_EQ(pool[d][0], 2);
  }
  EXPECT_EQ(tcpip_frag_in_use, 4);
  EXPECT_TRUE(freed.empty());
  // A fifth datagram is refused, its buffer freed; the four go on.
  EXPECT_EQ(tcpip_frag_reassemble(place(4, 200, {0, 16, true})), nullptr);
  EXPECT_EQ(freed, (std::vector<int>{4}));
  EXPECT_EQ(tcpip_frag_in_use, 4);
  // A piece of one of the four still completes it, which makes room for another.
  uint8_t *r = tcpip_frag_reassemble(place(5, 102, {16, 8, false}));
  EXPECT_EQ(r, &pool[2][2]);
  EXPECT_EQ(tcpip_frag_in_use, 3);
  EXPECT_EQ(tcpip_frag_reassemble(place(6, 201, {0, 16, true})), nullptr);
  EXPECT_EQ(tcpip_frag_in_use, 4);
  pool[2][0] = 0;
}

TEST_P(Frag, SameIdFromAnotherSourceIsAnotherDatagram) {
  EXPECT_EQ(tcpip_frag_reassemble(place(0, 5, {0, 16, true}, 1, 20, 0x0A000202)), nullptr);
  EXPECT_EQ(tcpip_frag_reassemble(place(1, 5, {0, 16, true}, 2, 20, 0x0A000203)), nullptr);
  EXPECT_EQ(tcpip_frag_in_use, 2);
  expect_whole(tcpip_frag_reassemble(place(2, 5, {16, 4, false}, 2, 20, 0x0A000203)), 20, 2);
  expect_whole(tcpip_frag_reassemble(place(3, 5, {16, 4, false}, 1, 20, 0x0A000202)), 20, 1);
  pool[0][0] = pool[1][0] = 0;
}

TEST_P(Frag, DuplicatePieceIsFreedAndTheDatagramStillCompletes) {
  EXPECT_EQ(tcpip_frag_reassemble(place(0, 4, {0, 16, true})), nullptr);
  EXPECT_EQ(tcpip_frag_reassemble(place(1, 4, {0, 16, true})), nullptr);
  EXPECT_EQ(freed, (std::vector<int>{1}));
  expect_whole(tcpip_frag_reassemble(place(2, 4, {16, 16, false})), 32);
  pool[0][0] = 0;
}

TEST_P(Frag, ContradictoryEndsGiveTheDatagramUp) {
  struct end_case {
    const char *name;
    piece second;
  };
  const end_case cases[] = {
      {"end moves", {8, 16, false}},
      {"piece past the end", {32, 8, true}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    freed.clear();
    EXPECT_EQ(tcpip_frag_reassemble(place(0, 6, {16, 16, false})), nullptr);
    EXPECT_EQ(tcpip_frag_reassemble(place(1, 6, c.second)), nullptr);
    EXPECT_EQ(freed.size(), 2u);
    EXPECT_EQ(pool[0][0], 0);
    EXPECT_EQ(tcpip_frag_in_use, 0);
  }
  // An end that comes after pieces that lie beyond it.
  freed.clear();
  EXPECT_EQ(tcpip_frag_reassemble(place(0, 8, {64, 16, true})), nullptr);
  EXPECT_EQ(tcpip_frag_reassemble(place(1, 8, {0, 32, false})), nullptr);
  EXPECT_EQ(freed.size(), 2u);
  EXPECT_EQ(tcpip_frag_in_use, 0);
}

TEST_P(Frag, MalformedPiecesAreFreed) {
  struct bad_case {
    const char *name;
    piece p;
    int ihl;
    uint8_t byte6_or;   // extra bits in the flags byte
  };
  const bad_case cases[] = {
      {"middle piece not a whole number of units", {0, 13, true}, 20, 0},
      {"empty piece", {8, 0, true}, 20, 0},
      {"header shorter than 20", {0, 16, true}, 16, 0},
      {"reserved bit", {0, 16, true}, 20, 0x80},
  };
  int s = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    freed.clear();
    uint8_t *ip = place(s, 11, c.p, 0, c.ihl < 20 ? 20 : c.ihl);
    if (c.ihl < 20) ip[0] = uint8_t(0x40 | c.ihl / 4);
    ip[6] |= c.byte6_or;
    EXPECT_EQ(tcpip_frag_reassemble(ip), nullptr);
    EXPECT_EQ(freed, (std::vector<int>{s}));
    EXPECT_EQ(tcpip_frag_in_use, 0);
    s++;
  }
  // A total length larger than the buffer can hold.
  freed.clear();
  uint8_t *ip = place(7, 12, {0, 16, true});
  ip[2] = 0x07, ip[3] = 0xD0;  // 2000
  EXPECT_EQ(tcpip_frag_reassemble(ip), nullptr);
  EXPECT_EQ(freed, (std::vector<int>{7}));
}

TEST_P(Frag, SweepGivesUpOnlyExpiredDatagrams) {
  EXPECT_EQ(tcpip_frag_reassemble(place(0, 20, {0, 16, true})), nullptr);
  fake_now += tcpip_frag_timeout_ms / 2;
  EXPECT_EQ(tcpip_frag_reassemble(place(1, 21, {0, 16, true})), nullptr);
  fake_now += tcpip_frag_timeout_ms / 2 - 1;
  tcpip_frag_sweep();
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(tcpip_frag_in_use, 2);
  fake_now += 1;
  tcpip_frag_sweep();
  EXPECT_EQ(freed, (std::vector<int>{0}));
  EXPECT_EQ(tcpip_frag_in_use, 1);
  EXPECT_EQ(pool[1][0], 2);
  // A late piece of the given-up datagram starts a new one; it does not complete.
  EXPECT_EQ(tcpip_frag_reassemble(place(2, 20, {16, 8, false})), nullptr);
  EXPECT_EQ(tcpip_frag_in_use, 2);
  fake_now += tcpip_frag_timeout_ms;
  tcpip_frag_sweep();
  EXPECT_EQ(tcpip_frag_in_use, 0);
  EXPECT_EQ(pool[1][0], 0);
  EXPECT_EQ(pool[2][0], 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Frag, ::testing::Values(14, 0),
                         [](const auto &info) { return info.param ? "Ethernet" : "Slip"; });

}  // namespace
