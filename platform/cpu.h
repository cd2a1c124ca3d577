// cpu.h (platform): a real-mode x86 CPU (libx86emu) that runs 16-bit code in
// conventional memory. One emulator per thread; memory goes through the atomic
// byte accesses of dosmem.h; I/O ports are never touched: an IN or OUT is a fault.
//
// A call ends when the code returns far (or jumps) to the sentinel 0050:0000, which
// holds a HLT. Faults (CPU exceptions, port I/O, HLT anywhere else, INT through an
// empty vector, an unregistered host trap) and the runaway guard end it with -1.
#pragma once
#include <cstdint>

struct cpu_regs {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
  uint16_t ds, es, fs, gs;
  uint16_t flags;       // in: flags at the call; out: flags at the return
  uint16_t ss, sp;      // 0:0 asks for this thread's own real-mode stack
  uint16_t cs, ip;      // out only: where the code was (for a trap: behind the INT)
};

constexpr uint16_t cpu_flag_cf = 0x0001;
constexpr uint16_t cpu_flag_zf = 0x0040;
constexpr uint16_t cpu_flag_if = 0x0200;

// Host trap numbers in use (cpu_set_trap); the rest of 0xE0..0xEF is free.
constexpr uint8_t cpu_trap_pktdrv = 0xE0;   // the packet driver stand-in's handler
constexpr uint8_t cpu_trap_loader = 0xE1;   // the loader stand-in's entry point

// Far call to seg:off with the registers; returns when the code returns far to us.
// 0 on a normal return, -1 on a fault or when the runaway guard stops it. The
// registers come back as the code left them, also after a fault.
int cpu_far_call(uint16_t seg, uint16_t off, cpu_regs *regs);
// As if INT n were executed in real mode: pushes the flags and calls far through the
// vector at 0:n*4 with IF and TF cleared; the handler returns with IRET or RETF 2.
// -1 also when the vector is 0:0.
int cpu_interrupt(uint8_t n, cpu_regs *regs);
// Enters seg:off without a return address: code that never returns (a start-up
// that jumps on) ends by jumping to the sentinel 0050:0000.
int cpu_jump(uint16_t seg, uint16_t off, cpu_regs *regs);

// Host traps: INT n, n in 0xE0..0xEF, executed by emulated code calls fn with the
// registers at that point (which fn may change) and then goes on after the INT.
// fn null removes the trap. fn runs on the thread that runs the code. A trap may make
// further calls on its thread (they nest on the current real-mode stack).
using cpu_trap_fn = void (*)(cpu_regs *regs, void *context);
void cpu_set_trap(uint8_t n, cpu_trap_fn fn, void *context);

// Instructions executed by the last call on this thread (tests, benchmarks).
uint64_t cpu_last_instructions();
// What stopped the last failed call on this thread ("" after a good one).
const char *cpu_last_fault();
// The runaway guard: most instructions one call may run (default 1,000,000).
void cpu_set_instruction_limit(uint64_t limit);
