// The packet driver stand-in: its resident handler, its functions and error codes as
// the interface reaches them (DPMI simulate, the 16-bit int86x), delivery to a
// receiver by the two far calls, the card ring when the pool is full, and the wait.
// The Net tests run it over libslirp with outbound connections bound to loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/dosmem.h"
#include "platform/dpmi.h"
#include "platform/go32.h"
#include "platform/pdhost.h"
#include "platform/wire.h"
#include "tests/common/capture.h"
#if HAVE_RX_IMAGE
#include "pktdrv/receiver/image.h"
#endif

namespace {

using clock_type = std::chrono::steady_clock;

// --- a wire of our own: records what is sent; frames come in by pdhost_input ------

struct test_wire {
  // Has to stay the first member: the driver hands tw_send a pd_wire pointer, which is cast
  // straight back to the whole test_wire.
  pd_wire base;
  // Held by tw_send while it looks at fail_sends and appends to sent; a test takes it too before
  // it reads sent.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  // Non-zero makes sends fail until a test sets it back to 0. It is a switch and is not counted
  // down, unlike refuse in the receiver below.
  int fail_sends = 0;
};

// Keeps its own copy of the frame, so a test can compare it after the caller's buffer has been
// reused. The -1 comes out at the interrupt as carry with pd_cant_send in DH.
int tw_send(pd_wire *w, const uint8_t *frame, int length) {
  auto *t = reinterpret_cast<test_wire *>(w);
  std::lock_guard<std::mutex> lock(t->mu);
  if (t->fail_sends) return -1;
  t->sent.emplace_back(frame, frame + length);
  return 0;
}
// Adds no descriptors to poll, so on this wire a frame can arrive through pdhost_input alone.
int tw_prepare(pd_wire *, pollfd *, int, int *) { return 0; }
void tw_dispatch(pd_wire *, pollfd *, int) {}
void tw_close(pd_wire *) {}

// --- a receiver whose code is a host trap: INT 0E9h; RETF ---------------------------

constexpr uint16_t rcv_seg = 0x3000;
// Frame buffers at linear 0x31000. With offsets up to 0x7800 and 0x800 bytes per slot they end at
// 0x38FFF, clear of the receiver's code at 0x30000 and of scratch at 0x40000.
constexpr uint16_t buf_seg = 0x3100;
// Interrupt number that ends up in receiver_trap. The fixtures write the bytes CD E9 CB at
// rcv_seg:0, so a far call there runs the trap and returns far.
constexpr uint8_t rcv_trap = 0xE9;

// One call of the receiver as it looked on entry. AL 0 marks the first call, which asks for a
// buffer and leaves frame empty; any other AL marks the second, which says the buffer has been
// filled.
struct upcall {
  uint16_t ax, bx, cx, ds, si, flags;
  std::vector<uint8_t> frame;   // second call: what DS:SI held
};

// What the receiver should do and what it has seen. The trap and the test thread both use it, so
// each access goes through mu.
struct test_receiver {
  std::mutex mu;
  std::vector<upcall> calls;
  int refuse = 0;               // offers to refuse before taking frames again
  // Refuses offers for as long as it is set, even with refuse at 0.
  bool refuse_all = false;
  uint16_t next_off = 0;        // where the next frame goes in buf_seg
};
test_receiver rcv;

// Plays both halves of the receiver. On the first call it answers in ES:DI, with a slot in buf_seg
// or with 0:0 to refuse; on the second it copies the CX bytes at DS:SI. Both calls are logged,
// refused offers included, so calls can hold more first calls than second ones.
void receiver_trap(cpu_regs *r, void *) {
  std::lock_guard<std::mutex> lock(rcv.mu);
  upcall u{uint16_t(r->eax), uint16_t(r->ebx), uint16_t(r->ecx), r->ds, uint16_t(r->esi),
           r->flags, {}};
  if (uint8_t(r->eax) == 0) {
    if (rcv.refuse_all || rcv.refuse > 0) {
      if (rcv.refuse > 0) rcv.refuse--;
      // ES:DI of 0:0 is the packet driver convention for "no buffer"; the tests count on such a
      // frame being kept and offered again.
      r->es = 0;
      r->edi = 0;
    } else {
      r->es = buf_seg;
      r->edi = rcv.next_off;
      // Sixteen slots of 0x800 bytes, each large enough for a 1514-byte frame. After the slot at
      // 0x7800 the sum is 0x8000, which the mask turns back into 0.
      rcv.next_off = uint16_t((rcv.next_off + 0x800) & 0x7FFF);
    }
  } else {
    // The bytes are copied here and not when a test looks at them, because the slot is handed out
    // again sixteen accepted offers later.
    u.frame.resize(u.cx);
    dosmemget(rm_linear(r->ds, uint16_t(r->esi)), u.cx, u.frame.data());
  }
  rcv.calls.push_back(std::move(u));
}

// Returns copies of the delivered frames' entries, so the caller can inspect them without the
// lock. It takes rcv.mu itself and the mutex is not recursive: calling it with the lock held would
// deadlock.
std::vector<upcall> second_calls() {
  std::lock_guard<std::mutex> lock(rcv.mu);
  std::vector<upcall> out;
  for (auto &c : rcv.calls)
    if (uint8_t(c.ax) != 0) out.push_back(c);
  return out;
}

// Waits (through the kit's wait) until n frames reached the receiver.
bool wait_for_frames(size_t n, int ms = 2000) {
  auto end = clock_type::now() + std::chrono::milliseconds(ms);
  // Counts deliveries since the fixture cleared the log, so n is a running total and not a number
  // of new frames. The return value of pdhost_wait_frame is ignored, since a frame may have been
  // signalled before this loop began.
  while (second_calls().size() < n) {
    if (clock_type::now() > end) return false;
    // The short limit brings the loop back to its own deadline even when no frame is ever
    // signalled.
    pdhost_wait_frame(50);
  }
  return true;
}

// --- calling the driver as the 32-bit interface does ------------------------------

constexpr uint32_t scratch = 0x40000;    // type templates, buffers (segment 0x4000)

// Outcome of one driver call on two levels: rc tells whether the interrupt could be simulated,
// carry whether the driver refused the function. A refused function still has rc 0. error is DH
// and means something only with carry set.
struct reply {
  int rc;
  bool carry;
  uint8_t error;
  dpmi_regs regs;
};

// The default flags 0x0203 have interrupts enabled (0x0200) and carry already set (0x0001), so a
// driver that forgets to clear carry on success shows up as a failure.
reply drv(int vector, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0,
          uint16_t ds = 0, uint16_t si = 0, uint16_t es = 0, uint16_t di = 0,
          uint16_t flags = 0x0203) {
  dpmi_regs r{};
  r.eax = ax;
  r.ebx = bx;
  r.ecx = cx;
  r.edx = dx;
  r.ds = ds;
  r.esi = si;
  r.es = es;
  r.edi = di;
  r.flags = flags;
  reply out;
  out.rc = dpmi_simulate_real_mode_interrupt(vector, &r);
  out.regs = r;
  out.carry = r.flags & 1;
  out.error = uint8_t(r.edx >> 8);
  return out;
}

// access_type with the template at scratch + off.
reply access(int vector, uint8_t cls, const std::vector<uint8_t> &type, uint16_t off = 0,
             uint16_t if_type = 0xFFFF, uint8_t number = 0) {
  // The template goes to 4000:off, which is scratch + off. A different off leaves the template of
  // an earlier call as it was. AX is function 2 with the class in AL, so class 6 gives 0x0206, and
  // the receiver registered is rcv_seg:0.
  dosmemput(type.data(), type.size(), scratch + off);
  return drv(vector, uint16_t(0x0200 | cls), if_type, uint16_t(type.size()), number, 0x4000, off,
             rcv_seg, 0);
}

// Broadcast destination, type bytes at 12 and 13, and fill everywhere else, the source address
// included. length must be at least 14, as the type bytes are written without a check.
std::vector<uint8_t> ether_frame(uint8_t t0, uint8_t t1, int length, uint8_t fill) {
  std::vector<uint8_t> f(size_t(length), fill);
  for (int i = 0; i < 6; i++) f[size_t(i)] = 0xFF;
  f[12] = t0;
  f[13] = t1;
  return f;
}

// Installs the driver on the recording wire with the trap receiver in place. Tests needing another
// class or vector call install again, which takes the previous driver down first.
struct PdhostTest : ::testing::Test {
  test_wire wire;
  void SetUp() override { install(1); }
  void install(int cls, int vector = 0x60) {
    pdhost_uninstall();
    dosmem_reset();
    // Filled in while no driver is installed, since the driver keeps using this structure from
    // pdhost_install until pdhost_uninstall.
    wire.base = {cls, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, "TEST", tw_send, tw_prepare,
                 tw_dispatch, tw_close};
    {
      std::lock_guard<std::mutex> lock(rcv.mu);
      // rcv is a global that outlives each test, so leftover calls or refusals would spoil the
      // counts of the next one.
      rcv.calls.clear();
      rcv.refuse = 0;
      rcv.refuse_all = false;
      rcv.next_off = 0;
    }
    const uint8_t code[] = {0xCD, rcv_trap, 0xCB};
    // Written after dosmem_reset and before the install, so that code is waiting at rcv_seg:0
    // before a type can be registered for it.
    dosmemput(code, sizeof code, rm_linear(rcv_seg, 0));
    cpu_set_trap(rcv_trap, receiver_trap, nullptr);
    // A failed ASSERT returns from install alone; the test that called it carries on.
    ASSERT_EQ(pdhost_install(&wire.base, vector), 0);
    pdhost_wait_frame(0);   // forget frames of earlier tests
  }
  void TearDown() override {
    // The driver goes first: it must no longer call the receiver once the trap is gone, nor use
    // wire once the fixture is destroyed.
    pdhost_uninstall();
    cpu_set_trap(rcv_trap, nullptr, nullptr);
  }
  pdhost_stats stats() {
    pdhost_stats s;
    pdhost_get_stats(&s);
    return s;
  }
};

TEST_F(PdhostTest, HandlerCarriesTheSignatureThreeBytesPastItsEntry) {
  for (int vector : {0x60, 0x62, 0x7E, 0x80}) {
    SCOPED_TRACE(vector);
    install(1, vector);
    // The vector comes back as segment in the high word and offset in the low word.
    uint32_t v = rm_getvect(vector);
    uint32_t entry = rm_linear(uint16_t(v >> 16), uint16_t(v));
    char sig[9] = {};
    dosmemget(entry + 3, 8, sig);
    EXPECT_STREQ(sig, "PKT DRVR");
    EXPECT_LT(entry, rm_linear(dosmem_psp_seg, 0));   // resident below the program
    // After each reinstall one vector in 60h to 80h is taken and the rest read 0, so nothing
    // remains from the vector of the round before.
    for (int other = 0x60; other <= 0x80; other++)
      if (other != vector) {
        EXPECT_EQ(rm_getvect(other), 0u);
      }
  }
  pdhost_uninstall();
  EXPECT_EQ(rm_getvect(0x80), 0u);   // the vector goes back
  // One below and one above the accepted range; 60h and 80h themselves were installed in the loop.
  EXPECT_EQ(pdhost_install(&wire.base, 0x5F), -1);
  EXPECT_EQ(pdhost_install(&wire.base, 0x81), -1);
}

// A setting the driver cannot take is named on standard output, as the program's own
// messages are (nothing goes to standard error).
TEST_F(PdhostTest, EnvironmentChoosesTheWireAndVector) {
  pdhost_uninstall();
  const std::string wires = " (slirp, slirp:local, tap:NAME, tun:NAME, none)\n";
  struct {
    const char *pktdrv, *pktdrv_int;
    int rc;
    std::string said;
  } cases[] = {
      {"none", nullptr, 0, ""},
      {"bogus", nullptr, -1, "pdhost: unknown PKTDRV \"bogus\"" + wires},
      {"tap:", nullptr, -1, "pdhost: unknown PKTDRV \"tap:\"" + wires},
      {"tap:a-name-of-16chars", nullptr, -1, "pdhost: interface name too long: a-name-of-16chars\n"},
      {"none", "0x81", -1, "pdhost: PKTDRV_INT must be 0x60 to 0x80\n"},
      {"none", "0x5F", -1, "pdhost: PKTDRV_INT must be 0x60 to 0x80\n"},
      {"none", "96x", -1, "pdhost: PKTDRV_INT must be 0x60 to 0x80\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.pktdrv);
    setenv("PKTDRV", c.pktdrv, 1);
    if (c.pktdrv_int)
      setenv("PKTDRV_INT", c.pktdrv_int, 1);
    else
      unsetenv("PKTDRV_INT");
    dosmem_reset();
    int rc = 0;
    std::string err = capture_stderr([&] {
      EXPECT_EQ(capture_stdout([&] { rc = pdhost_install_from_env(); }), c.said);
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(err, "");
    EXPECT_EQ(rm_getvect(0x60), 0u);   // none installs nothing
    pdhost_uninstall();
  }
  unsetenv("PKTDRV");
  unsetenv("PKTDRV_INT");
}

TEST_F(PdhostTest, DriverInfoAndAddress) {
  reply r = drv(0x60, 0x01FF);
  ASSERT_EQ(r.rc, 0);
  EXPECT_FALSE(r.carry);
  EXPECT_EQ((r.regs.ecx >> 8) & 0xFF, 1u);    // CH class
  EXPECT_EQ(r.regs.ecx & 0xFF, 0u);           // CL number
  EXPECT_EQ(r.regs.edx & 0xFFFF, pd_driver_type);
  EXPECT_EQ(r.regs.eax & 0xFF, 1u);           // basic functions
  char name[5] = {};
  // driver_info returns DS:SI pointing at the name. Four bytes are copied and the fifth of the
  // array stays 0 to end the string.
  dosmemget(rm_linear(r.regs.ds, uint16_t(r.regs.esi)), 4, name);
  EXPECT_STREQ(name, "TEST");

  reply ip = access(0x60, 1, {0x08, 0x00});
  ASSERT_FALSE(ip.carry);
  uint16_t h = uint16_t(ip.regs.eax);
  // Function 6 with CX as the buffer size and ES:DI at 4000:0100, which is scratch + 0x100. On
  // return CX is the length of the address.
  reply a = drv(0x60, 0x0600, h, 6, 0, 0, 0, 0x4000, 0x100);
  EXPECT_FALSE(a.carry);
  EXPECT_EQ(a.regs.ecx & 0xFFFF, 6u);
  uint8_t mac[6];
  dosmemget(scratch + 0x100, 6, mac);
  EXPECT_EQ(memcmp(mac, wire.base.hwaddr, 6), 0);
}

TEST_F(PdhostTest, FunctionErrorsSetCarryAndDh) {
  // Several rows rest on this handle: the bad handles are derived from it, and the "type in use"
  // row asks for the same type again.
  reply ip = access(0x60, 1, {0x08, 0x00});
  ASSERT_FALSE(ip.carry);
  uint16_t h = uint16_t(ip.regs.eax);
  struct {
    const char *name;
    // A callable and not a reply, so each driver call runs in the loop below, under its own trace.
    std::function<reply()> call;
    uint8_t error;
  } cases[] = {
      {"access: wrong class", [] { return access(0x60, 6, {0x08, 0x06}); }, pd_no_class},
      {"access: unknown type", [] { return access(0x60, 1, {0x08, 0x06}, 0, 7); }, pd_no_type},
      {"access: second interface", [] { return access(0x60, 1, {0x08, 0x06}, 0, 0xFFFF, 1); },
       pd_no_number},
      {"access: template too long", [] { return access(0x60, 1, std::vector<uint8_t>(9, 1)); },
       pd_bad_type},
      {"access: type in use", [] { return access(0x60, 1, {0x08, 0x00}, 0x10); }, pd_type_inuse},
      {"release: bad handle", [h] { return drv(0x60, 0x0300, uint16_t(h + 1)); }, pd_bad_handle},
      {"get_address: bad handle", [h] { return drv(0x60, 0x0600, uint16_t(h ^ 0x0F00), 6); },
       pd_bad_handle},
      {"get_address: buffer too small",
       [h] { return drv(0x60, 0x0600, h, 5, 0, 0, 0, 0x4000, 0x100); }, pd_no_space},
      {"send: empty", [] { return drv(0x60, 0x0400, 0, 0, 0, 0x4000, 0); }, pd_cant_send},
      {"send: longer than a frame", [] { return drv(0x60, 0x0400, 0, 1515, 0, 0x4000, 0); },
       pd_cant_send},
      {"terminate is not offered", [] { return drv(0x60, 0x0500); }, pd_bad_command},
      {"unknown function", [] { return drv(0x60, 0x1400); }, pd_bad_command},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    reply r = c.call();
    // The interrupt itself went through; the refusal is reported by carry and DH.
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.error, c.error);
  }
  // A failed send on the wire is CANT_SEND too.
  wire.fail_sends = 1;
  // 60 is an acceptable length, so the error has to come from tw_send and not from the length
  // check tested above.
  reply s = drv(0x60, 0x0400, 0, 60, 0, 0x4000, 0);
  EXPECT_TRUE(s.carry);
  EXPECT_EQ(s.error, pd_cant_send);
  wire.fail_sends = 0;

  // Eight handles at most; a released one is free again.
  std::vector<uint16_t> hs = {h};
  // Starts at 1 because h already holds one handle. The types 0801h, 0802h and so on differ from
  // each other and from 0800h. A handle leaked by one of the failed calls above would make this
  // loop run out early.
  for (int i = 1; i < pd_max_handles; i++) {
    reply r = access(0x60, 1, {0x08, uint8_t(i)}, uint16_t(0x20 * i));
    ASSERT_FALSE(r.carry) << i;
    hs.push_back(uint16_t(r.regs.eax));
  }
  // The type has not been registered before, so the refusal is for lack of a handle and not
  // pd_type_inuse.
  reply full = access(0x60, 1, {0x86, 0xDD});
  EXPECT_TRUE(full.carry);
  EXPECT_EQ(full.error, pd_no_space);
  EXPECT_FALSE(drv(0x60, 0x0300, hs[3]).carry);
  EXPECT_TRUE(drv(0x60, 0x0300, hs[3]).carry);   // released twice
  EXPECT_FALSE(access(0x60, 1, {0x86, 0xDD}).carry);
}

TEST_F(PdhostTest, CallersInterruptFlagComesBack) {
  // IF and carry both set, carry alone, and IF alone: each flag is tried both set and clear on
  // entry.
  for (uint16_t flags : {uint16_t(0x0203), uint16_t(0x0003), uint16_t(0x0202)}) {
    SCOPED_TRACE(flags);
    reply r = drv(0x60, 0x01FF, 0, 0, 0, 0, 0, 0, 0, flags);
    EXPECT_FALSE(r.carry);   // success clears the carry the call block set
    EXPECT_EQ(r.regs.flags & 0x0200, flags & 0x0200);
  }
}

TEST_F(PdhostTest, SendPktHandsTheFrameToTheWire) {
  std::vector<uint8_t> f = ether_frame(0x08, 0x00, 1514, 0x3C);
  // A last byte unlike the fill shows up a copy that stops short. 1514 is the longest frame
  // accepted; 1515 is refused in the error table above.
  f[1513] = 0x7E;
  dosmemput(f.data(), f.size(), scratch);
  reply r = drv(0x60, 0x0400, 0, 1514, 0, 0x4000, 0);
  EXPECT_FALSE(r.carry);
  std::lock_guard<std::mutex> lock(wire.mu);
  // No wait is needed: the test expects send_pkt to have called the wire by the time the interrupt
  // returns.
  ASSERT_EQ(wire.sent.size(), 1u);
  EXPECT_EQ(wire.sent[0], f);
}

TEST_F(PdhostTest, SixteenBitFormReachesTheDriverByInt86x) {
  rm_regs in{}, out{};
  rm_sregs segs{};
  in.ax = 0x01FF;
  rm_int86x(0x60, &in, &out, &segs);
  EXPECT_EQ(out.cflag, 0);
  EXPECT_EQ(out.cx >> 8, 1);
  EXPECT_EQ(segs.ds, dosmem_driver_seg);
  in = {};
  // Release of a handle in a test that has registered none, so the error must arrive through the
  // 16-bit carry and DX fields.
  in.ax = 0x0300;
  in.bx = 0x1234;
  rm_int86x(0x60, &in, &out, &segs);
  EXPECT_EQ(out.cflag, 1);
  EXPECT_EQ(out.dx >> 8, pd_bad_handle);
}

TEST_F(PdhostTest, FramesReachTheReceiverWhoseTypeMatches) {
  reply ip = access(0x60, 1, {0x08, 0x00});
  // Offset 2 places this template behind the IP one instead of over it.
  reply arp = access(0x60, 1, {0x08, 0x06}, 2);
  ASSERT_FALSE(ip.carry);
  ASSERT_FALSE(arp.carry);
  uint16_t hip = uint16_t(ip.regs.eax), harp = uint16_t(arp.regs.eax);
  EXPECT_NE(hip, harp);

  struct {
    const char *name;
    std::vector<uint8_t> frame;
    bool delivered;
    uint16_t handle;
    size_t length;   // as delivered: short frames padded to 60
  } cases[] = {
      {"IP", ether_frame(0x08, 0x00, 1514, 0xA1), true, hip, 1514},
      {"IPv6: nobody asked", ether_frame(0x86, 0xDD, 100, 0xA2), false, 0, 0},
      {"short ARP", ether_frame(0x08, 0x06, 42, 0xA3), true, harp, 60},
      {"one byte", std::vector<uint8_t>(1, 0x08), false, 0, 0},
      {"small IP", ether_frame(0x08, 0x00, 61, 0xA4), true, hip, 61},
  };
  size_t expected = 0;
  // The frames go in together before the wait, so their order is checked as well as their content.
  for (auto &c : cases) pdhost_input(c.frame.data(), int(c.frame.size()));
  for (auto &c : cases) expected += c.delivered;
  ASSERT_TRUE(wait_for_frames(expected));
  std::vector<upcall> got = second_calls();
  ASSERT_EQ(got.size(), expected);
  size_t k = 0;
  for (auto &c : cases) {
    if (!c.delivered) continue;
    SCOPED_TRACE(c.name);
    // got holds no entry for an undelivered row, so k advances only on rows that were delivered.
    const upcall &u = got[k++];
    EXPECT_EQ(u.ax, 1);
    EXPECT_EQ(u.bx, c.handle);
    EXPECT_EQ(u.cx, c.length);
    EXPECT_EQ(u.ds, buf_seg);
    EXPECT_EQ(u.flags & 0x0200, 0);   // as an interrupt: IF clear
    std::vector<uint8_t> want = c.frame;
    // Padding is zeros: the 42-byte ARP frame is expected as 60 bytes, the last 18 of them 0.
    // Other delivered rows keep their size.
    want.resize(c.length, 0);
    EXPECT_EQ(u.frame, want);
  }
  // Each frame: a first call (AX 0, same handle and length) right before its second.
  std::lock_guard<std::mutex> lock(rcv.mu);
  ASSERT_EQ(rcv.calls.size(), 2 * expected);
  for (size_t i = 0; i < rcv.calls.size(); i += 2) {
    EXPECT_EQ(rcv.calls[i].ax, 0);
    EXPECT_EQ(rcv.calls[i].bx, rcv.calls[i + 1].bx);
    EXPECT_EQ(rcv.calls[i].cx, rcv.calls[i + 1].cx);
    // The DI handed out by the first call must come back as SI in the second. The third delivered
    // frame has i = 4, so its offset is 0x800 * 2 = 0x1000.
    EXPECT_EQ(rcv.calls[i + 1].si, uint16_t(0x800 * (i / 2)));
  }
  // The IPv6 frame with no matching handle and the one-byte frame, too short to hold a type.
  EXPECT_EQ(stats().dropped_unwanted, 2u);
}

TEST_F(PdhostTest, SlipCatchAllGetsEveryDatagramAndReleaseStopsIt) {
  install(6);
  // On a class 6 wire a non-empty template is refused as pd_bad_type; the empty one registers for
  // whatever arrives.
  reply bad = access(0x60, 6, {0x45});
  EXPECT_TRUE(bad.carry);
  EXPECT_EQ(bad.error, pd_bad_type);
  reply all = access(0x60, 6, {});
  ASSERT_FALSE(all.carry);
  reply info = drv(0x60, 0x01FF);
  EXPECT_EQ((info.regs.ecx >> 8) & 0xFF, 6u);
  reply addr = drv(0x60, 0x0600, uint16_t(all.regs.eax), 6, 0, 0, 0, 0x4000, 0x100);
  EXPECT_FALSE(addr.carry);
  EXPECT_EQ(addr.regs.ecx & 0xFFFF, 0u);   // no hardware address

  std::vector<uint8_t> d1(20, 0x45), d2(576, 0x46);
  pdhost_input(d1.data(), int(d1.size()));   // not padded: no Ethernet here
  pdhost_input(d2.data(), int(d2.size()));
  ASSERT_TRUE(wait_for_frames(2));
  auto got = second_calls();
  EXPECT_EQ(got[0].frame, d1);
  EXPECT_EQ(got[1].frame, d2);

  EXPECT_FALSE(drv(0x60, 0x0300, uint16_t(all.regs.eax)).carry);
  while (pdhost_wait_frame(20) != 0) {
  }   // take the signals of the frames above, which may still be on their way
  pdhost_input(d1.data(), int(d1.size()));
  // With the handle released the datagram has no taker, so the wait runs out and the count below
  // stays at 2.
  EXPECT_EQ(pdhost_wait_frame(100), 0);
  EXPECT_EQ(second_calls().size(), 2u);
}

TEST_F(PdhostTest, RefusedFramesAreOfferedAgainInOrder) {
  ASSERT_FALSE(access(0x60, 1, {0x08, 0x00}).carry);
  {
    std::lock_guard<std::mutex> lock(rcv.mu);
    // Five offers are refused, whichever frames they carry, before frames are accepted again.
    rcv.refuse = 5;
  }
  std::vector<std::vector<uint8_t>> frames;
  // Lengths 100, 101, 102 and fills 0, 1, 2 make the frames distinct, so a changed order is
  // noticed.
  for (int i = 0; i < 3; i++) frames.push_back(ether_frame(0x08, 0x00, 100 + i, uint8_t(i)));
  for (auto &f : frames) pdhost_input(f.data(), int(f.size()));
  ASSERT_TRUE(wait_for_frames(3));
  auto got = second_calls();
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[size_t(i)].frame, frames[size_t(i)]);
  pdhost_stats s = stats();
  // Counts refused offers and not frames, which is how it reaches 5 with three frames sent.
  EXPECT_EQ(s.refused, 5u);
  EXPECT_EQ(s.dropped_full + s.dropped_stale, 0u);
}

// A refused frame the link carries waits for room in the pool; a longer one (from a wire
// with a larger MTU) is dropped at its first refusal, so the frames behind it go on at once.
TEST_F(PdhostTest, RefusedFrameLongerThanTheLinkIsDroppedAtOnce) {
  struct {
    int cls, length;
    bool kept;
  } cases[] = {
      {1, 60, true},  {1, 1514, true}, {1, 1515, false}, {1, 1601, false}, {1, 2048, false},
      {6, 1500, true}, {6, 1501, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "class " << c.cls << " length " << c.length);
    install(c.cls);
    std::vector<uint8_t> type;
    if (c.cls == 1) type = {0x08, 0x00};
    ASSERT_FALSE(access(0x60, uint8_t(c.cls), type).carry);
    {
      std::lock_guard<std::mutex> lock(rcv.mu);
      rcv.refuse = 1;   // the first offer finds the pool full, or the frame too long
    }
    std::vector<uint8_t> first = ether_frame(0x08, 0x00, c.length, 0xA1);
    std::vector<uint8_t> next = ether_frame(0x08, 0x00, 100, 0xB2);
    pdhost_input(first.data(), int(first.size()));
    pdhost_input(next.data(), int(next.size()));
    ASSERT_TRUE(wait_for_frames(c.kept ? 2 : 1, 1000));
    pdhost_wait_frame(30);   // a frame still held would be offered again by now
    std::vector<std::vector<uint8_t>> want = {next};
    if (c.kept) want.insert(want.begin(), first);
    std::vector<std::vector<uint8_t>> got;
    for (auto &u : second_calls()) got.push_back(u.frame);
    EXPECT_EQ(got, want);
    pdhost_stats st = stats();
    EXPECT_EQ(st.refused, 1u);
    EXPECT_EQ(st.dropped_long, c.kept ? 0u : 1u);
    EXPECT_EQ(st.dropped_stale, 0u);
  }
}

TEST_F(PdhostTest, FullRingDropsOnlyWhatDoesNotFit) {
  ASSERT_FALSE(access(0x60, 1, {0x08, 0x00}).carry);
  {
    std::lock_guard<std::mutex> lock(rcv.mu);
    rcv.refuse_all = true;
  }
  // With offers refused nothing leaves the ring, so it fills to pd_ring_frames and the last six
  // have no room.
  for (int i = 0; i < pd_ring_frames + 6; i++) {
    std::vector<uint8_t> f = ether_frame(0x08, 0x00, 80, uint8_t(i));
    pdhost_input(f.data(), int(f.size()));
  }
  EXPECT_EQ(stats().dropped_full, 6u);
  EXPECT_EQ(pdhost_wait_frame(30), 0);   // refused: nothing delivered
  {
    std::lock_guard<std::mutex> lock(rcv.mu);
    rcv.refuse_all = false;
  }
  ASSERT_TRUE(wait_for_frames(pd_ring_frames));
  auto got = second_calls();
  ASSERT_EQ(got.size(), size_t(pd_ring_frames));
  // Byte 20 lies in the fill, so frame i carries i there: the oldest frames survive and the late
  // ones are dropped. The fill is one byte, so the comparison works only while pd_ring_frames is
  // at most 256.
  for (int i = 0; i < pd_ring_frames; i++) EXPECT_EQ(got[size_t(i)].frame[20], i) << i;
}

TEST_F(PdhostTest, WaitSleepsUntilAFrameOrTheTimeout) {
  ASSERT_FALSE(access(0x60, 1, {0x08, 0x00}).carry);
  auto t0 = clock_type::now();
  EXPECT_EQ(pdhost_wait_frame(80), 0);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
  // A little under the 80 ms asked for, to leave room for rounding; the upper bound is loose for a
  // busy machine.
  EXPECT_GE(waited.count(), 75);
  EXPECT_LT(waited.count(), 500);

  // The delay lets the main thread get into its wait first, so the frame has to wake a sleeper.
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<uint8_t> f = ether_frame(0x08, 0x00, 60, 1);
    pdhost_input(f.data(), int(f.size()));
  });
  t0 = clock_type::now();
  // -1 waits without a limit, and the result is the number of frames signalled.
  EXPECT_EQ(pdhost_wait_frame(-1), 1);
  waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
  EXPECT_LT(waited.count(), 1000);
  late.join();
  EXPECT_EQ(pdhost_wait_frame(0), 0);   // that frame was already reported
}

