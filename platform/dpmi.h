// dpmi.h (platform): the DPMI services that the packet-driver interface uses, and
// the real-mode form's software-interrupt call.
#pragma once
#include <cstdint>

// The DPMI real-mode call structure, in its standard layout (0x32 bytes, packed).
struct __attribute__((packed)) dpmi_regs {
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
// supply a stack (this thread's own). The flags word is what INT pushes; it comes
// back as the handler returned (IRET or RETF 2). Returns 0, -1 when the call could not
// be made (empty vector, a fault in the handler, the runaway guard).
int dpmi_simulate_real_mode_interrupt(int n, dpmi_regs *regs);

// The real-mode form's call: INT n with a register pack (carry in flags bit 0).
struct rm_regs {
  uint16_t ax, bx, cx, dx, si, di, cflag, flags;
};
struct rm_sregs {
  uint16_t es, cs, ss, ds;
};
// Runs the handler on this thread's real-mode stack with interrupts enabled; out gets
// the registers and flags it returned (cflag = carry), segs its DS and ES. A handler
// that faults or never returns comes back with carry set. Returns out->ax. in and
// out may be the same pack.
int rm_int86x(int n, rm_regs *in, rm_regs *out, rm_sregs *segs);
// The run time's get-vector call: vector n as segment:offset.
uint32_t rm_getvect(int n);
