// discovery_test.cpp: finding the packet driver, its class, registering the receiver,
// reading the address and releasing at close, against drivers planted in
// conventional memory and reached through their interrupt vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "pd_machine.h"
#include "platform/dosmem.h"

namespace {

// Two traps and two segments keep a pair of planted drivers apart, so a test can tell which one
// was called.
constexpr uint8_t trap_a = 0xE8, trap_b = 0xE9;
constexpr uint16_t seg_a = 0x3000, seg_b = 0x3100;

// Each test plants fake drivers, opens the kit and then inspects the calls the fakes recorded. The
// machine is reset before a test and the drivers are unplanted after it; tests that loop over
// cases repeat both steps and assign a fresh fake_driver, so that no calls or handles carry over.
class Discovery : public ::testing::Test {
 protected:
  fake_driver a, b;
  void SetUp() override { pd_machine_reset(); }
  void TearDown() override { fake_unplant_all(); }
  // Returns the address pointer from the open, or null on failure, and hands back the printed text
  // through out, since most tests check both.
  uint8_t *open(std::string *out) {
    uint8_t *result = nullptr;
    *out = pd_output([&] { result = pd_kit_open(); });
    return result;
  }
  // Picks out the access_type calls. The packet driver interface selects its function by AH: 1 is
  // driver_info, 2 access_type, 3 release_type and 6 get_address. The same numbers are used with
  // count() below.
  std::vector<fake_call> access_calls(const fake_driver &d) {
    std::vector<fake_call> v;
    for (auto &c : d.calls)
      if (c.ah == 2) v.push_back(c);
    return v;
  }
};

TEST_F(Discovery, SearchOrderAndSignaturePlace) {
  struct planted { int n; int signature; };
  // A driver is found when its signature stands 3 bytes into the handler and its vector is in 0x60
  // to 0x80. The lowest vector wins whatever the planting order, which the first two rows show.
  // 0x5F and 0x81 lie just outside the range, and signatures at offsets 0, 2 or 4 are passed over.
  struct { std::vector<planted> drivers; int found; } cases[] = {
    {{{0x62, 3}, {0x7E, 3}}, 0x62},
    {{{0x7E, 3}, {0x62, 3}}, 0x62},
    {{{0x80, 3}}, 0x80},
    {{{0x60, 3}}, 0x60},
    {{{0x81, 3}}, -1},
    {{{0x5F, 3}}, -1},
    {{{0x61, 2}, {0x63, 4}, {0x64, 0}, {0x70, 3}}, 0x70},
    {{{0x61, 2}, {0x63, 4}}, -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.found);
    pd_machine_reset();
    fake_unplant_all();
    a = fake_driver{};
    b = fake_driver{};
    for (size_t i = 0; i < c.drivers.size(); i++) {
      // Each planted handler gets its own segment; the first two their own traps.
      fake_driver *d = i == 0 ? &a : &b;
      fake_plant(d, c.drivers[i].n, uint16_t(0x3000 + 0x100 * i), i == 0 ? trap_a : trap_b, c.drivers[i].signature);
    }
    std::string out;
    uint8_t *hw = open(&out);
    if (c.found < 0) {
      EXPECT_EQ(out, "NO PACKET DRIVER FOUND.\n");
      EXPECT_EQ(hw, nullptr);
      EXPECT_TRUE(a.calls.empty());
      EXPECT_TRUE(b.calls.empty());
      continue;
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(pkt_int, c.found);
    ASSERT_EQ(hw, pkt_hwaddr);
    // Only the driver on the chosen vector was called.
    size_t winner = 0;
    while (c.drivers[winner].n != c.found) winner++;
    // The winner is looked up by position in the row, matching how a and b were assigned above.
    fake_driver &used = winner == 0 ? a : b;
    fake_driver &other = winner == 0 ? b : a;
    EXPECT_FALSE(used.calls.empty());
    EXPECT_TRUE(other.calls.empty());
  }
}

TEST_F(Discovery, SignatureTextMustMatchExactly) {
  // One wrong last character, wrong case, and a text one character short: a comparison that
  // ignored case or stopped early would accept one of them.
  for (const char *text : {"PKT DRVx", "pkt drvr", "PKT DRV"}) {
    pd_machine_reset();
    fake_unplant_all();
    a = fake_driver{};
    fake_plant(&a, 0x60, seg_a, trap_a, 3, text);
    std::string out;
    EXPECT_EQ(open(&out), nullptr) << text;
    EXPECT_EQ(out, "NO PACKET DRIVER FOUND.\n");
  }
}

TEST_F(Discovery, EthernetRegistersIpAndArpWithTheOneReceiver) {
  fake_plant(&a, 0x60, seg_a, trap_a);
  std::string out;
  uint8_t *hw = open(&out);
  ASSERT_EQ(hw, pkt_hwaddr) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(memcmp(hw, a.hwaddr, 6), 0);
  EXPECT_EQ(pkt_class, 1);
  EXPECT_EQ(pkt_ip_offset, 14);
  auto acc = access_calls(a);
  ASSERT_EQ(acc.size(), 2u);
  // The EtherTypes of IP, 0x0800, and ARP, 0x0806, as they stand in the frame, high byte first. IP
  // is registered first, so it receives the first handle.
  const std::vector<uint8_t> types[] = {{0x08, 0x00}, {0x08, 0x06}};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(acc[i].al, 1);
    // Interface type 0xFFFF is the interface's wildcard, so the open does not depend on the
    // adapter model; DX 0 selects the first interface.
    EXPECT_EQ(acc[i].bx, 0xFFFF);
    EXPECT_EQ(acc[i].dx, 0);
    EXPECT_EQ(acc[i].cx, 2);
    EXPECT_EQ(acc[i].type, types[i]);
    // ES:DI is the far address of the receiver. It is the same for both registrations, so one
    // routine takes IP and ARP packets.
    EXPECT_EQ(acc[i].es, pd_rx_segment());
    EXPECT_EQ(acc[i].di, 0x3E9C);
#if !ZOLMARR
    EXPECT_EQ(acc[i].ds, pd_tb_segment);
    // The type bytes lie two apart in the scratch area, IP at +0 and ARP at +2. The address buffer
    // checked further down follows at +4, clear of both.
    EXPECT_EQ(acc[i].si, pd_scratch_offset + 2 * i);
#endif
  }
  EXPECT_EQ(pkt_ip_handle, 0x0100);
  EXPECT_EQ(pkt_arp_handle, 0x0101);
  ASSERT_EQ(a.count(6), 1);
  // The address is read last, after both registrations, because the call needs a handle; the IP
  // handle is used. CX gives the buffer length, six bytes for an Ethernet address.
  const fake_call &g = a.calls.back();
  EXPECT_EQ(g.ah, 6);
  EXPECT_EQ(g.bx, pkt_ip_handle);
  EXPECT_EQ(g.cx, 6);
#if !ZOLMARR
  EXPECT_EQ(g.es, pd_tb_segment);
  EXPECT_EQ(g.di, pd_scratch_offset + 4);
#endif
#if !ZOLMARR
  // Each call block starts afresh: interrupts on, carry set, bit 1; SS:SP 0:0, so the
  // driver runs on the stack the host supplies, not on one the block made up.
  for (auto &c : a.calls) {
    EXPECT_EQ(c.flags, 0x0203) << int(c.ah);
    EXPECT_TRUE(c.stack > dosmem_stacks_base && c.stack < dosmem_stacks_base + dosmem_stack_count * dosmem_stack_size)
        << int(c.ah) << " ran on the stack at " << std::hex << c.stack;
  }
#endif
  EXPECT_EQ(a.calls.front().ah, 1);  // driver_info first
  EXPECT_EQ(a.calls.front().al, 0xFF);

  out = pd_output([] { pkt_close_driver(); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(a.live.empty());
  ASSERT_EQ(a.count(3), 2);
  // Release runs in the reverse order of registration.
  EXPECT_EQ(a.calls[a.calls.size() - 2].bx, 0x0101);  // ARP first, then IP
  EXPECT_EQ(a.calls.back().bx, 0x0100);
}

TEST_F(Discovery, SlipRegistersOnceWithTypeLengthZero) {
  // Class 6 is SLIP. It has no link header, so the IP data starts at offset 0 and not at 14. With
  // no type field to match, the driver is asked for packets with a type length of zero, and one
  // registration is enough.
  a.cls = 6;
  fake_plant(&a, 0x60, seg_a, trap_a);
  std::string out;
  ASSERT_EQ(open(&out), pkt_hwaddr) << out;
  EXPECT_EQ(pkt_class, 6);
  EXPECT_EQ(pkt_ip_offset, 0);
  auto acc = access_calls(a);
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0].al, 6);
  EXPECT_EQ(acc[0].cx, 0);
  EXPECT_EQ(acc[0].di, 0x3E9C);
  EXPECT_EQ(a.count(6), 1);
  out = pd_output([] { pkt_close_driver(); });
  EXPECT_EQ(out, "");
  ASSERT_EQ(a.count(3), 1);
  EXPECT_EQ(a.calls.back().bx, pkt_ip_handle);
  EXPECT_TRUE(a.live.empty());
}

TEST_F(Discovery, OtherClassesAreRefused) {
  // Includes both neighbours of the accepted classes 1 and 6, and the extremes 0 and 255.
  for (int cls : {0, 2, 3, 5, 7, 11, 255}) {
    pd_machine_reset();
    fake_unplant_all();
    a = fake_driver{};
    a.cls = cls;
    fake_plant(&a, 0x60, seg_a, trap_a);
    std::string out;
    EXPECT_EQ(open(&out), nullptr) << cls;
    EXPECT_EQ(out, "ERROR: only Ethernet or SLIP packet drivers allowed.\n");
    // The class is checked before registration, so a refused driver has no handles to give back.
    EXPECT_EQ(a.count(2), 0);
    EXPECT_TRUE(a.live.empty());
  }
}

TEST_F(Discovery, AccessErrorsPrintTheCodeInUpperCaseHex) {
  // The first four rows fail at the IP registration, the last two at ARP after IP has succeeded.
  // The codes cover a leading zero, as in 0A for 10, and letters in both digits.
  struct { int cls; uint8_t ip_error, arp_error; const char *code; } cases[] = {
    {1, 10, 0, "0A"}, {1, 5, 0, "05"}, {1, 0xFF, 0, "FF"}, {6, 0x0B, 0, "0B"},
    {1, 0, 0x0C, "0C"}, {1, 0, 0xAB, "AB"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.code);
    pd_machine_reset();
    fake_unplant_all();
    a = fake_driver{};
    a.cls = c.cls;
    a.ip_access_error = c.ip_error;
    a.arp_access_error = c.arp_error;
    fake_plant(&a, 0x60, seg_a, trap_a);
    std::string out;
    EXPECT_EQ(open(&out), nullptr);
    EXPECT_EQ(out, std::string("ERROR # 0x") + c.code + " accessing packet driver.\n");
    EXPECT_TRUE(a.live.empty());
    // A failed registration ends the open before the address is requested.
    EXPECT_EQ(a.count(6), 0);
    if (c.arp_error) {
      // The IP registration is given back before the message is printed.
      ASSERT_EQ(a.count(3), 1);
      EXPECT_EQ(a.calls.back().ah, 3);
      EXPECT_EQ(a.calls.back().bx, 0x0100);
      EXPECT_EQ(a.calls.back().printed, 0);
    } else {
      // When the IP registration itself fails no handle was granted, so a release here would pass
      // a handle the driver did not issue.
      EXPECT_EQ(a.count(3), 0);
    }
  }
}

TEST_F(Discovery, AddressFailureReleasesEverythingFirst) {
  for (int cls : {1, 6}) {
    SCOPED_TRACE(cls);
    pd_machine_reset();
    fake_unplant_all();
    a = fake_driver{};
    a.cls = cls;
    // Registration succeeds and just the address call fails, the one case in which the open has to
    // undo its full set of handles.
    a.address_error = 0x0E;
    fake_plant(&a, 0x60, seg_a, trap_a);
    std::string out;
    EXPECT_EQ(open(&out), nullptr);
    EXPECT_EQ(out, "ERROR reading ethernet address.\n");
    EXPECT_TRUE(a.live.empty());
    std::vector<uint16_t> released;
    for (auto &c : a.calls)
      if (c.ah == 3) {
        released.push_back(c.bx);
        EXPECT_EQ(c.printed, 0);
      }
    // Ethernet gives back ARP and then IP, as a normal close does; SLIP holds the IP handle alone.
    const std::vector<uint16_t> expected = cls == 1 ? std::vector<uint16_t>{0x0101, 0x0100} : std::vector<uint16_t>{0x0100};
    EXPECT_EQ(released, expected);
  }
}

TEST_F(Discovery, CloseAttemptsBothReleasesAndReportsEach) {
  struct { bool arp_fails, ip_fails; const char *out; } cases[] = {
    {false, false, ""},
    {true, false, "ERROR releasing packet driver for ARP.\n"},
    {false, true, "ERROR releasing packet driver for IP.\n"},
    {true, true, "ERROR releasing packet driver for ARP.\nERROR releasing packet driver for IP.\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.out);
    pd_machine_reset();
    fake_unplant_all();
    a = fake_driver{};
    fake_plant(&a, 0x60, seg_a, trap_a);
    std::string out;
    ASSERT_NE(open(&out), nullptr);
    // The refusals are set after the open, because the handle numbers are not known before it.
    if (c.arp_fails) a.refuse_release.insert(pkt_arp_handle);
    if (c.ip_fails) a.refuse_release.insert(pkt_ip_handle);
    out = pd_output([] { pkt_close_driver(); });
    EXPECT_EQ(out, c.out);
    // Both releases are attempted even when the ARP one fails, so one refusal does not leave the
    // other handle registered.
    EXPECT_EQ(a.count(3), 2);
    EXPECT_EQ(a.live.count(pkt_ip_handle), c.ip_fails ? 1u : 0u);
    // Nothing is reset at close.
    EXPECT_EQ(pkt_class, 1);
    EXPECT_EQ(pkt_ip_offset, 14);
  }
}

// A driver without driver_info: the class comes from which access_type calls it takes.
TEST_F(Discovery, ProbeSettlesTheClassForDriversWithoutDriverInfo) {
  // The probe tries interface types 1 to 127 as Ethernet, then the same types as SLIP, and stops
  // at the first success. SLIP at type 3 therefore takes 127 + 3 = 130 calls, and a driver that
  // accepts nothing takes 2 × 127 = 254.
  struct { std::set<int> classes; uint16_t type; int cls; int probe_calls; } cases[] = {
    {{1}, 5, 1, 5},
    {{1}, 127, 1, 127},
    {{6}, 3, 6, 127 + 3},
    {{1, 6}, 1, 1, 1},      // Ethernet wins when both take a type
    {{}, 1, -1, 254},
    {{1}, 128, -1, 254},    // types beyond 127 are not tried
  };
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << c.cls << " type " << c.type);
    pd_machine_reset();
    fake_unplant_all();
    a = fake_driver{};
    a.has_driver_info = false;
    a.probe_classes = c.classes;
    a.probe_type = c.type;
    fake_plant(&a, 0x60, seg_a, trap_a);
    std::string out;
    uint8_t *hw = open(&out);
    auto acc = access_calls(a);
    if (c.cls < 0) {
      EXPECT_EQ(hw, nullptr);
      EXPECT_EQ(out, "ERROR initializing packet driver.\n");
      EXPECT_EQ(int(acc.size()), c.probe_calls);
      EXPECT_TRUE(a.live.empty());
      continue;
    }
    ASSERT_EQ(hw, pkt_hwaddr) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(pkt_class, c.cls);
    EXPECT_EQ(pkt_ip_offset, c.cls == 1 ? 14 : 0);
    // The calls after the probe are the real registrations: IP and ARP for Ethernet, one for SLIP.
    int registrations = c.cls == 1 ? 2 : 1;
    ASSERT_EQ(int(acc.size()), c.probe_calls + registrations);
    for (int i = 0; i < c.probe_calls; i++) {
      EXPECT_EQ(acc[i].al, i < 127 ? 1 : 6);
      // The type starts over with the second class: call 126 has type 127, call 127 has type 1
      // again, now with AL 6.
      EXPECT_EQ(acc[i].bx, (i % 127) + 1);
      EXPECT_EQ(acc[i].cx, acc[i].al == 1 ? 2 : 0);
      EXPECT_EQ(acc[i].di, 0x3E9C);
    }
    for (int i = c.probe_calls; i < int(acc.size()); i++) {
      EXPECT_EQ(acc[i].al, c.cls);
      // The type found by probing serves to settle the class; the registrations themselves use the
      // wildcard.
      EXPECT_EQ(acc[i].bx, 0xFFFF);
    }
    // The probe's handle went back at once; only the registrations are held.
    EXPECT_EQ(int(a.live.size()), registrations);
    EXPECT_EQ(a.count(3), 1);
  }
}

