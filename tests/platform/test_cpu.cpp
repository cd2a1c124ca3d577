// Conventional memory, the real-mode CPU and the DPMI calls on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/dosmem.h"
#include "platform/dpmi.h"

namespace {

constexpr uint16_t code_seg = 0x2000;   // free memory in the map

void put_code(uint16_t seg, uint16_t off, std::vector<uint8_t> bytes) {
  dosmemput(bytes.data(), bytes.size(), rm_linear(seg, off));
}

struct CpuTest : ::testing::Test {
  void SetUp() override {
    dosmem_reset();
    cpu_set_instruction_limit(1000000);
  }
  void TearDown() override {
    for (int n = 0xE2; n <= 0xEF; n++) cpu_set_trap(uint8_t(n), nullptr, nullptr);
  }
};

TEST_F(CpuTest, MemoryCallsAreLittleEndianAndCheckTheSelector) {
  _farpokew(dos_ds, 0x500, 0xBEEF);
  EXPECT_EQ(_farpeekb(dos_ds, 0x500), 0xEF);
  EXPECT_EQ(_farpeekb(dos_ds, 0x501), 0xBE);
  EXPECT_EQ(_farpeekw(dos_ds, 0x500), 0xBEEF);
  _farpokeb(dos_ds, 0xFFFFF, 0x5A);
  EXPECT_EQ(*dosmem_host(0xFFFFF), 0x5A);

  uint8_t out[1602], back[1602];
  for (unsigned i = 0; i < sizeof out; i++) out[i] = uint8_t(i * 7 + 1);
  dosmemput(out, sizeof out, 0x10000);
  dosmemget(0x10000, sizeof back, back);
  EXPECT_EQ(memcmp(out, back, sizeof out), 0);
  EXPECT_EQ(_farpeekb(dos_ds, 0x10000 + 1601), out[1601]);
  EXPECT_EQ(_farpeekb(dos_ds, 0x10000 + 1602), 0);   // nothing written past the end

  // The fault is named on the console (standard output) before the stop; a death test
  // sees only what reaches standard error, so there goes the console and nothing else.
  auto console_only = [] {
    int seen = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    dup2(seen, 1);
  };
  EXPECT_DEATH((console_only(), _farpeekb(0x0010, 0)), "dosmem: fault: selector 0x0010");
  EXPECT_DEATH((console_only(), _farpeekw(dos_ds, 0xFFFFF)), "offset 0xFFFFF length 2");
  EXPECT_DEATH((console_only(), dosmemput(out, 2, 0xFFFFF)), "offset 0xFFFFF length 2");
}

// The main line reads a flag written by another thread and then the data written
// before it: the data must be there once the flag is seen.
TEST_F(CpuTest, FlagHandOverBetweenThreadsSeesTheData) {
  constexpr uint32_t flag = 0x20000, data = 0x20002;
  for (int round = 0; round < 200; round++) {
    _farpokeb(dos_ds, flag, 0);
    std::thread writer([&] {
      uint8_t frame[64];
      memset(frame, round & 0xFF, sizeof frame);
      dosmemput(frame, sizeof frame, data);
      _farpokeb(dos_ds, flag, 1);
    });
    while (_farpeekb(dos_ds, flag) != 1) {
    }
    uint8_t seen[64];
    dosmemget(data, sizeof seen, seen);
    writer.join();
    for (uint8_t b : seen) ASSERT_EQ(b, round & 0xFF);
  }
}

TEST_F(CpuTest, FarCallRunsCodeAndKeepsWhatItDoesNotTouch) {
  struct {
    const char *name;
    std::vector<uint8_t> code;
    cpu_regs in;
    cpu_regs expect;   // compared field by field below, ss/sp/cs/ip excepted
  } cases[] = {
      {"retf changes nothing",
       {0xCB},
       {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x12345678, 0x9ABCDEF0, 0x0F0F0F0F,
        0x1111, 0x2222, 0x3333, 0x4444, 0x0ED7, 0, 0, 0, 0},
       {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x12345678, 0x9ABCDEF0, 0x0F0F0F0F,
        0x1111, 0x2222, 0x3333, 0x4444, 0x0ED7, 0, 0, 0, 0}},
      {"add sets registers and flags",   // mov ax,0FFFFh; add ax,bx; retf
       {0xB8, 0xFF, 0xFF, 0x01, 0xD8, 0xCB},
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0002, 0, 0, 0, 0},
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0057, 0, 0, 0, 0}},
      {"segment registers move",          // push ds; pop es; mov ax,cs; retf
       {0x1E, 0x07, 0x8C, 0xC8, 0xCB},
       {0, 0, 0, 0, 0, 0, 0, 0x1234, 0, 0, 0, 0x0002, 0, 0, 0, 0},
       {code_seg, 0, 0, 0, 0, 0, 0, 0x1234, 0x1234, 0, 0, 0x0002, 0, 0, 0, 0}},
      {"32-bit registers",                // inc eax; retf
       {0x66, 0x40, 0xCB},
       {0x0000FFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0002, 0, 0, 0, 0},
       {0x00010000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0016, 0, 0, 0, 0}},   // AF, PF
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    put_code(code_seg, 0x100, c.code);
    cpu_regs r = c.in;
    ASSERT_EQ(cpu_far_call(code_seg, 0x100, &r), 0) << cpu_last_fault();
    EXPECT_EQ(r.eax, c.expect.eax);
    EXPECT_EQ(r.ebx, c.expect.ebx);
    EXPECT_EQ(r.ecx, c.expect.ecx);
    EXPECT_EQ(r.edx, c.expect.edx);
    EXPECT_EQ(r.esi, c.expect.esi);
    EXPECT_EQ(r.edi, c.expect.edi);
    EXPECT_EQ(r.ebp, c.expect.ebp);
    EXPECT_EQ(r.ds, c.expect.ds);
    EXPECT_EQ(r.es, c.expect.es);
    EXPECT_EQ(r.fs, c.expect.fs);
    EXPECT_EQ(r.gs, c.expect.gs);
    EXPECT_EQ(r.flags & 0x0FD7, c.expect.flags & 0x0FD7);
    EXPECT_EQ(cpu_last_fault()[0], 0);
  }
}

