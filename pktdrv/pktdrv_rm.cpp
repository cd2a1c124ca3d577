// pktdrv_rm.cpp: ZOLMARR's form of the packet-driver interface. The program's first
// segment is the receiver segment, so the pool is addressed in place there; the
// driver is called by its software interrupt with a register pack. What the driver is
// pointed at besides the receiver (the type words, the hardware address) lies in the
// program's data area D, which this build keeps in conventional memory past the end of
// the program's block (dosmem.h's map), so the driver reaches it by segment:offset:
//   D:0x000  IP type 08 00          D:0x010..0x0FF  stack for the pkt_upcall_setup call
//   D:0x002  ARP type 08 06         D:0x100..       copy of a frame that is not already
//   D:0x004  hardware address (6)                   in conventional memory
#include "support/form.h"
#if ZOLMARR

#include <cstring>

#include "pktdrv/pktdrv.h"
#include "pktdrv/pktdrv_form.h"
#include "pktdrv/receiver/image.h"
#include "platform/cpu.h"
#include "platform/dosmem.h"
#include "platform/dpmi.h"
#include "platform/go32.h"

namespace {

constexpr uint16_t rm_setup_args = 0x00F8;   // four words, the stack grows down from here
constexpr uint16_t rm_frame_copy = 0x0100;
constexpr uint32_t rm_frame_copy_max = 0x10000 - rm_frame_copy;
constexpr int rm_signature_span = 11;

const uint16_t rm_object_offset[] = {
  0x000,  // pd_ip_type
  0x002,  // pd_arp_type
  0x004,  // pd_hwaddr
};

uint16_t rm_data_segment() { return uint16_t(dosmem_program_end >> 4); }
uint32_t rm_data(uint16_t offset) { return rm_linear(rm_data_segment(), offset); }

// pkt_upcall_setup(0, first segment, 10, 1600), called as the 16-bit code it is.
void rm_upcall_setup() {
  const uint16_t args[4] = {0, rm_first_segment(), rx_buf_count, rx_data_len};
  for (int i = 0; i < 4; i++) _farpokew(dos_ds, rm_data(uint16_t(rm_setup_args + 2 * i)), args[i]);
  cpu_regs r{};
  r.ds = r.es = rm_data_segment();
  r.ss = rm_data_segment();
  r.sp = rm_setup_args;
  r.flags = 0x0202;
  cpu_far_call(rm_first_segment(), rx_image_setup_offset, &r);
}

}  // namespace

void pdf_open_prepare() { rm_upcall_setup(); }

bool pdf_has_signature(int n) {
  uint32_t v = rm_getvect(n);
  uint32_t at = rm_linear(uint16_t(v >> 16), uint16_t(v));
  if (at + rm_signature_span > dosmem_size) return false;
  return memcmp(dosmem_host(at) + 3, "PKT DRVR", 8) == 0;
}

void pdf_far(pd_object what, uint16_t *segment, uint16_t *offset) {
  if (what == pd_receiver) {
    *segment = rm_first_segment();
    *offset = rx_upcall_offset;
    return;
  }
  *segment = rm_data_segment();
  *offset = rm_object_offset[what];
}

void pdf_store_type(pd_object what) {
  static const uint8_t ip[2] = {0x08, 0x00}, arp[2] = {0x08, 0x06};
  dosmemput(what == pd_arp_type ? arp : ip, 2, rm_data(rm_object_offset[what]));
}

void pdf_fetch_hwaddr() { dosmemget(rm_data(rm_object_offset[pd_hwaddr]), sizeof pkt_hwaddr, pkt_hwaddr); }

int pdf_int(pd_call *c) {
  rm_regs in{c->ax, c->bx, c->cx, c->dx, c->si, c->di, 0, 0};
  rm_regs out{};
  rm_sregs s{c->es, 0, 0, c->ds};
  rm_int86x(pkt_int, &in, &out, &s);
  c->ax = out.ax;
  c->bx = out.bx;
  c->cx = out.cx;
  c->dx = out.dx;
  return out.cflag ? 1 : 0;
}

uint16_t pdf_selector() { return dos_ds; }
uint32_t pdf_pool() { return rm_linear(rm_first_segment(), 0); }
uintptr_t pdf_frame_base() { return uintptr_t(dosmem_host(pdf_pool() + 2)); }

// Offered in place while the flag is 1; the kit's reassembly marks the buffer it
// keeps with 2, which takes it out of the running.
uint8_t *pdf_take(int i) {
  uint32_t flag_at = pdf_pool() + uint32_t(i) * rx_buf_size;
  return _farpeekb(dos_ds, flag_at) == 1 ? dosmem_host(flag_at + 2) : nullptr;
}

int pkt_open_driver() { return pd_open() == 0 ? 0 : 1; }
uint8_t *pkt_hw_address() { return pkt_open_driver() == 0 ? pkt_hwaddr : nullptr; }

// The driver gets the caller's frame where it lies. A frame outside conventional
// memory (host memory of this build) is first copied into the data area.
int pkt_send(const uint8_t *frame, int length) {
  if (length < 0) return 1;
  uint16_t count = uint16_t(length);
  uintptr_t base = uintptr_t(dosmem_host(0));
  uintptr_t at = uintptr_t(frame);
  uint32_t linear;
  if (at >= base && at - base + count <= dosmem_size) {
    linear = uint32_t(at - base);
  } else {
    dosmemput(frame, count < rm_frame_copy_max ? count : rm_frame_copy_max, rm_data(rm_frame_copy));
    linear = rm_data(rm_frame_copy);
  }
  return pd_send_attempts(uint16_t(linear >> 4), uint16_t(linear & 15), count);
}

#endif
