// cpu.cpp: the real-mode CPU on libx86emu.
//
// Each thread gets its own emulator, made once and reused (creating one costs far more
// than a call). Memory is reached only through the memio handler below, which uses
// dosmem's atomic byte accesses, so the receiver run by the driver's thread and the
// main line see each other's flag bytes; port I/O never reaches the host.
#include "platform/cpu.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <x86emu.h>

#include "platform/dosmem.h"

namespace {

constexpr uint8_t trap_first = 0xE0;
constexpr unsigned trap_count = 16;
constexpr uint8_t op_hlt = 0xF4;

struct trap_slot {
  std::atomic<cpu_trap_fn> fn{nullptr};
  std::atomic<void *> context{nullptr};
};
trap_slot traps[trap_count];
std::atomic<uint64_t> instruction_limit{1000000};
std::atomic<unsigned> next_stack{0};

// Plain data without a destructor: the program's exit hooks still call the driver
// after the main thread's thread-local objects are gone. Other threads' emulators are
// freed by a thread-specific key when those threads end.
struct cpu_thread {
  x86emu_t *emu;
  unsigned stack_slot;
  int depth;                   // calls running on this thread (traps may nest them)
  uint64_t last_count;
  char fault[96];
};
thread_local cpu_thread self;
pthread_key_t emu_key;
pthread_once_t emu_key_once = PTHREAD_ONCE_INIT;

void free_emulator(void *emu) { x86emu_done(static_cast<x86emu_t *>(emu)); }
void make_emu_key() { pthread_key_create(&emu_key, free_emulator); }

void set_fault(x86emu_t *emu, const char *what) {
  if (!self.fault[0])
    snprintf(self.fault, sizeof self.fault, "%s at %04X:%04X", what, emu->x86.R_CS,
             unsigned(emu->x86.R_IP));
  x86emu_stop(emu);
}

unsigned memio(x86emu_t *emu, u32 addr, u32 *val, unsigned type) {
  unsigned op = type & ~0xFFu;
  if (op == X86EMU_MEMIO_I || op == X86EMU_MEMIO_O) {
    if (op == X86EMU_MEMIO_I) *val = 0xFFFFFFFF;
    set_fault(emu, "port I/O");
    return 0;
  }
  unsigned size = type & 0xFF;
  unsigned n = size == X86EMU_MEMIO_16 ? 2 : size == X86EMU_MEMIO_32 ? 4 : 1;
  // Every byte of every instruction comes through here: the megabyte is reached in
  // place, with the same atomic byte accesses (and wrap) as dosmem's calls.
  uint8_t *mem = dosmem_host(0);
  if (op == X86EMU_MEMIO_W) {
    for (unsigned i = 0; i < n; i++)
      __atomic_store_n(&mem[(addr + i) & (dosmem_size - 1)], uint8_t(*val >> (8 * i)), __ATOMIC_RELEASE);
  } else {
    u32 v = 0;
    for (unsigned i = 0; i < n; i++)
      v |= u32(__atomic_load_n(&mem[(addr + i) & (dosmem_size - 1)], __ATOMIC_ACQUIRE)) << (8 * i);
    *val = v;
  }
  return 0;
}

void regs_to_emu(x86emu_t *emu, const cpu_regs *r) {
  emu->x86.R_EAX = r->eax;
  emu->x86.R_EBX = r->ebx;
  emu->x86.R_ECX = r->ecx;
  emu->x86.R_EDX = r->edx;
  emu->x86.R_ESI = r->esi;
  emu->x86.R_EDI = r->edi;
  emu->x86.R_EBP = r->ebp;
  x86emu_set_seg_register(emu, emu->x86.R_DS_SEL, r->ds);
  x86emu_set_seg_register(emu, emu->x86.R_ES_SEL, r->es);
  x86emu_set_seg_register(emu, emu->x86.R_FS_SEL, r->fs);
  x86emu_set_seg_register(emu, emu->x86.R_GS_SEL, r->gs);
  emu->x86.R_FLG = r->flags | 0x0002;
}

void regs_from_emu(x86emu_t *emu, cpu_regs *r) {
  r->eax = emu->x86.R_EAX;
  r->ebx = emu->x86.R_EBX;
  r->ecx = emu->x86.R_ECX;
  r->edx = emu->x86.R_EDX;
  r->esi = emu->x86.R_ESI;
  r->edi = emu->x86.R_EDI;
  r->ebp = emu->x86.R_EBP;
  r->ds = emu->x86.R_DS;
  r->es = emu->x86.R_ES;
  r->fs = emu->x86.R_FS;
  r->gs = emu->x86.R_GS;
  r->flags = uint16_t(emu->x86.R_FLG);
  r->ss = emu->x86.R_SS;
  r->sp = emu->x86.R_SP;
  r->cs = emu->x86.R_CS;
  r->ip = emu->x86.R_IP;
}

int on_interrupt(x86emu_t *emu, u8 num, unsigned type) {
  if ((type & 0xFF) != INTR_TYPE_SOFT) {
    char what[32];
    snprintf(what, sizeof what, "exception %02X", num);
    set_fault(emu, what);
    return 1;
  }
  if (num >= trap_first && num < trap_first + trap_count) {
    trap_slot &slot = traps[num - trap_first];
    cpu_trap_fn fn = slot.fn.load(std::memory_order_acquire);
    if (!fn) {
      set_fault(emu, "unregistered host trap");
      return 1;
    }
    cpu_regs r;
    regs_from_emu(emu, &r);
    fn(&r, slot.context.load(std::memory_order_acquire));
    regs_to_emu(emu, &r);
    return 1;
  }
  if (dosmem_peekw(num * 4u) == 0 && dosmem_peekw(num * 4u + 2) == 0) {
    char what[40];
    snprintf(what, sizeof what, "INT %02X through an empty vector", num);
    set_fault(emu, what);
    return 1;
  }
  return 0;   // an ordinary INT: the emulator goes through the vector table
}

x86emu_t *emulator() {
  if (!self.emu) {
    self.emu = x86emu_new(0, 0);
    x86emu_set_memio_handler(self.emu, memio);
    x86emu_set_intr_handler(self.emu, on_interrupt);
    self.stack_slot = next_stack.fetch_add(1) % dosmem_stack_count;
    pthread_once(&emu_key_once, make_emu_key);
    pthread_setspecific(emu_key, self.emu);
  }
  return self.emu;
}

void push_word(x86emu_t *emu, uint16_t v) {
  emu->x86.R_SP = uint16_t(emu->x86.R_SP - 2);
  dosmem_pokew(rm_linear(emu->x86.R_SS, emu->x86.R_SP), v);
}

// One run from seg:off. push: the words to push first (flags, return CS, return IP).
int run(uint16_t seg, uint16_t off, cpu_regs *regs, const uint16_t *push, int npush) {
  x86emu_t *emu = emulator();
  dosmem_pokeb(rm_linear(dosmem_sentinel_seg, 0), op_hlt);

  // A call made from inside a trap keeps the outer call's state and stack.
  x86emu_regs_t outer;
  uint64_t outer_limit = emu->max_instr;
  bool nested = self.depth > 0;
  if (nested) outer = emu->x86;
  self.depth++;

  uint16_t ss = regs->ss, sp = regs->sp;
  if (ss == 0 && sp == 0) {
    if (nested) {
      ss = emu->x86.R_SS;
      sp = uint16_t(emu->x86.R_SP - 0x40);
    } else {
      uint32_t top = dosmem_stacks_base + (self.stack_slot + 1) * dosmem_stack_size;
      ss = uint16_t((top - 0x10000) >> 4);   // SP counts down from 0xFFF0
      sp = uint16_t(top - ss * 16u - 0x10);
    }
  }
  regs_to_emu(emu, regs);
  x86emu_set_seg_register(emu, emu->x86.R_SS_SEL, ss);
  emu->x86.R_ESP = sp;
  for (int i = 0; i < npush; i++) push_word(emu, push[i]);
  x86emu_set_seg_register(emu, emu->x86.R_CS_SEL, seg);
  emu->x86.R_EIP = off;
  emu->x86.mode = 0;
  // Inside a trap the outer INT is still pending in the emulator; the inner run must
  // not see it (restored with the outer state below).
  emu->x86.intr_type = 0;

  self.fault[0] = 0;
  uint64_t start = emu->x86.R_TSC;
  // max_instr counts from the emulator's birth, not from this run.
  emu->max_instr = start + instruction_limit.load(std::memory_order_relaxed);
  unsigned stop = x86emu_run(emu, X86EMU_RUN_MAX_INSTR);
  self.last_count = emu->x86.R_TSC - start;

  if (!self.fault[0]) {
    if (stop & X86EMU_RUN_MAX_INSTR)
      set_fault(emu, "runaway guard");
    else if (emu->x86.R_CS != dosmem_sentinel_seg || emu->x86.R_IP != 1)
      set_fault(emu, "HLT");
  }
  regs_from_emu(emu, regs);
  int result = self.fault[0] ? -1 : 0;
  self.depth--;
  if (nested) {
    char fault[sizeof self.fault];
    memcpy(fault, self.fault, sizeof fault);
    emu->x86 = outer;
    emu->max_instr = outer_limit;
    memcpy(self.fault, fault, sizeof fault);
  }
  return result;
}

}  // namespace