TEST_F(CpuTest, StackIsTheCallersOrTheThreadsOwn) {
  put_code(code_seg, 0, {0x8C, 0xD0, 0x89, 0xE3, 0xCB});   // mov ax,ss; mov bx,sp; retf
  cpu_regs r{};
  r.ss = 0x3000;
  r.sp = 0x0200;
  ASSERT_EQ(cpu_far_call(code_seg, 0, &r), 0);
  EXPECT_EQ(r.eax & 0xFFFF, 0x3000u);
  EXPECT_EQ(r.ebx & 0xFFFF, 0x01FCu);   // the return address lies on it
  EXPECT_EQ(r.sp, 0x0200);              // and is popped again
  EXPECT_EQ(dosmem_peekw(0x301FC + 2), dosmem_sentinel_seg);

  r = {};
  ASSERT_EQ(cpu_far_call(code_seg, 0, &r), 0);
  uint32_t top = rm_linear(uint16_t(r.eax), uint16_t(r.ebx));
  EXPECT_GE(top, dosmem_stacks_base);
  EXPECT_LT(top, dosmem_stacks_base + dosmem_stack_count * dosmem_stack_size);
}

TEST_F(CpuTest, FaultsEndTheCall) {
  struct {
    const char *name;
    std::vector<uint8_t> code;
    const char *fault;
  } cases[] = {
      {"in from a fixed port", {0xE4, 0x60, 0xCB}, "port"},
      {"out to a fixed port", {0xE6, 0x80, 0xCB}, "port"},
      {"in through DX", {0xBA, 0xF8, 0x03, 0xEC, 0xCB}, "port"},
      {"outsb", {0xBA, 0xF8, 0x03, 0x6E, 0xCB}, "port"},
      {"divide by zero", {0x31, 0xC9, 0xF7, 0xF1, 0xCB}, "INT 00"},
      {"HLT outside the sentinel", {0xF4, 0xCB}, "HLT"},
      {"INT through an empty vector", {0xCD, 0x61, 0xCB}, "INT 61 through an empty vector"},
      {"host trap nobody registered", {0xCD, 0xE7, 0xCB}, "trap"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    put_code(code_seg, 0, c.code);
    cpu_regs r{};
    EXPECT_EQ(cpu_far_call(code_seg, 0, &r), -1);
    EXPECT_NE(strstr(cpu_last_fault(), c.fault), nullptr) << cpu_last_fault();
  }
  // A good call after the faults is clean again.
  put_code(code_seg, 0, {0xCB});
  cpu_regs r{};
  EXPECT_EQ(cpu_far_call(code_seg, 0, &r), 0);
  EXPECT_STREQ(cpu_last_fault(), "");
}

TEST_F(CpuTest, RunawayGuardCountsFromEachCall) {
  put_code(code_seg, 0, {0xEB, 0xFE});          // jmp $
  put_code(code_seg, 0x10, {0x90, 0x90, 0xCB}); // nop; nop; retf
  cpu_set_instruction_limit(5000);
  for (int round = 0; round < 3; round++) {
    cpu_regs r{};
    EXPECT_EQ(cpu_far_call(code_seg, 0, &r), -1);
    EXPECT_NE(strstr(cpu_last_fault(), "runaway"), nullptr);
    EXPECT_LE(cpu_last_instructions(), 5001u);
    EXPECT_GE(cpu_last_instructions(), 4999u);
    // The guard is per call: a short routine after it still runs.
    r = {};
    EXPECT_EQ(cpu_far_call(code_seg, 0x10, &r), 0) << cpu_last_fault();
    EXPECT_EQ(cpu_last_instructions(), 4u);   // two nops, retf, the sentinel's HLT
  }
}

struct trap_log {
  int calls = 0;
  cpu_regs seen{};
};

void trap_add(cpu_regs *r, void *context) {
  auto *log = static_cast<trap_log *>(context);
  log->calls++;
  log->seen = *r;
  r->ebx += 0x100;
  r->flags |= cpu_flag_cf;
}

TEST_F(CpuTest, HostTrapSeesAndChangesRegisters) {
  trap_log log;
  cpu_set_trap(0xE5, trap_add, &log);
  // mov bx,1; int 0E5h; inc bx; retf  (inc keeps the carry the trap set)
  put_code(code_seg, 0x40, {0xBB, 0x01, 0x00, 0xCD, 0xE5, 0x43, 0xCB});
  cpu_regs r{};
  r.ds = 0x4321;
  ASSERT_EQ(cpu_far_call(code_seg, 0x40, &r), 0) << cpu_last_fault();
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.seen.ebx, 1u);
  EXPECT_EQ(log.seen.ds, 0x4321);
  EXPECT_EQ(log.seen.cs, code_seg);
  EXPECT_EQ(log.seen.ip, 0x45);   // behind the INT
  EXPECT_EQ(r.ebx, 0x102u);
  EXPECT_TRUE(r.flags & cpu_flag_cf);
}

