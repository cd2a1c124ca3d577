// cpu.h (platform): a real-mode x86 CPU (libx86emu) that runs 16-bit code in
// conventional memory. One emulator per thread; memory goes through the atomic
// byte accesses of dosmem.h; I/O ports are never touched.
#pragma once
#include <cstdint>

struct cpu_regs {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
  uint16_t ds, es, fs, gs;
  uint16_t flags;       // in: flags at the call; out: flags at the return
  uint16_t ss, sp;      // 0:0 asks for this thread's own real-mode stack
};

// Far call to seg:off with the registers; returns when the code returns far to us.
// 0 on a normal return, -1 on a fault or when the runaway guard stops it.
int cpu_far_call(uint16_t seg, uint16_t off, cpu_regs *regs);
// As if INT n were executed in real mode: through the vector at 0:n*4.
int cpu_interrupt(uint8_t n, cpu_regs *regs);

// Host traps: INT n, n in 0xE0..0xEF, executed by emulated code calls fn with the
// registers at that point (which fn may change) and then goes on after the INT.
using cpu_trap_fn = void (*)(cpu_regs *regs, void *context);
void cpu_set_trap(uint8_t n, cpu_trap_fn fn, void *context);

// Instructions executed by the last call on this thread (tests, benchmarks).
uint64_t cpu_last_instructions();
