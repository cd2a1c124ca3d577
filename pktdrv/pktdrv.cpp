// pktdrv.cpp: the packet-driver interface's logic shared by both forms: finding the
// driver, learning its class, registering the receiver for IP and ARP, reading the
// hardware address, releasing at close, the send retries, and choosing which pending
// frame the kit gets next. How the driver and the pool are reached is the form's
// (pktdrv_form.h).
#include "pktdrv/pktdrv.h"

#include <cstring>

#include "kit/tcpip.h"
#include "pktdrv/pktdrv_form.h"
#include "platform/dosmem.h"
#include "support/console.h"

uint16_t pkt_int;
int16_t pkt_class = 1;
int16_t pkt_ip_offset = 0;
uint16_t pkt_ip_handle;
uint16_t pkt_arp_handle;
uint8_t pkt_hwaddr[6];

namespace {

constexpr int pd_first_int = 0x60;
constexpr int pd_last_int = 0x80;   // inclusive
constexpr int pd_class_ethernet = 1;
constexpr int pd_class_slip = 6;
constexpr int pd_probe_last_type = 127;
constexpr int pd_send_tries = 5;

// Driver functions (AH).
enum pd_function : uint16_t {
  pd_driver_info = 1,
  pd_access_type = 2,
  pd_release_type = 3,
  pd_send_pkt = 4,
  pd_get_address = 6,
};

enum pd_message {
  pd_msg_no_driver,
  pd_msg_bad_class,
  pd_msg_init,
  pd_msg_access_head,
  pd_msg_access_tail,
  pd_msg_address,
  pd_msg_release_arp,
  pd_msg_release_ip,
};

const char *const pd_text[] = {
  "NO PACKET DRIVER FOUND.\n",
  "ERROR: only Ethernet or SLIP packet drivers allowed.\n",
  "ERROR initializing packet driver.\n",
  "ERROR # 0x",
  " accessing packet driver.\n",
  "ERROR reading ethernet address.\n",
  "ERROR releasing packet driver for ARP.\n",
  "ERROR releasing packet driver for IP.\n",
};

void pd_say(pd_message m) { con_outs(pd_text[m]); }

uint16_t pd_ax(pd_function f, uint8_t al) { return uint16_t(f << 8 | al); }
uint8_t pd_error_code(const pd_call &r) { return uint8_t(r.dx >> 8); }

// access_type for the receiver: class in AL, DL = 0 (first interface), type words at
// DS:SI (two bytes on Ethernet, none on SLIP, where length 0 means every datagram).
int pd_access(int cls, uint16_t if_type, pd_object type_word, pd_call *r) {
  *r = pd_call{};
  r->ax = pd_ax(pd_access_type, uint8_t(cls));
  r->bx = if_type;
  r->cx = cls == pd_class_slip ? 0 : 2;
  pdf_far(type_word, &r->ds, &r->si);
  pdf_far(pd_receiver, &r->es, &r->di);
  return pdf_int(r);
}

int pd_release(uint16_t handle) {
  pd_call r{};
  r.ax = pd_ax(pd_release_type, 0);
  r.bx = handle;
  return pdf_int(&r);
}

void pd_say_access_error(const pd_call &r) {
  pd_say(pd_msg_access_head);
  con_outhex(pd_error_code(r));
  pd_say(pd_msg_access_tail);
}

int pd_find_driver() {
  for (int n = pd_first_int; n <= pd_last_int; n++) {
    if (pdf_has_signature(n)) {
      pkt_int = uint16_t(n);
      return 0;
    }
  }
  return -1;
}

// Does the driver take a registration of this class for some interface type? Each
// handle obtained is given back at once.
bool pd_probe_class(int cls) {
  pdf_store_type(pd_ip_type);
  for (int t = 1; t <= pd_probe_last_type; t++) {
    pd_call r;
    if (pd_access(cls, uint16_t(t), pd_ip_type, &r) == 0) {
      pd_release(r.ax);
      return true;
    }
  }
  return false;
}

// For a driver without driver_info: Ethernet is tried first and wins when it takes
// any type; SLIP is tried only when Ethernet took none. -1 when neither did.
int pd_probe() {
  static const int order[] = {pd_class_ethernet, pd_class_slip};
  for (int cls : order)
    if (pd_probe_class(cls)) return cls;
  return -1;
}

int pd_set_class(int cls) {
  if (cls != pd_class_ethernet && cls != pd_class_slip) {
    pd_say(pd_msg_bad_class);
    return -1;
  }
  pkt_class = int16_t(cls);
  pkt_ip_offset = cls == pd_class_ethernet ? 14 : 0;
  return 0;
}

int pd_learn_class() {
  pd_call r{};
  r.ax = pd_ax(pd_driver_info, 0xFF);
  if (pdf_int(&r) == 0) return pd_set_class(r.cx >> 8);
  int cls = pd_probe();
  if (cls < 0) {
    pd_say(pd_msg_init);
    return -1;
  }
  return pd_set_class(cls);
}

int pd_register() {
  pd_call r;
  pdf_store_type(pd_ip_type);
  if (pd_access(pkt_class, 0xFFFF, pd_ip_type, &r) != 0) {
    pd_say_access_error(r);
    return -1;
  }
  pkt_ip_handle = r.ax;
  if (pkt_class == pd_class_slip) return 0;
  pdf_store_type(pd_arp_type);
  if (pd_access(pkt_class, 0xFFFF, pd_arp_type, &r) != 0) {
    pd_release(pkt_ip_handle);
    pd_say_access_error(r);
    return -1;
  }
  pkt_arp_handle = r.ax;
  return 0;
}

int pd_read_address() {
  pd_call r{};
  r.ax = pd_ax(pd_get_address, 0);
  r.bx = pkt_ip_handle;
  r.cx = sizeof pkt_hwaddr;
  pdf_far(pd_hwaddr, &r.es, &r.di);
  if (pdf_int(&r) != 0) {
    if (pkt_class != pd_class_slip) pd_release(pkt_arp_handle);
    pd_release(pkt_ip_handle);
    pd_say(pd_msg_address);
    return -1;
  }
  pdf_fetch_hwaddr();
  return 0;
}

// A datagram is a fragment when its flags and fragment-offset field has any bit set
// besides Don't Fragment.
bool pd_is_fragment(const uint8_t *ip) { return ((ip[6] & 0xBF) | ip[7]) != 0; }

}  // namespace