// A trap that itself calls real-mode code on its thread: the outer code carries on
// where it was, with its stack intact.
void trap_nested(cpu_regs *r, void *) {
  cpu_regs inner{};
  inner.eax = 5;
  if (cpu_far_call(code_seg, 0x80, &inner) == 0) r->ecx = inner.eax;
}

TEST_F(CpuTest, CallFromInsideATrapNests) {
  cpu_set_trap(0xE6, trap_nested, nullptr);
  put_code(code_seg, 0x80, {0x40, 0x40, 0xCB});   // inc ax; inc ax; retf
  // mov ax,1; push ax; int 0E6h; pop dx; add ax,cx; retf
  put_code(code_seg, 0x60, {0xB8, 0x01, 0x00, 0x50, 0xCD, 0xE6, 0x5A, 0x01, 0xC8, 0xCB});
  cpu_regs r{};
  ASSERT_EQ(cpu_far_call(code_seg, 0x60, &r), 0) << cpu_last_fault();
  EXPECT_EQ(r.ecx, 7u);
  EXPECT_EQ(r.eax, 8u);
  EXPECT_EQ(r.edx, 1u);   // the outer stack survived the inner call
}

TEST_F(CpuTest, InterruptGoesThroughTheVector) {
  // Vector 0x61 -> handler: stc; retf 2 (the driver's way to hand back carry).
  put_code(code_seg, 0x200, {0xF9, 0xCA, 0x02, 0x00});
  // Vector 0x62 -> handler: mov ax,sp... simply: inc ax; iret (flags restored).
  put_code(code_seg, 0x210, {0x40, 0xCF});
  // Vector 0x63 -> handler: pushf; pop bx; iret (sees IF cleared by INT).
  put_code(code_seg, 0x220, {0x9C, 0x5B, 0xCF});
  dosmem_pokew(0x61 * 4, 0x200);
  dosmem_pokew(0x61 * 4 + 2, code_seg);
  dosmem_pokew(0x62 * 4, 0x210);
  dosmem_pokew(0x62 * 4 + 2, code_seg);
  dosmem_pokew(0x63 * 4, 0x220);
  dosmem_pokew(0x63 * 4 + 2, code_seg);

  cpu_regs r{};
  r.flags = 0x0202;
  ASSERT_EQ(cpu_interrupt(0x61, &r), 0) << cpu_last_fault();
  EXPECT_TRUE(r.flags & cpu_flag_cf);

  r = {};
  r.flags = 0x0203;   // IRET gives the caller's flags back, carry included
  r.eax = 9;
  ASSERT_EQ(cpu_interrupt(0x62, &r), 0);
  EXPECT_EQ(r.eax, 10u);
  EXPECT_EQ(r.flags & 0x0FD7, 0x0203);

  r = {};
  r.flags = 0x0202;
  ASSERT_EQ(cpu_interrupt(0x63, &r), 0);
  EXPECT_EQ(r.ebx & cpu_flag_if, 0u);
  EXPECT_TRUE(r.flags & cpu_flag_if);

  r = {};
  EXPECT_EQ(cpu_interrupt(0x64, &r), -1);   // empty vector
}