// Wake-ups are coalesced and skipped while the driver's thread is awake, so none may be
// lost however a frame's arrival falls against the thread's falling asleep: frames come
// one at a time from another thread, each after the last was delivered, at gaps on both
// sides of the time the thread stays awake, while a third thread wakes the driver
// without cause (as every sent frame does). The test wire has nothing to poll, so a lost
// wake-up leaves a frame in the ring for good.
TEST_F(PdhostTest, NoFrameWaitsForALostWakeUp) {
  ASSERT_FALSE(access(0x60, 1, {0x08, 0x00}).carry);
  std::atomic<bool> done{false};
  std::thread noise([&] {
    while (!done.load()) {
      pdhost_wake();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  const int gaps_us[] = {0, 5, 20, 45, 50, 55, 80, 200, 2000};
  std::atomic<int> sent{0};
  std::thread feeder([&] {
    for (int i = 0; i < 360; i++) {
      while (second_calls().size() < size_t(i)) {
        if (done.load()) return;
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(gaps_us[i % 9]));
      std::vector<uint8_t> f = ether_frame(0x08, 0x00, 60, uint8_t(i));
      pdhost_input(f.data(), int(f.size()));
      sent++;
    }
  });
  int stuck = -1;
  for (int i = 1; i <= 360 && stuck < 0; i++) {
    auto end = clock_type::now() + std::chrono::seconds(1);
    while (second_calls().size() < size_t(i) && clock_type::now() < end)
      std::this_thread::yield();
    if (second_calls().size() < size_t(i)) stuck = i - 1;
  }
  done = true;
  feeder.join();
  noise.join();
  EXPECT_EQ(stuck, -1) << "frame " << stuck << " after a gap of " << gaps_us[(stuck < 0 ? 0 : stuck) % 9]
                       << " us, " << sent.load() << " sent";
}

#if HAVE_RX_IMAGE
// Lays the 16-bit form's image, sets its receiver up as that form does and registers it
// for IP frames; *pool is then the receive pool's linear address.
void boot_programs_receiver(uint32_t *pool) {
  loader_set_images(rx_segment_image, rx_segment_image_size, stub_startup_image,
                    stub_startup_image_size);
  ASSERT_EQ(loader_boot(true), 0);
  uint16_t seg = rm_first_segment();
  // pkt_upcall_setup(0, seg, 10, 1600) from a little far call on the CPU.
  const uint8_t call_setup[] = {0xB8, 0x40, 0x06, 0x50, 0xB8, 0x0A, 0x00, 0x50,
                                0xB8, uint8_t(seg), uint8_t(seg >> 8), 0x50,
                                0x31, 0xC0, 0x50, 0x9A, 0x00, 0x3F, uint8_t(seg), uint8_t(seg >> 8),
                                0x83, 0xC4, 0x08, 0xCB};
  dosmemput(call_setup, sizeof call_setup, rm_linear(0x2000, 0));
  cpu_regs r{};
  ASSERT_EQ(cpu_far_call(0x2000, 0, &r), 0) << cpu_last_fault();

  dosmemput("\x08\x00", 2, scratch);
  reply ip = drv(0x60, 0x0201, 0xFFFF, 2, 0, 0x4000, 0, seg, 0x3E9C);
  ASSERT_FALSE(ip.carry);
  *pool = rm_linear(seg, 0);
}

// The program's own receiver, as the 16-bit form sets it up: frames land in the pool;
// when all ten buffers are taken the ring keeps the rest until one is freed.
TEST_F(PdhostTest, ProgramsReceiverFillsThePoolAndTheRingWaitsForIt) {
  uint32_t pool = 0;
  ASSERT_NO_FATAL_FAILURE(boot_programs_receiver(&pool));
  for (int i = 0; i < 12; i++) {
    std::vector<uint8_t> f = ether_frame(0x08, 0x00, 200, uint8_t(0x10 + i));
    pdhost_input(f.data(), int(f.size()));
  }
  auto flags_set = [&] {
    int n = 0;
    for (int i = 0; i < 10; i++) n += dosmem_peekb(pool + uint32_t(i) * 1602) == 1;
    return n;
  };
  auto end = clock_type::now() + std::chrono::seconds(2);
  while (flags_set() < 10 && clock_type::now() < end) pdhost_wait_frame(20);
  ASSERT_EQ(flags_set(), 10);
  for (int i = 0; i < 10; i++) EXPECT_EQ(dosmem_peekb(pool + uint32_t(i) * 1602 + 2 + 20), 0x10 + i);
  while (stats().refused == 0 && clock_type::now() < end) pdhost_wait_frame(5);
  EXPECT_GT(stats().refused, 0u);

  // Free buffer 4: the oldest waiting frame (the eleventh) takes it.
  dosmem_pokeb(pool + 4 * 1602, 0);
  end = clock_type::now() + std::chrono::seconds(2);
  while (dosmem_peekb(pool + 4 * 1602) != 1 && clock_type::now() < end) pdhost_wait_frame(20);
  EXPECT_EQ(dosmem_peekb(pool + 4 * 1602), 1);
  EXPECT_EQ(dosmem_peekb(pool + 4 * 1602 + 2 + 20), 0x1A);
  EXPECT_EQ(stats().dropped_full + stats().dropped_stale, 0u);
}

// The receiver refuses a frame over its 1600 bytes with room in the pool: the driver drops
// it there, and the frame behind it takes the first buffer without waiting.
TEST_F(PdhostTest, ProgramsReceiverRefusesAnOverlongFrameAndTheNextOneLands) {
  uint32_t pool = 0;
  ASSERT_NO_FATAL_FAILURE(boot_programs_receiver(&pool));
  std::vector<uint8_t> too_long = ether_frame(0x08, 0x00, 1601, 0x11);
  std::vector<uint8_t> next = ether_frame(0x08, 0x00, 1600, 0x22);
  pdhost_input(too_long.data(), int(too_long.size()));
  pdhost_input(next.data(), int(next.size()));
  auto end = clock_type::now() + std::chrono::seconds(1);
  while (dosmem_peekb(pool) != 1 && clock_type::now() < end) pdhost_wait_frame(20);
  ASSERT_EQ(dosmem_peekb(pool), 1);
  EXPECT_EQ(dosmem_peekb(pool + 2 + 1599), 0x22);
  EXPECT_EQ(dosmem_peekb(pool + 1602), 0);   // nothing else came
  pdhost_stats st = stats();
  EXPECT_EQ(st.delivered, 1u);
  EXPECT_EQ(st.dropped_long, 1u);
  EXPECT_EQ(st.dropped_stale, 0u);
}
#endif

// --- over libslirp, outbound bound to loopback ------------------------------------

struct NetTest : ::testing::Test {
  // Same preparation as PdhostTest, but the wire comes from the environment, so frames are
  // answered by the libslirp stack and not fed in by the test.
  void SetUp() override {
    pdhost_uninstall();
    dosmem_reset();
    {
      std::lock_guard<std::mutex> lock(rcv.mu);
      rcv.calls.clear();
      rcv.refuse = 0;
      rcv.refuse_all = false;
      rcv.next_off = 0;
    }
    const uint8_t code[] = {0xCD, rcv_trap, 0xCB};
    dosmemput(code, sizeof code, rm_linear(rcv_seg, 0));
    cpu_set_trap(rcv_trap, receiver_trap, nullptr);
    setenv("PKTDRV", "slirp:local", 1);
    // A vector left in the environment would move the driver away from 60h, which these tests
    // call.
    unsetenv("PKTDRV_INT");
    ASSERT_EQ(pdhost_install_from_env(), 0);
    pdhost_wait_frame(0);
  }
  void TearDown() override {
    pdhost_uninstall();
    cpu_set_trap(rcv_trap, nullptr, nullptr);
  }
};

TEST_F(NetTest, ArpForTheGatewayIsAnswered) {
  reply info = drv(0x60, 0x01FF);
  ASSERT_FALSE(info.carry);
  ASSERT_EQ((info.regs.ecx >> 8) & 0xFF, 1u);
  reply arp = access(0x60, 1, {0x08, 0x06});
  ASSERT_FALSE(arp.carry);
  reply addr = drv(0x60, 0x0600, uint16_t(arp.regs.eax), 6, 0, 0, 0, 0x4000, 0x100);
  ASSERT_FALSE(addr.carry);
  uint8_t mac[6];
  dosmemget(scratch + 0x100, 6, mac);

  // Who has 10.0.2.2? Tell 10.0.2.15.
  std::vector<uint8_t> req = ether_frame(0x08, 0x06, 42, 0);
  memcpy(&req[6], mac, 6);
  // ARP header: Ethernet, IPv4, address sizes 6 and 4, operation 1 for a request. The sender's
  // addresses follow at 22 and 28. The target's hardware address at 32 stays zero, being what is
  // asked for, and its IP goes to 38.
  const uint8_t head[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  memcpy(&req[14], head, sizeof head);
  memcpy(&req[22], mac, 6);
  const uint8_t spa[] = {10, 0, 2, 15}, tpa[] = {10, 0, 2, 2};
  memcpy(&req[28], spa, 4);
  memcpy(&req[38], tpa, 4);
  std::vector<uint8_t> padded = req;
  // 60 bytes is the shortest Ethernet frame without its checksum; the ARP packet ends at 42.
  padded.resize(60, 0);
  dosmemput(padded.data(), padded.size(), scratch + 0x200);
  reply sent = drv(0x60, 0x0400, 0, 60, 0, 0x4000, 0x200);
  ASSERT_FALSE(sent.carry);

  ASSERT_TRUE(wait_for_frames(1, 3000));
  upcall u = second_calls()[0];
  ASSERT_GE(u.frame.size(), 60u);
  EXPECT_EQ(u.bx, uint16_t(arp.regs.eax));
  EXPECT_EQ(memcmp(&u.frame[0], mac, 6), 0);     // to us
  EXPECT_EQ(u.frame[12], 0x08);
  EXPECT_EQ(u.frame[13], 0x06);
  // Low byte of the operation field at 20, where the request had 1.
  EXPECT_EQ(u.frame[21], 2);                      // reply
  EXPECT_EQ(memcmp(&u.frame[28], tpa, 4), 0);     // 10.0.2.2 is at ...
  EXPECT_EQ(memcmp(&u.frame[38], spa, 4), 0);     // ... says it to 10.0.2.15
}

// A burst of sent datagrams, longer than the frames the wire keeps for slirp, reaches
// the host whole and in order, up to the one sent right before the driver goes away.
TEST_F(NetTest, SentBurstArrivesWholeAndInOrder) {
  int r = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(r, 0);
  int size = 1 << 20;
  setsockopt(r, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  ASSERT_EQ(bind(r, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(r, reinterpret_cast<sockaddr *>(&at), &len), 0);

  constexpr int count = 300;
  for (int i = 0; i < count; i++) {
    // 10.0.2.15 -> 10.0.2.2 (the host's loopback), UDP without a checksum, the
    // datagram's number as its data.
    uint8_t f[60] = {0x52, 0x55, 10, 0, 2, 2, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x00,
                     0x45, 0, 0, 32, uint8_t(i >> 8), uint8_t(i), 0, 0, 64, 17, 0, 0,
                     10, 0, 2, 15, 10, 0, 2, 2, 0x30, 0x39};
    memcpy(&f[36], &at.sin_port, 2);
    f[39] = 12;
    uint32_t sum = 0;
    for (int k = 14; k < 34; k += 2) sum += uint32_t(f[k] << 8 | f[k + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    f[24] = uint8_t(~sum >> 8);
    f[25] = uint8_t(~sum);
    memcpy(&f[42], &i, sizeof i);
    dosmemput(f, sizeof f, scratch);
    ASSERT_FALSE(drv(0x60, 0x0400, 0, sizeof f, 0, 0x4000, 0).carry) << "datagram " << i;
  }
  pdhost_uninstall();

  timeval tv{2, 0};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int next = 0;
  for (; next < count; next++) {
    int got = -1;
    if (recv(r, &got, sizeof got, 0) != int(sizeof got)) break;
    ASSERT_EQ(got, next);
  }
  close(r);
  EXPECT_EQ(next, count);
}

// A TUN device in a network namespace of the test's own: datagrams the kernel routes
// to it reach the receiver as raw IP, and send_pkt's datagrams reach the kernel.
TEST(NetTunTest, TunWireCarriesRawIpBothWays) {
  // Done before the fork, since a child process inherits only the thread that called fork and a
  // running driver thread would be missing there.
  pdhost_uninstall();
  // Output still buffered at the fork would be written twice, once by each process.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit leaves without running the test framework's clean-up in the child, but it does not
    // flush stdio either, so that is done by hand. The code tells the parent which step failed.
    auto fail = [](int code) {
      fflush(nullptr);
      _exit(code);
    };
    if (unshare(CLONE_NEWNET) != 0) fail(77);   // no namespaces here: skipped
    dosmem_reset();
    const uint8_t code[] = {0xCD, rcv_trap, 0xCB};
    dosmemput(code, sizeof code, rm_linear(rcv_seg, 0));
    cpu_set_trap(rcv_trap, receiver_trap, nullptr);
    setenv("PKTDRV", "tun:zt0", 1);
    if (pdhost_install_from_env() != 0) fail(77);
    if (system("ip link set lo up && ip addr add 10.9.0.1/24 dev zt0 && ip link set zt0 up") != 0)
      fail(2);
    reply all = access(0x60, 6, {});
    if (all.carry) fail(3);

    // The kernel's datagram to 10.9.0.2 goes out through zt0, to us.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
    if (sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != 4) fail(4);
    auto end = clock_type::now() + std::chrono::seconds(3);
    bool seen = false;
    while (!seen && clock_type::now() < end) {
      pdhost_wait_frame(50);
      // Searches the whole log, as the kernel may send datagrams of its own through the device.
      // Ours has 32 bytes: 20 of IP header, 8 of UDP header and 4 of data, with protocol 17 at
      // byte 9 and the data at 28.
      for (auto &u : second_calls())
        if (u.frame.size() == 32 && u.frame[0] == 0x45 && u.frame[9] == 17 &&
            memcmp(&u.frame[28], "ping", 4) == 0)
          seen = true;
    }
    if (!seen) fail(5);

    // Our datagram 10.9.0.2 -> 10.9.0.1:5555 reaches a socket there.
    int r = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5555);
    inet_pton(AF_INET, "10.9.0.1", &at.sin_addr);
    // Bound before the datagram is sent; with no socket on the port the kernel would discard it.
    if (bind(r, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) fail(6);
    // IPv4 and UDP headers by hand: ports 0x3039 (12345) to 0x15B3 (5555), UDP length 12. A UDP
    // checksum of 0 means "not computed", which IPv4 allows; the IP header checksum at 10 is
    // filled in below.
    uint8_t d[32] = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 17, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1,
                     0x30, 0x39, 0x15, 0xB3, 0, 12, 0, 0, 'p', 'o', 'n', 'g'};
    uint32_t sum = 0;
    // Adds the header as ten big-endian words while its checksum field is still 0. Here the sum is
    // 0x9947, and its complement 0x66B8 goes in as 0x66, 0xB8.
    for (int i = 0; i < 20; i += 2) sum += uint32_t(d[i] << 8 | d[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    d[10] = uint8_t(~sum >> 8);
    d[11] = uint8_t(~sum);
    dosmemput(d, sizeof d, scratch);
    if (drv(0x60, 0x0400, 0, sizeof d, 0, 0x4000, 0).carry) fail(7);
    // Without a time limit a lost datagram would leave the child, and the parent in waitpid,
    // hanging.
    timeval tv{2, 0};
    setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char got[8] = {};
    if (recv(r, got, sizeof got, 0) != 4 || memcmp(got, "pong", 4) != 0) fail(8);
    pdhost_uninstall();
    fail(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to judge, so it fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or TUN device here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
}

}  // namespace
