// dpmi.h (platform): the DPMI services that the packet-driver interface uses, and
// the real-mode form's software-interrupt call.
#pragma once
#include <cstdint>

// The DPMI real-mode call structure, in its standard layout.
struct dpmi_regs {
  uint32_t edi, esi, ebp, reserved, ebx, edx, ecx, eax;
  uint16_t flags, es, ds, fs, gs, ip, cs, sp, ss;
};
static_assert(sizeof(dpmi_regs) == 0x32);

struct dpmi_raddr {
  uint16_t offset16;
  uint16_t segment;
};

// 0x0200: the real-mode interrupt vector n. Returns 0.
int dpmi_get_real_mode_interrupt_vector(int n, dpmi_raddr *address);
// 0x0300: simulates INT n in real mode with the registers; SS:SP 0:0 lets the host
// supply a stack. Returns 0, -1 when the call could not be made.
int dpmi_simulate_real_mode_interrupt(int n, dpmi_regs *regs);

// The real-mode form's call: INT n with a register pack (carry in flags bit 0).
struct rm_regs {
  uint16_t ax, bx, cx, dx, si, di, cflag, flags;
};
struct rm_sregs {
  uint16_t es, cs, ss, ds;
};
int rm_int86x(int n, rm_regs *in, rm_regs *out, rm_sregs *segs);
// The run time's get-vector call: vector n as segment:offset.
uint32_t rm_getvect(int n);