// 0 when the driver is open with the receiver registered, -1 after the message.
int pd_open() {
  pdf_open_prepare();
  if (pd_find_driver() != 0) {
    pd_say(pd_msg_no_driver);
    return -1;
  }
  if (pd_learn_class() != 0) return -1;
  if (pd_register() != 0) return -1;
  return pd_read_address();
}

void pkt_close_driver() {
  if (pkt_class != pd_class_slip && pd_release(pkt_arp_handle) != 0) pd_say(pd_msg_release_arp);
  if (pd_release(pkt_ip_handle) != 0) pd_say(pd_msg_release_ip);
}

int pd_send_attempts(uint16_t segment, uint16_t offset, uint16_t length) {
  for (int i = 0; i < pd_send_tries; i++) {
    pd_call r{};
    r.ax = pd_ax(pd_send_pkt, 0);
    r.cx = length;
    r.ds = segment;
    r.si = offset;
    if (pdf_int(&r) == 0) return 0;
  }
  return 1;
}

void pkt_clear_pool() {
  static const uint8_t zeros[rx_pool_size] = {};
  dosmemput(zeros, sizeof zeros, pdf_pool());
}

// Only a frame pointer handed out by pkt_poll or the reassembly (plus the IP offset)
// names a buffer; anything else would clear a byte outside the pool's flags, so it is
// ignored.
void pkt_free_buffer(uint8_t *ip) {
  uintptr_t d = uintptr_t(ip) - uintptr_t(pkt_ip_offset) - pdf_frame_base();
  if (d % rx_buf_size != 0 || d / rx_buf_size >= uintptr_t(rx_buf_count)) return;
  _farpokeb(pdf_selector(), pdf_pool() + uint32_t(d), 0);
}

// Whole datagrams and ARP frames compete by the bytes at header + 4 and + 5 read
// little-endian (for IP, the identification with its bytes swapped); the lowest key
// wins and among equal keys the later buffer. A fragment goes to the kit's reassembly,
// and a datagram it completes is returned at once.
uint8_t *pkt_poll() {
  if (tcpip_frag_in_use) tcpip_frag_sweep();
  uint8_t *candidate = nullptr;
  unsigned lowest = 0xFFFF;
  for (int i = 0; i < rx_buf_count; i++) {
    uint8_t *frame = pdf_take(i);
    if (!frame) continue;
    uint8_t *h = frame;
    bool is_ip = true;
    if (pkt_class == pd_class_ethernet) {
      h = frame + 14;
      is_ip = frame[12] == 0x08 && frame[13] == 0x00;
    }
    if (is_ip && pd_is_fragment(h)) {
      uint8_t *whole = tcpip_frag_reassemble(h);
      if (whole) return whole;
      continue;
    }
    unsigned key = unsigned(h[5]) << 8 | h[4];
    if (key <= lowest) {
      candidate = frame;
      lowest = key;
    }
  }
  return candidate;
}