int cpu_far_call(uint16_t seg, uint16_t off, cpu_regs *regs) {
  const uint16_t ret[] = {dosmem_sentinel_seg, 0};
  return run(seg, off, regs, ret, 2);
}

int cpu_interrupt(uint8_t n, cpu_regs *regs) {
  uint16_t off = dosmem_peekw(n * 4u), seg = dosmem_peekw(n * 4u + 2);
  if (seg == 0 && off == 0) {
    snprintf(self.fault, sizeof self.fault, "INT %02X through an empty vector", n);
    return -1;
  }
  const uint16_t frame[] = {uint16_t(regs->flags | 0x0002), dosmem_sentinel_seg, 0};
  regs->flags = uint16_t(regs->flags & ~(cpu_flag_if | 0x0100));
  return run(seg, off, regs, frame, 3);
}

int cpu_jump(uint16_t seg, uint16_t off, cpu_regs *regs) { return run(seg, off, regs, nullptr, 0); }

void cpu_set_trap(uint8_t n, cpu_trap_fn fn, void *context) {
  if (n < trap_first || n >= trap_first + trap_count) return;
  traps[n - trap_first].context.store(context, std::memory_order_release);
  traps[n - trap_first].fn.store(fn, std::memory_order_release);
}

uint64_t cpu_last_instructions() { return self.last_count; }
const char *cpu_last_fault() { return self.fault; }
void cpu_set_instruction_limit(uint64_t limit) { instruction_limit.store(limit); }
