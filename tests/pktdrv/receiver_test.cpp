// receiver_test.cpp: the real 16-bit receiver and the loader stub's start-up code, run
// on the CPU against conventional memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pktdrv/pktdrv.h"
#include "pktdrv/receiver/image.h"
#include "platform/cpu.h"
#include "platform/dosmem.h"
#include "rx_machine.h"

namespace {

constexpr uint16_t L = test_load_segment;

uint16_t data_off(int i) { return uint16_t(i * rx_buf_size + 2); }

std::vector<uint8_t> snapshot(uint32_t linear, size_t n) {
  std::vector<uint8_t> v(n);
  dosmemget(linear, n, v.data());
  return v;
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override {
    dosmem_reset();
    rx_load(L);
    rx_setup(L, 0, L, rx_buf_count, rx_data_len);
  }
  void set_flags(const uint8_t (&flags)[rx_buf_count]) {
    for (int i = 0; i < rx_buf_count; i++) _farpokeb(dos_ds, rx_flag_at(L, i), flags[i]);
  }
};

TEST(ReceiverImage, LayoutIsWhereTheProtectedModeSideLooks) {
  ASSERT_GT(rx_segment_image_size, unsigned(rx_image_setup_offset));
  for (int i = 0; i < rx_pool_size; i++) ASSERT_EQ(rx_segment_image[i], 0) << "pool byte " << i;
  // The last buffer's data ends exactly where upcall_params begins.
  EXPECT_EQ(9 * rx_buf_size + 2 + rx_data_len, int(rx_params_offset));
  EXPECT_EQ(rx_segment_image[rx_upcall_offset], 0x9C);  // pushf: the entry, not padding
  EXPECT_EQ(rx_segment_image[rx_image_setup_offset], 0x55);  // push bp
}

TEST(ReceiverImage, UnsetReceiverRefusesEveryFrame) {
  dosmem_reset();
  rx_load(L);
  for (uint16_t length : {0, 60, 1600}) {
    cpu_regs r = rx_first_call(L, length);
    EXPECT_EQ(r.es, 0);
    EXPECT_EQ(uint16_t(r.edi), 0);
  }
}

TEST_F(Receiver, SetupWritesTheFourWordsAndKeepsTheCallersRegisters) {
  const uint16_t args[4] = {0x0123, 0x4567, 7, 1500};
  uint16_t sp = test_stack_top - 8;
  for (int i = 0; i < 4; i++) _farpokew(dos_ds, rm_linear(test_stack_segment, uint16_t(sp + 2 * i)), args[i]);
  cpu_regs r{};
  r.eax = 0x11111111;
  r.ebx = 0x22222222;
  r.ecx = 0x33333333;
  r.edx = 0x44444444;
  r.esi = 0x55555555;
  r.edi = 0x66666666;
  r.ebp = 0x77777777;
  r.ds = 0x1111;
  r.es = 0x2222;
  r.fs = 0x3333;
  r.gs = 0x4444;
  r.flags = 0x0202;
  r.ss = test_stack_segment;
  r.sp = sp;
  cpu_regs before = r;
  ASSERT_EQ(rx_call(L, rx_image_setup_offset, &r), 0);
  uint32_t p = rm_linear(L, rx_params_offset);
  EXPECT_EQ(_farpeekw(dos_ds, p + 0), 7);        // count
  EXPECT_EQ(_farpeekw(dos_ds, p + 2), 1500);     // data length
  EXPECT_EQ(_farpeekw(dos_ds, p + 4), 0x0123);   // pool offset
  EXPECT_EQ(_farpeekw(dos_ds, p + 6), 0x4567);   // pool segment
  EXPECT_EQ(r.esi, before.esi);
  EXPECT_EQ(r.edi, before.edi);
  EXPECT_EQ(r.ebp, before.ebp);
  EXPECT_EQ(r.eax, before.eax);
  EXPECT_EQ(r.ds, before.ds);
  EXPECT_EQ(r.es, before.es);
  EXPECT_EQ(r.ss, before.ss);
  EXPECT_EQ(r.sp, sp);  // the caller removes the arguments
}

TEST_F(Receiver, FrameLengthAgainstTheDataLength) {
  struct { uint16_t length; bool accepted; } cases[] = {
    {0, true}, {60, true}, {1600, true}, {1601, false}, {0x8000, false}, {0xFFFF, false},
  };
  for (auto c : cases) {
    cpu_regs r = rx_first_call(L, c.length);
    SCOPED_TRACE(c.length);
    EXPECT_EQ(r.es, c.accepted ? L : 0);
    EXPECT_EQ(uint16_t(r.edi), c.accepted ? data_off(0) : 0);
    EXPECT_EQ(uint16_t(r.ecx), c.length);
    EXPECT_EQ(_farpeekb(dos_ds, rx_flag_at(L, 0)), 0);  // the first call marks nothing
  }
}

TEST_F(Receiver, LowestFreeBufferWinsAndOnlyTheSecondCallMarksIt) {
  set_flags({1, 2, 1, 0, 2, 1, 1, 0, 2, 1});
  auto before = snapshot(rm_linear(L, 0), rx_params_offset + 8);
  cpu_regs r = rx_first_call(L, 1514);
  EXPECT_EQ(r.es, L);
  EXPECT_EQ(uint16_t(r.edi), data_off(3));
  EXPECT_EQ(snapshot(rm_linear(L, 0), rx_params_offset + 8), before);

  rx_second_call(L, r.es, uint16_t(r.edi));
  auto after = snapshot(rm_linear(L, 0), rx_params_offset + 8);
  before[3 * rx_buf_size] = 1;
  EXPECT_EQ(after, before);

  r = rx_first_call(L, 60);
  EXPECT_EQ(uint16_t(r.edi), data_off(7));
}

TEST_F(Receiver, AllBusyRefusesUntilOneIsFreed) {
  set_flags({1, 2, 2, 1, 1, 2, 1, 2, 1, 2});
  cpu_regs r = rx_first_call(L, 60);
  EXPECT_EQ(r.es, 0);
  EXPECT_EQ(uint16_t(r.edi), 0);
  _farpokeb(dos_ds, rx_flag_at(L, 5), 0);
  r = rx_first_call(L, 60);
  EXPECT_EQ(r.es, L);
  EXPECT_EQ(uint16_t(r.edi), data_off(5));
}

TEST_F(Receiver, SecondCallOnTheLastBufferSetsExactlyItsFlag) {
  set_flags({1, 1, 1, 1, 1, 1, 1, 1, 1, 0});
  cpu_regs r = rx_first_call(L, 1600);
  ASSERT_EQ(uint16_t(r.edi), data_off(9));
  // The driver fills all 1600 bytes; they end where upcall_params begins.
  std::vector<uint8_t> frame(rx_data_len, 0xEE);
  dosmemput(frame.data(), frame.size(), rm_linear(r.es, uint16_t(r.edi)));
  auto before = snapshot(rm_linear(L, 0), rx_segment_image_size);
  rx_second_call(L, r.es, uint16_t(r.edi));
  auto after = snapshot(rm_linear(L, 0), rx_segment_image_size);
  before[9 * rx_buf_size] = 1;
  EXPECT_EQ(after, before);
  EXPECT_EQ(_farpeekw(dos_ds, rm_linear(L, rx_params_offset)), rx_buf_count);
  EXPECT_EQ(_farpeekw(dos_ds, rm_linear(L, rx_params_offset + 2)), rx_data_len);
}

TEST_F(Receiver, SecondCallWithNullAddressChangesNothing) {
  set_flags({1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  dosmem_fill(0, 0x10000, 0);  // make sure nothing below the pool is pre-set either
  rx_load(L);
  rx_setup(L, 0, L, rx_buf_count, rx_data_len);
  auto pool = snapshot(rm_linear(L, 0), rx_segment_image_size);
  // DS:SI-2 with DS = 0 would land below our stack, at 0:FFFE.
  auto low = snapshot(0, rm_linear(test_stack_segment, 0));
  auto high = snapshot(0x8000, 0x8000);
  for (uint16_t ds : {uint16_t(0), L}) rx_second_call(L, ds, 0);
  EXPECT_EQ(snapshot(rm_linear(L, 0), rx_segment_image_size), pool);
  EXPECT_EQ(snapshot(0, rm_linear(test_stack_segment, 0)), low);
  EXPECT_EQ(snapshot(0x8000, 0x8000), high);
  EXPECT_EQ(_farpeekb(dos_ds, rm_linear(L, 0xFFFE)), 0);
}

// The driver's registers and flags come back as it left them, except ES and DI from
// the first call (and AL, which the receiver may use).
TEST_F(Receiver, RegistersAndFlagsComeBackAsTheyWentIn) {
  enum kind { accept, too_long, all_busy, mark, mark_null };
  const kind kinds[] = {accept, too_long, all_busy, mark, mark_null};
  const uint16_t flag_words[] = {0x0202, 0x0002, 0x0ED7, 0x0CD7, 0x0203, 0x0A83};
  for (kind k : kinds) {
    for (uint16_t flags : flag_words) {
      SCOPED_TRACE(::testing::Message() << "kind " << k << " flags " << std::hex << flags);
      set_flags({1, 1, 1, 1, 0, 1, 1, 1, 1, 1});
      if (k == all_busy) _farpokeb(dos_ds, rx_flag_at(L, 4), 2);
      bool first = k == accept || k == too_long || k == all_busy;
      cpu_regs r{};
      r.eax = first ? 0xA5A5FF00 : 0xA5A5FF01;
      r.ebx = 0x12345678;
      r.ecx = k == too_long ? 0xCAFE0641 : 0xCAFE05EA;
      r.edx = 0x9ABCDEF0;
      r.esi = k == mark ? 0xDEAD0000u | data_off(4) : k == mark_null ? 0xDEAD0000u : 0x0BADF00D;
      r.edi = 0x13579BDF;
      r.ebp = 0x2468ACE0;
      r.ds = k == mark || k == mark_null ? L : 0x5A5A;
      r.es = 0x6B6B;
      r.fs = 0x7C7C;
      r.gs = 0x8D8D;
      r.flags = flags;
      r.ss = test_stack_segment;
      r.sp = test_stack_top;
      cpu_regs in = r;
      ASSERT_EQ(rx_call(L, rx_upcall_offset, &r), 0);
      EXPECT_EQ(r.flags, flags);
      EXPECT_EQ(r.eax & 0xFFFFFF00, in.eax & 0xFFFFFF00);
      EXPECT_EQ(r.ebx, in.ebx);
      EXPECT_EQ(r.ecx, in.ecx);
      EXPECT_EQ(r.edx, in.edx);
      EXPECT_EQ(r.esi, in.esi);
      EXPECT_EQ(r.ebp, in.ebp);
      EXPECT_EQ(r.ds, in.ds);
      EXPECT_EQ(r.fs, in.fs);
      EXPECT_EQ(r.gs, in.gs);
      EXPECT_EQ(r.ss, in.ss);
      EXPECT_EQ(r.sp, in.sp);
      if (first) {
        EXPECT_EQ(r.edi >> 16, in.edi >> 16);
        EXPECT_EQ(uint16_t(r.edi), k == accept ? data_off(4) : 0);
        EXPECT_EQ(r.es, k == accept ? L : 0);
      } else {
        EXPECT_EQ(r.edi, in.edi);
        EXPECT_EQ(r.es, in.es);
      }
      EXPECT_EQ(_farpeekb(dos_ds, rx_flag_at(L, 4)), k == mark ? 1 : k == all_busy ? 2 : 0);
    }
  }
}

// Interrupt-time stack use: flags, CX and DS besides the far return address.
TEST_F(Receiver, UsesThreeWordsOfTheDriversStack) {
  struct { bool first; int words; } cases[] = {{true, 3}, {false, 1}};
  for (auto c : cases) {
    SCOPED_TRACE(c.first);
    uint32_t base = rm_linear(test_stack_segment, 0);
    dosmem_fill(base, test_stack_top, 0xA5);
    set_flags({1, 1, 0, 1, 1, 1, 1, 1, 1, 1});
    cpu_regs r{};
    r.eax = c.first ? 0 : 1;
    r.ecx = 0x0040;
    r.ds = c.first ? 0x5678 : L;
    r.esi = c.first ? 0 : data_off(2);
    r.flags = 0x0AD3;
    r.ss = test_stack_segment;
    r.sp = test_stack_top;
    ASSERT_EQ(cpu_far_call(L, rx_upcall_offset, &r), 0);
    uint32_t deepest = base + test_stack_top - 4 - 2 * c.words;  // below the far return address
    for (uint32_t a = base; a < deepest; a++) ASSERT_EQ(dosmem_host(a)[0], 0xA5) << "written at sp-" << base + test_stack_top - a;
    EXPECT_EQ(_farpeekw(dos_ds, base + test_stack_top - 6), 0x0AD3);  // the flags, pushed first
    if (c.first) {
      EXPECT_EQ(_farpeekw(dos_ds, base + test_stack_top - 8), 0x0040);   // CX
      EXPECT_EQ(_farpeekw(dos_ds, base + test_stack_top - 10), 0x5678);  // DS
    }
  }
}

// The loader stub's start-up code, entered as DOS enters a program: it sets the
// receiver up and far-jumps to the loader with DS, ES, SS:SP and the flags as DOS left
// them. A trap at the loader's entry stands in for the loader and returns to us.
struct loader_seen {
  int calls;
  cpu_regs regs;
};

void loader_trap(cpu_regs *regs, void *context) {
  auto *seen = static_cast<loader_seen *>(context);
  seen->calls++;
  seen->regs = *regs;
}

TEST(StubStartup, SetsTheReceiverUpAndEntersTheLoaderWithDosState) {
  dosmem_reset();
  const uint16_t psp = L - 0x10;
  rx_load(L);
  const uint16_t stub_seg = uint16_t(L + rx_stub_paragraph());
  dosmemput(stub_startup_image, stub_startup_image_size, rm_linear(stub_seg, 0));
  const uint16_t loader_seg = uint16_t(L + stub_loader_paragraph);
  const uint8_t loader[] = {0xCD, 0xE7, 0xCB};  // int 0xE7; retf
  dosmemput(loader, sizeof loader, rm_linear(loader_seg, stub_loader_entry));
  loader_seen seen{};
  cpu_set_trap(0xE7, loader_trap, &seen);

  ASSERT_LE(rm_linear(stub_seg, 0) + stub_startup_image_size, rm_linear(loader_seg, 0));
  ASSERT_GE(rm_linear(stub_seg, 0), rm_linear(L, 0) + rx_segment_image_size);
  cpu_regs r{};
  r.eax = 0x0000FF00;
  r.ebx = 0x1111;
  r.ds = r.es = psp;
  r.flags = 0x0246;
  r.ss = test_stack_segment;
  r.sp = test_stack_top;
  ASSERT_EQ(cpu_far_call(stub_seg, 0, &r), 0);
  cpu_set_trap(0xE7, nullptr, nullptr);

  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.regs.ds, psp);
  EXPECT_EQ(seen.regs.es, psp);
  EXPECT_EQ(seen.regs.ss, test_stack_segment);
  EXPECT_EQ(seen.regs.sp, test_stack_top - 4);  // only our far return address is left
  EXPECT_EQ(uint16_t(seen.regs.eax), 0xFF00);
  EXPECT_EQ(seen.regs.flags & 0x0CD5, 0x0246 & 0x0CD5);  // IF aside: the trap is an INT
  uint32_t p = rm_linear(L, rx_params_offset);
  EXPECT_EQ(_farpeekw(dos_ds, p + 0), rx_buf_count);
  EXPECT_EQ(_farpeekw(dos_ds, p + 2), rx_data_len);
  EXPECT_EQ(_farpeekw(dos_ds, p + 4), 0);
  EXPECT_EQ(_farpeekw(dos_ds, p + 6), L);

  // The receiver now lends out buffers of the pool at L:0.
  cpu_regs f = rx_first_call(L, 60);
  EXPECT_EQ(f.es, L);
  EXPECT_EQ(uint16_t(f.edi), 2);
}

}  // namespace
