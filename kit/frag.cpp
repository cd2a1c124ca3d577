// frag.cpp: IP fragment reassembly inside the packet driver's receive buffers.
//
// lwIP's own reassembly is off: a fragment arrives in a pool buffer, and the first one
// of a datagram stays there as the datagram's buffer (flag byte 2) while later ones are
// copied into it. The datagram is laid out as a 20-byte header followed by its payload,
// so payload offset o lies at ip + 20 + o; it must fit the 1600-byte data area.
#include <chrono>
#include <atomic>
#include <cstring>
#include "kit/tcpip.h"
#include "pktdrv/pktdrv.h"

namespace {

constexpr int hdr_len = 20;
constexpr int max_payload = rx_data_len - hdr_len;      // the Ethernet header makes it less
constexpr int units = (max_payload + 7) / 8;            // 8-byte fragment units

struct frag_dgram {
  uint8_t *ip;          // the kept buffer's IP header; null when the entry is free
  uint32_t src, dst;
  uint16_t id;
  uint8_t proto;
  int total;            // payload length once the last fragment came, else -1
  uint32_t started;
  uint8_t have[(units + 7) / 8];
};

frag_dgram dgrams[tcpip_frag_max];

uint32_t steady_ms() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

// The payload room of a buffer: the link header sits in front of the IP header.
int room() { return rx_data_len - pkt_ip_offset - hdr_len; }

// In the 16-bit form the flag is the pool's own, shared with the driver's thread: store it
// with release order like every other pool flag write.
void set_flag(uint8_t *ip, uint8_t flag) {
  std::atomic_ref<uint8_t>(ip[-pkt_ip_offset - 2]).store(flag, std::memory_order_release);
}

void mark(frag_dgram &d, int off, int len) {
  for (int u = off / 8; u < (off + len + 7) / 8; u++) d.have[u / 8] |= uint8_t(1 << (u % 8));
}

bool complete(const frag_dgram &d) {
  if (d.total < 0) return false;
  for (int u = 0; u < (d.total + 7) / 8; u++)
    if (!(d.have[u / 8] & (1 << (u % 8)))) return false;
  return true;
}

void drop(frag_dgram &d) {
  pkt_free_buffer(d.ip);
  d.ip = nullptr;
  tcpip_frag_in_use--;
}

uint16_t header_checksum(const uint8_t *h) {
  uint32_t sum = 0;
  for (int i = 0; i < hdr_len; i += 2) sum += get16(h + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// The kept buffer now holds every byte: make its header that of a whole datagram.
uint8_t *finish(frag_dgram &d) {
  uint8_t *h = d.ip;
  h[0] = 0x45;
  put16(h + 2, uint16_t(hdr_len + d.total));
  put16(h + 6, 0);
  put16(h + 10, 0);
  put16(h + 10, header_checksum(h));
  d.ip = nullptr;
  tcpip_frag_in_use--;
  return h - pkt_ip_offset;
}

}  // namespace

int tcpip_frag_in_use = 0;
uint32_t (*tcpip_frag_clock)() = steady_ms;

uint8_t *tcpip_frag_reassemble(uint8_t *ip) {
  int ihl = (ip[0] & 0x0F) * 4;
  int tot = get16(ip + 2);
  uint16_t field = get16(ip + 6);
  int off = (field & 0x1FFF) * 8;
  bool more = field & 0x2000;
  int len = tot - ihl;
  // A header that lies about its own size, an empty piece, a middle piece that is not
  // a whole number of units, or the reserved bit: nothing sound can be built from it.
  if ((ip[0] >> 4) != 4 || ihl < hdr_len || tot > rx_data_len - pkt_ip_offset || len <= 0 ||
      (more && len % 8) || (field & 0x8000)) {
    pkt_free_buffer(ip);
    return nullptr;
  }
  uint32_t src = get32(ip + 12), dst = get32(ip + 16);
  uint16_t id = get16(ip + 4);
  uint8_t proto = ip[9];

  frag_dgram *d = nullptr;
  for (auto &e : dgrams)
    if (e.ip && e.src == src && e.dst == dst && e.id == id && e.proto == proto) d = &e;

  bool fits = off + len <= room();
  if (!d) {
    for (auto &e : dgrams)
      if (!e.ip) {
        d = &e;
        break;
      }
    if (!fits || !d || tcpip_frag_in_use >= tcpip_frag_max) {
      pkt_free_buffer(ip);
      return nullptr;
    }
    std::memset(d, 0, sizeof *d);
    d->ip = ip;
    d->src = src, d->dst = dst, d->id = id, d->proto = proto;
    d->total = -1;
    d->started = tcpip_frag_clock();
    tcpip_frag_in_use++;
    set_flag(ip, 2);
    std::memmove(ip + hdr_len + off, ip + ihl, size_t(len));
  } else {
    // A piece past the datagram's known end, or an end that moves: the sender is broken
    // or hostile; the datagram can never be trusted, so give it up.
    bool end_moves = !more && d->total >= 0 && d->total != off + len;
    bool past_end = d->total >= 0 && off + len > d->total;
    if (!fits || end_moves || past_end) {
      drop(*d);
      pkt_free_buffer(ip);
      return nullptr;
    }
    if (off == 0) std::memcpy(d->ip, ip, hdr_len);
    std::memcpy(d->ip + hdr_len + off, ip + ihl, size_t(len));
    pkt_free_buffer(ip);
  }
  if (!more) {
    // Pieces already seen beyond this end make the datagram inconsistent too.
    for (int u = (off + len + 7) / 8; u < units; u++)
      if (d->have[u / 8] & (1 << (u % 8))) {
        drop(*d);
        return nullptr;
      }
    d->total = off + len;
  }
  mark(*d, off, len);
  return complete(*d) ? finish(*d) : nullptr;
}

void tcpip_frag_sweep() {
  uint32_t now = tcpip_frag_clock();
  for (auto &d : dgrams)
    if (d.ip && now - d.started >= tcpip_frag_timeout_ms) drop(d);
}
