// pktdrv_pm.cpp: ZOLMAR's form of the packet-driver interface. The driver is reached
// through the DPMI host's simulated real-mode interrupt; every address it is handed
// lies in conventional memory, found from the loader's transfer buffer (TB):
//   receive pool     TB - 0x4E00 (the loader stub's first paragraph)
//   receiver         segment (TB >> 4) - 0x4E0, offset 0x3E9C
//   scratch area S   TB + TB size + 0x800: type words, hardware address, send buffer
// Received frames are copied once into rx_mirror and offered from there.
#include "support/form.h"
#if !ZOLMARR

#include <cstring>

#include "pktdrv/pktdrv.h"
#include "pktdrv/pktdrv_form.h"
#include "platform/dosmem.h"
#include "platform/dpmi.h"
#include "platform/go32.h"
#include "support/console.h"

uint8_t rx_mirror[rx_buf_count][rx_buf_size];

namespace {

constexpr uint32_t pm_pool_below_tb = 0x4E00;
constexpr uint16_t pm_receiver_paras_below_tb = 0x4E0;
constexpr uint32_t pm_scratch_past_tb = 0x800;
constexpr uint16_t pm_send_buf = 0x010;
constexpr int pm_signature_span = 11;   // a three-byte jump, then the eight characters

uint32_t pm_tb() { return _go32_info_block.linear_address_of_transfer_buffer; }
uint16_t pm_tb_segment() { return uint16_t(pm_tb() >> 4); }
// Offset of the scratch area within the transfer buffer's segment.
uint16_t pm_scratch_offset() { return uint16_t(_go32_info_block.size_of_transfer_buffer + pm_scratch_past_tb); }
uint32_t pm_scratch() { return rm_linear(pm_tb_segment(), pm_scratch_offset()); }

const uint16_t pm_object_offset[] = {
  0x000,  // pd_ip_type
  0x002,  // pd_arp_type
  0x004,  // pd_hwaddr
};

}  // namespace

void pdf_open_prepare() {}

bool pdf_has_signature(int n) {
  dpmi_raddr v{};
  if (dpmi_get_real_mode_interrupt_vector(n, &v) != 0) return false;
  uint32_t at = rm_linear(v.segment, v.offset16);
  if (at + pm_signature_span > dosmem_size) return false;
  uint8_t head[pm_signature_span];
  dosmemget(at, sizeof head, head);
  return memcmp(head + 3, "PKT DRVR", 8) == 0;
}

void pdf_far(pd_object what, uint16_t *segment, uint16_t *offset) {
  if (what == pd_receiver) {
    *segment = uint16_t(pm_tb_segment() - pm_receiver_paras_below_tb);
    *offset = rx_upcall_offset;
    return;
  }
  *segment = pm_tb_segment();
  *offset = uint16_t(pm_scratch_offset() + pm_object_offset[what]);
}

void pdf_store_type(pd_object what) {
  static const uint8_t ip[2] = {0x08, 0x00}, arp[2] = {0x08, 0x06};
  dosmemput(what == pd_arp_type ? arp : ip, 2, pm_scratch() + pm_object_offset[what]);
}

void pdf_fetch_hwaddr() { dosmemget(pm_scratch() + pm_object_offset[pd_hwaddr], sizeof pkt_hwaddr, pkt_hwaddr); }

// The call block is filled afresh: interrupts on, carry set (a driver that returns
// without touching the flags has failed), SS:SP 0:0 so the host gives the stack.
int pdf_int(pd_call *c) {
  dpmi_regs r{};
  r.eax = c->ax;
  r.ebx = c->bx;
  r.ecx = c->cx;
  r.edx = c->dx;
  r.esi = c->si;
  r.edi = c->di;
  r.ds = c->ds;
  r.es = c->es;
  r.flags = 0x0203;
  int rc = dpmi_simulate_real_mode_interrupt(pkt_int, &r);
  c->ax = uint16_t(r.eax);
  c->bx = uint16_t(r.ebx);
  c->cx = uint16_t(r.ecx);
  c->dx = uint16_t(r.edx);
  return rc != 0 || (r.flags & 1) ? 1 : 0;
}

uint16_t pdf_selector() { return _go32_info_block.selector_for_linear_memory; }
uint32_t pdf_pool() { return pm_tb() - pm_pool_below_tb; }
uintptr_t pdf_frame_base() { return uintptr_t(&rx_mirror[0][2]); }

// A buffer the receiver has filled (flag 1) is copied whole and marked taken (2);
// a taken one is weighed again from its copy while the mirror's flag is still 1.
uint8_t *pdf_take(int i) {
  uint32_t flag_at = pdf_pool() + uint32_t(i) * rx_buf_size;
  uint8_t flag = _farpeekb(pdf_selector(), flag_at);
  if (flag == 0) return nullptr;
  if (flag == 1) {
    // The flag's acquire load above orders the data; the receiver writes none of it
    // while the flag is 1.
    dosmemget_data(flag_at, rx_buf_size, rx_mirror[i]);
    _farpokeb(pdf_selector(), flag_at, 2);
  }
  return rx_mirror[i][0] == 1 ? &rx_mirror[i][2] : nullptr;
}

uint8_t *pkt_open_driver() { return pd_open() == 0 ? pkt_hwaddr : nullptr; }

int pkt_send(const uint8_t *frame, int length) {
  if (length > pkt_send_max) breakout("pkt_send", BREAKOUT_PKT_SEND);
  if (length < 0) return 1;
  dosmemput(frame, size_t(length), pm_scratch() + pm_send_buf);
  return pd_send_attempts(pm_tb_segment(), uint16_t(pm_scratch_offset() + pm_send_buf), uint16_t(length));
}

#endif
