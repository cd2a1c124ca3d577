// send_test.cpp: pkt_send against a planted driver: what the driver is handed, the
// five attempts, and the length limit of the protected-mode form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "pd_machine.h"
#include "platform/dosmem.h"
#include "tests/common/capture.h"

namespace {

constexpr uint8_t trap = 0xEA;

std::vector<uint8_t> pattern(int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) v[size_t(i)] = uint8_t(i * 7 + (i >> 8));
  return v;
}

class Send : public ::testing::Test {
 protected:
  fake_driver d;
  void SetUp() override {
    pd_machine_reset();
    fake_plant(&d, 0x60, 0x3000, trap);
    pkt_int = 0x60;
  }
  void TearDown() override { fake_unplant_all(); }
};

TEST_F(Send, DriverGetsTheWholeFrame) {
  for (int length : {60, 1514, 4096}) {
    SCOPED_TRACE(length);
    d.calls.clear();
    auto frame = pattern(length);
    EXPECT_EQ(pkt_send(frame.data(), length), 0);
    ASSERT_EQ(d.calls.size(), 1u);
    const fake_call &c = d.calls[0];
    EXPECT_EQ(c.ah, 4);
    EXPECT_EQ(c.cx, length);
    EXPECT_EQ(c.type, frame);
#if !ZOLMARR
    // The send buffer past the transfer buffer.
    EXPECT_EQ(c.ds, pd_tb_segment);
    EXPECT_EQ(c.si, pd_scratch_offset + 0x10);
#endif
  }
}

TEST_F(Send, FiveAttemptsAtMost) {
  struct { int refusals; int result; int calls; } cases[] = {
    {0, 0, 1}, {1, 0, 2}, {4, 0, 5}, {5, 1, 5}, {9, 1, 5},
  };
  auto frame = pattern(60);
  for (auto &c : cases) {
    SCOPED_TRACE(c.refusals);
    d.calls.clear();
    d.send_refusals = c.refusals;
    std::string out = pd_output([&] { EXPECT_EQ(pkt_send(frame.data(), 60), c.result); });
    EXPECT_EQ(d.count(4), c.calls);
    EXPECT_EQ(out, "");  // the kit's caller decides what to say
    // Every attempt is the same call, its block filled afresh: a refusal's carry and
    // error code do not leak into the next try.
    for (auto &call : d.calls) {
      EXPECT_EQ(call.ah, 4);
      EXPECT_EQ(call.cx, 60);
      EXPECT_EQ(call.ds, d.calls[0].ds);
      EXPECT_EQ(call.si, d.calls[0].si);
      EXPECT_EQ(call.dx, 0);
      EXPECT_EQ(call.type, frame);
#if !ZOLMARR
      EXPECT_EQ(call.flags, 0x0203);
#endif
    }
  }
}

TEST_F(Send, NegativeLengthIsRefusedWithoutCallingTheDriver) {
  auto frame = pattern(60);
  EXPECT_EQ(pkt_send(frame.data(), -1), 1);
  EXPECT_EQ(d.count(4), 0);
}


#if ZOLMARR
TEST_F(Send, RealModeHandsTheFrameInPlaceAndHasNoLimit) {
  // A frame that lies in conventional memory goes to the driver where it is.
  const uint32_t at = 0x30000 + 0x123;
  auto frame = pattern(1514);
  dosmemput(frame.data(), frame.size(), at);
  EXPECT_EQ(pkt_send(dosmem_host(at), 1514), 0);
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(rm_linear(d.calls[0].ds, d.calls[0].si), at);
  EXPECT_EQ(d.calls[0].type, frame);
  // Longer than the protected-mode limit is still sent.
  d.calls.clear();
  auto big = pattern(5000);
  EXPECT_EQ(pkt_send(big.data(), 5000), 0);
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].cx, 5000);
  EXPECT_EQ(d.calls[0].type, big);
}
#else
// 4097 bytes end the program through breakout with code 48 before the driver is
// called. Run in a child; the test binary's sleep returns at once.
TEST_F(Send, OverTheLimitEndsTheProgramWithCode48) {
  child_outcome r = capture_child([&] {
    auto frame = pattern(4097);
    pkt_send(frame.data(), 4097);
    printf("returned %d sends\n", d.count(4));
    fflush(stdout);
    _exit(99);
  });
  const std::string &text = r.out;
  ASSERT_NE(r.code, -1) << text;
  EXPECT_EQ(r.code, 48) << text;
  EXPECT_NE(text.find("zolmar:  breakout( ) called from:  pkt_send( ).  Program terminating . . ."),
            std::string::npos) << text;
  EXPECT_EQ(d.count(4), 0);
}
#endif

}  // namespace
