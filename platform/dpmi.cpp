// dpmi.cpp: the DPMI services and the real-mode form's interrupt call, on the CPU.
//
// The vector table is the real one at 0:0, so a driver installed there is reached
// the same way a DPMI host reaches it: flags pushed, far call through the vector.
#include "platform/dpmi.h"

#include "platform/cpu.h"
#include "platform/dosmem.h"

int dpmi_get_real_mode_interrupt_vector(int n, dpmi_raddr *address) {
  address->offset16 = dosmem_peekw(uint32_t(n & 0xFF) * 4);
  address->segment = dosmem_peekw(uint32_t(n & 0xFF) * 4 + 2);
  return 0;
}

int dpmi_simulate_real_mode_interrupt(int n, dpmi_regs *regs) {
  if (n < 0 || n > 0xFF) return -1;
  cpu_regs r{};
  r.eax = regs->eax;
  r.ebx = regs->ebx;
  r.ecx = regs->ecx;
  r.edx = regs->edx;
  r.esi = regs->esi;
  r.edi = regs->edi;
  r.ebp = regs->ebp;
  r.ds = regs->ds;
  r.es = regs->es;
  r.fs = regs->fs;
  r.gs = regs->gs;
  r.flags = regs->flags;
  r.ss = regs->ss;
  r.sp = regs->sp;
  if (cpu_interrupt(uint8_t(n), &r) != 0) return -1;
  regs->eax = r.eax;
  regs->ebx = r.ebx;
  regs->ecx = r.ecx;
  regs->edx = r.edx;
  regs->esi = r.esi;
  regs->edi = r.edi;
  regs->ebp = r.ebp;
  regs->ds = r.ds;
  regs->es = r.es;
  regs->fs = r.fs;
  regs->gs = r.gs;
  regs->flags = r.flags;
  // The host's own stack is not the caller's business: SS:SP come back as given.
  return 0;
}

int rm_int86x(int n, rm_regs *in, rm_regs *out, rm_sregs *segs) {
  cpu_regs r{};
  r.eax = in->ax;
  r.ebx = in->bx;
  r.ecx = in->cx;
  r.edx = in->dx;
  r.esi = in->si;
  r.edi = in->di;
  r.ds = segs->ds;
  r.es = segs->es;
  r.flags = cpu_flag_if;
  int result = cpu_interrupt(uint8_t(n), &r);
  out->ax = uint16_t(r.eax);
  out->bx = uint16_t(r.ebx);
  out->cx = uint16_t(r.ecx);
  out->dx = uint16_t(r.edx);
  out->si = uint16_t(r.esi);
  out->di = uint16_t(r.edi);
  out->flags = r.flags;
  out->cflag = r.flags & cpu_flag_cf;
  segs->ds = r.ds;
  segs->es = r.es;
  if (result != 0) {
    // The call never came back: report it as a failed call, not as a success.
    out->cflag = 1;
    out->flags |= cpu_flag_cf;
  }
  return out->ax;
}

uint32_t rm_getvect(int n) {
  uint32_t v = uint32_t(n & 0xFF) * 4;
  return uint32_t(dosmem_peekw(v + 2)) << 16 | dosmem_peekw(v);
}
