// pktdrv_form.h: the seam between the packet-driver interface's shared logic
// (pktdrv.cpp) and the form that reaches the driver and the pool: pktdrv_pm.cpp for
// ZOLMAR (DPMI and the run time's conventional-memory calls, with a protected-mode
// mirror of the pool) and pktdrv_rm.cpp for ZOLMARR (the software interrupt itself,
// the pool addressed in place in the first segment). Internal to pktdrv/.
#pragma once
#include <cstdint>

// The registers of one driver call, in and out.
struct pd_call {
  uint16_t ax, bx, cx, dx, si, di, ds, es;
};

// Conventional-memory objects a driver call points at.
enum pd_object {
  pd_ip_type,    // 08 00
  pd_arp_type,   // 08 06
  pd_hwaddr,     // 6 bytes the driver fills on get_address
  pd_receiver,   // pkt_upcall
};

// Form hooks, one definition per form.
void pdf_open_prepare();                 // first step of opening (ZOLMARR: pkt_upcall_setup)
bool pdf_has_signature(int n);           // vector n's handler has "PKT DRVR" at entry + 3
void pdf_far(pd_object what, uint16_t *segment, uint16_t *offset);
void pdf_store_type(pd_object what);     // writes the type word where pd_ip/arp_type points
void pdf_fetch_hwaddr();                 // the driver's answer into pkt_hwaddr
int pdf_int(pd_call *regs);              // INT pkt_int; 0 carry clear, 1 carry set
uint16_t pdf_selector();                 // reaches conventional memory
uint32_t pdf_pool();                     // linear address of buffer 0's flag byte
// The frame of buffer i to weigh in this poll, or null: ZOLMAR copies a filled buffer
// into its mirror slot first; ZOLMARR offers flag-1 buffers in place.
uint8_t *pdf_take(int i);
uintptr_t pdf_frame_base();              // frame pointer of buffer 0 as pkt_poll hands it out

// Shared by both forms' pkt_open_driver: 0 when open, -1 after its message.
int pd_open();
// Shared by both forms' pkt_send: up to five send_pkt calls; 0 accepted, 1 refused.
int pd_send_attempts(uint16_t segment, uint16_t offset, uint16_t length);