TEST_F(CpuTest, EachThreadHasItsOwnEmulatorAndStack) {
  // mov ax,ss; mov cx,200; l: add bx,dx; loop l; retf
  put_code(code_seg, 0x300, {0x8C, 0xD0, 0xB9, 0xC8, 0x00, 0x01, 0xD3, 0xE2, 0xFC, 0xCB});
  std::atomic<int> bad{0};
  std::vector<uint16_t> stacks(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        cpu_regs r{};
        r.edx = uint32_t(t + 1);
        if (cpu_far_call(code_seg, 0x300, &r) != 0 || r.ebx != uint32_t(200 * (t + 1))) bad++;
        stacks[t] = uint16_t(r.eax);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  for (int a = 0; a < 4; a++)
    for (int b = a + 1; b < 4; b++) EXPECT_NE(stacks[a], stacks[b]);
}

TEST_F(CpuTest, TinyFarCallIsCheap) {
  put_code(code_seg, 0x400, {0x40, 0xCB});
  cpu_regs r{};
  cpu_far_call(code_seg, 0x400, &r);   // makes the emulator
  constexpr int n = 100000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    r = {};
    cpu_far_call(code_seg, 0x400, &r);
  }
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
  RecordProperty("far_call_us", std::to_string(us));
  printf("far call: %.3f us\n", us);
  EXPECT_LT(us, 5.0);   // about 0.3 us here; generous for sanitizer builds
}

// --- DPMI and the real-mode form's interrupt call --------------------------------

struct dpmi_seen {
  cpu_regs at_trap{};
  uint16_t stacked_flags = 0;
};