#if ZOLMARR
// The 16-bit form sets the receiver up itself before anything else, and its open
// reports 0 or 1 behind the kit's entry.
TEST_F(Discovery, RealModeOpenSetsTheReceiverUp) {
  // The parameter block lies in the receiver's own segment, so the test reads it through its
  // linear address. The word at +2 is still zero before the open.
  uint32_t p = rm_linear(pd_rx_segment(), rx_params_offset);
  ASSERT_EQ(_farpeekw(dos_ds, p + 2), 0);  // not set up yet
  fake_plant(&a, 0x60, seg_a, trap_a);
  std::string out;
  // Starts at -1, a value the open does not report, so a result of 0 or 1 must come from the call.
  int rc = -1;
  out = pd_output([&] { rc = pkt_open_driver(); });
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(_farpeekw(dos_ds, p + 0), 10);
  EXPECT_EQ(_farpeekw(dos_ds, p + 2), 1600);
  EXPECT_EQ(_farpeekw(dos_ds, p + 4), 0);
  EXPECT_EQ(_farpeekw(dos_ds, p + 6), pd_rx_segment());
  // Resetting the machine leaves no driver to be found, and the failing open must set the block up
  // again by itself.
  pd_machine_reset();
  out = pd_output([&] { rc = pkt_open_driver(); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "NO PACKET DRIVER FOUND.\n");
  EXPECT_EQ(_farpeekw(dos_ds, p + 2), 1600);  // set up even when no driver is found
}
#endif

}  // namespace