// A driver-like handler: reports carry from AX bit 0, swaps BX/CX.
void trap_driver(cpu_regs *r, void *context) {
  auto *seen = static_cast<dpmi_seen *>(context);
  seen->at_trap = *r;
  seen->stacked_flags = dosmem_peekw(rm_linear(r->ss, r->sp) + 4);
  uint32_t b = r->ebx;
  r->ebx = r->ecx;
  r->ecx = b;
  r->edx = 0x0A00;
  if (r->eax & 1)
    r->flags |= cpu_flag_cf;
  else
    r->flags &= ~cpu_flag_cf;
}

TEST_F(CpuTest, DpmiSimulateReachesTheHandlerThroughTheVector) {
  dpmi_seen seen;
  cpu_set_trap(0xE8, trap_driver, &seen);
  put_code(code_seg, 0x500, {0xCD, 0xE8, 0xCA, 0x02, 0x00});   // int 0E8h; retf 2
  dosmem_pokew(0x7E * 4, 0x500);
  dosmem_pokew(0x7E * 4 + 2, code_seg);

  dpmi_raddr v{};
  EXPECT_EQ(dpmi_get_real_mode_interrupt_vector(0x7E, &v), 0);
  EXPECT_EQ(v.segment, code_seg);
  EXPECT_EQ(v.offset16, 0x500);
  EXPECT_EQ(rm_getvect(0x7E), uint32_t(code_seg) << 16 | 0x500);

  for (uint32_t ax : {0x0401u, 0x0400u}) {
    SCOPED_TRACE(ax);
    dpmi_regs regs{};
    regs.eax = ax;
    regs.ebx = 0x1111;
    regs.ecx = 0x2222;
    regs.ds = 0x1234;
    regs.esi = 0x56;
    regs.flags = 0x0203;
    ASSERT_EQ(dpmi_simulate_real_mode_interrupt(0x7E, &regs), 0) << cpu_last_fault();
    EXPECT_EQ(seen.at_trap.ds, 0x1234);
    EXPECT_EQ(seen.at_trap.esi, 0x56u);
    EXPECT_EQ(seen.stacked_flags & 0x0203, 0x0203);   // what the caller passed
    EXPECT_EQ(regs.ebx, 0x2222u);
    EXPECT_EQ(regs.ecx, 0x1111u);
    EXPECT_EQ((regs.edx >> 8) & 0xFF, 0x0Au);
    EXPECT_EQ(regs.flags & 1, ax & 1);
    EXPECT_EQ(regs.ss, 0);
    EXPECT_EQ(regs.sp, 0);
  }

  dpmi_regs none{};
  EXPECT_EQ(dpmi_simulate_real_mode_interrupt(0x7F, &none), -1);   // empty vector

  rm_regs in{}, out{};
  rm_sregs segs{};
  in.ax = 0x0201;
  in.bx = 7;
  in.cx = 9;
  segs.ds = 0x2468;
  segs.es = 0x1357;
  EXPECT_EQ(rm_int86x(0x7E, &in, &out, &segs), 0x0201);
  EXPECT_EQ(out.cflag, 1);
  EXPECT_EQ(out.bx, 9);
  EXPECT_EQ(out.cx, 7);
  EXPECT_EQ(seen.at_trap.es, 0x1357);
  EXPECT_EQ(segs.ds, 0x2468);
  in.ax = 0x0200;
  rm_int86x(0x7E, &in, &in, &segs);   // in and out the same pack
  EXPECT_EQ(in.cflag, 0);
  EXPECT_EQ(in.bx, 9);

  // A handler that faults is a failed call, not a success.
  put_code(code_seg, 0x510, {0xE4, 0x60, 0xCA, 0x02, 0x00});
  dosmem_pokew(0x7D * 4, 0x510);
  dosmem_pokew(0x7D * 4 + 2, code_seg);
  in = {};
  rm_int86x(0x7D, &in, &out, &segs);
  EXPECT_EQ(out.cflag, 1);
}

}  // namespace
