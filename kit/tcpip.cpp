// tcpip.cpp: the kit's start-up, its settings, the framing layer on the packet driver
// and the loop that runs lwIP (NO_SYS: everything happens in the caller's thread).
#include <sys/random.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/kitpriv.h"
#include "kit/tcpip.h"
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
#include "netif/ethernet.h"
#include "pktdrv/pktdrv.h"
#include "platform/pdhost.h"
#include "support/config/config.h"
#include "support/console.h"

// The settings the configuration keys write, at their initial values.
uint32_t my_ip = 0;
uint16_t boot_mode = 0;
uint32_t netmask = 0xFFFFFE00u;  // 255.255.254.0
int nameserver_count = 0;
uint32_t nameservers[10];
int cookie_count = 0;
uint32_t cookies[10];
char tcpip_domain_buf[80];
char *tcpip_domain = nullptr;
char tcpip_hostname[52];
uint16_t sockdelay = 30;
uint16_t mss = 1400;
uint32_t bootp_server = 0xFFFFFFFFu;
uint16_t bootpto = 30;
uint16_t domainto = 0;
uint16_t inactive = 0;
uint16_t multihomes = 0;
uint16_t datatimeout = 120;
uint8_t tcpip_hwaddr[6];
int (*cfg_user_hook)(const char *name, const char *value) = nullptr;

uint16_t tcpip_in_wait = 0;
uint16_t tcpip_wait_cancel = 0;

netif *kit_netif = nullptr;
unsigned short lwip_kit_mss = 1400;

namespace {

constexpr int fatal_pause_s = 15;
constexpr int eth_header = 14;
constexpr int eth_min_frame = 60;
constexpr int eth_max_frame = 1514;
constexpr int arp_frame = eth_header + 28;
// MULTIHOMES addresses get interfaces of their own; more than this is not kept.
constexpr int multihome_max = 8;
// While fragments wait for their missing pieces, their time-out must be looked at.
constexpr long frag_poll_ms = 500;

struct netif main_if;
struct netif home_if[multihome_max];
int home_count = 0;
uint8_t tx_frame[eth_max_frame];
bool started = false;

uint64_t isn_key[2];

[[noreturn]] void fail(int code) {
  sleep(fatal_pause_s);
  exit(code);
}

void fill_random(void *buffer, size_t length) {
  uint8_t *p = static_cast<uint8_t *>(buffer);
  while (length > 0) {
    ssize_t n = getrandom(p, length, 0);
    if (n <= 0) breakout("tcpip_random", BREAKOUT_KIT);
    p += n;
    length -= size_t(n);
  }
}

uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

// SipHash-2-4 of one 16-byte block: the keyed hash RFC 6528 asks for.
uint64_t siphash16(const uint64_t key[2], uint64_t m0, uint64_t m1) {
  uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  uint64_t last = uint64_t(16) << 56;
  for (uint64_t m : {m0, m1, last}) {
    v3 ^= m;
    round(), round();
    v0 ^= m;
  }
  v2 ^= 0xFF;
  round(), round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The frame buffer as a pbuf chain: one copy, Ethernet frames padded to the minimum.
int copy_out(struct pbuf *p, int link_min) {
  if (p->tot_len > sizeof tx_frame) return -1;
  int length = pbuf_copy_partial(p, tx_frame, p->tot_len, 0);
  if (length < link_min) {
    std::memset(tx_frame + length, 0, size_t(link_min - length));
    length = link_min;
  }
  return length;
}

err_t eth_linkoutput(struct netif *, struct pbuf *p) {
  int length = copy_out(p, eth_min_frame);
  if (length < 0) return ERR_BUF;
  return pkt_send(tx_frame, length) == 0 ? ERR_OK : ERR_IF;
}

// SLIP has no link header: the IP datagram is the frame.
err_t slip_output(struct netif *, struct pbuf *p, const ip4_addr_t *) {
  int length = copy_out(p, 0);
  if (length < 0) return ERR_BUF;
  return pkt_send(tx_frame, length) == 0 ? ERR_OK : ERR_IF;
}

err_t if_init(struct netif *n) {
  n->name[0] = 'p', n->name[1] = 'd';
  n->mtu = 1500;
  if (pkt_class == 6) {
    n->output = slip_output;
    n->flags = 0;
    n->hwaddr_len = 0;
  } else {
    n->output = etharp_output;
    n->linkoutput = eth_linkoutput;
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
    n->hwaddr_len = 6;
    std::memcpy(n->hwaddr, tcpip_hwaddr, 6);
  }
  return ERR_OK;
}

ip4_addr_t to_ip4(uint32_t host_order) {
  ip4_addr_t a;
  ip4_addr_set_u32(&a, lwip_htonl(host_order));
  return a;
}

// The length of the frame at frame: the IP datagram's own total length, since the pool
// does not keep the length the driver gave. 0 when the frame is not one we take.
int frame_length(const uint8_t *frame, bool *is_arp) {
  *is_arp = false;
  const uint8_t *ip = frame;
  if (pkt_class != 6) {
    uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    if (type == ETHTYPE_ARP) {
      *is_arp = true;
      return arp_frame;
    }
    if (type != ETHTYPE_IP) return 0;
    ip = frame + eth_header;
  }
  int total = ip[2] << 8 | ip[3];
  int length = pkt_ip_offset + total;
  if (total < IP_HLEN || length > rx_data_len) return 0;
  return length;
}

struct pbuf *frame_pbuf(const uint8_t *frame, int length) {
  struct pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(length), PBUF_POOL);
  if (p) pbuf_take(p, frame, uint16_t(length));
  return p;
}

// Hands one frame from the pool to lwIP. The frame is copied, so its buffer goes back to
// the receiver before lwIP works on it.
void input_frame(uint8_t *frame) {
  bool is_arp = false;
  int length = frame_length(frame, &is_arp);
  struct pbuf *p = length > 0 ? frame_pbuf(frame, length) : nullptr;
  // ARP for a MULTIHOMES address is answered by that address's own interface.
  struct pbuf *copies[multihome_max] = {};
  if (p && is_arp)
    for (int i = 0; i < home_count; i++) copies[i] = frame_pbuf(frame, length);
  pkt_free_buffer(frame + pkt_ip_offset);
  if (!p) return;
  if (pkt_class == 6) {
    if (ip4_input(p, &main_if) != ERR_OK) pbuf_free(p);
    return;
  }
  if (ethernet_input(p, &main_if) != ERR_OK) pbuf_free(p);
  for (int i = 0; i < home_count; i++)
    if (copies[i] && ethernet_input(copies[i], &home_if[i]) != ERR_OK) pbuf_free(copies[i]);
}

void exit_routine() {
  if (started) kit_tcp_abort_all();
  pkt_close_driver();
}

uint16_t clamp_mss(uint16_t value) {
  if (value < 128) return 128;
  return value > KIT_FULL_SEGMENT ? KIT_FULL_SEGMENT : value;
}

}  // namespace

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return u32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void kit_lwip_assert(const char *message) {
  con_fprintf(stderr, "lwIP: %s\n", message);
  breakout("tcpip_assert", BREAKOUT_KIT);
}

uint32_t kit_lwip_rand(void) {
  uint32_t r;
  fill_random(&r, sizeof r);
  return r;
}

u32_t kit_tcp_isn(const ip4_addr_t *local_ip, u16_t local_port, const ip4_addr_t *remote_ip,
                  u16_t remote_port) {
  uint64_t m0 = uint64_t(ip4_addr_get_u32(local_ip)) << 32 | ip4_addr_get_u32(remote_ip);
  uint64_t m1 = uint64_t(local_port) << 16 | remote_port;
  // The clock part keeps successive connections on the same ports moving forward (4 us).
  return u32_t(siphash16(isn_key, m0, m1)) + sys_now() * 250u;
}

const ip4_addr_t *kit_route_gw(struct netif *, const ip4_addr_t *dest) {
  static ip4_addr_t gw;
  uint32_t g = tcpip_route(lwip_ntohl(ip4_addr_get_u32(dest)));
  if (g == 0) return nullptr;
  gw = to_ip4(g);
  return &gw;
}

}  // extern "C"

void kit_service() {
  while (uint8_t *frame = pkt_poll()) input_frame(frame);
  sys_check_timeouts();
}

long kit_seconds_ms(unsigned seconds) { return seconds == 0 ? -1 : long(seconds) * 1000; }

bool kit_wait(bool (*done)(void *), void *arg, long ms) {
  uint32_t start = sys_now();
  for (;;) {
    kit_service();
    if (done(arg)) return true;
    if (tcpip_wait_cancel) return false;
    long left = -1;
    if (ms >= 0) {
      long spent = long(sys_now() - start);
      if (spent >= ms) return false;
      left = ms - spent;
    }
    u32_t next = sys_timeouts_sleeptime();
    long sleep_ms = next == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? -1 : long(next);
    if (tcpip_frag_in_use > 0 && (sleep_ms < 0 || sleep_ms > frag_poll_ms)) sleep_ms = frag_poll_ms;
    if (left >= 0 && (sleep_ms < 0 || sleep_ms > left)) sleep_ms = left;
    if (sleep_ms != 0) pdhost_wait_frame(int(sleep_ms));
  }
}

void kit_apply_address() {
  if (!kit_netif) return;
  uint32_t gw = tcpip_route(0);  // the default entry
  ip4_addr_t a = to_ip4(my_ip), m = to_ip4(netmask), g = to_ip4(gw);
  netif_set_addr(&main_if, &a, &m, &g);
  int want = my_ip == 0 ? 0 : (multihomes < multihome_max ? multihomes : multihome_max);
  ip4_addr_t host_mask = to_ip4(0xFFFFFFFFu), none = to_ip4(0);
  for (int i = 0; i < want; i++) {
    // Host masks: these interfaces answer for their own address only, and every route
    // keeps going out through the main interface.
    ip4_addr_t h = to_ip4(my_ip + uint32_t(i) + 1);
    if (i >= home_count) {
      netif_add(&home_if[i], &h, &host_mask, &none, nullptr, if_init, ethernet_input);
      netif_set_up(&home_if[i]);
      netif_set_link_up(&home_if[i]);
    } else {
      netif_set_addr(&home_if[i], &h, &host_mask, &none);
    }
  }
  for (int i = want; i < home_count; i++) netif_remove(&home_if[i]);
  home_count = want;
  netif_set_default(&main_if);
}

// The start-up itself, run once by tcpip_init: driver, pool clear, exit routine,
// configuration, BOOTP/DHCP. Returns only when the kit is up.
static int tcpip_startup() {
#if ZOLMARR
  uint8_t *hw = pkt_hw_address();
#else
  uint8_t *hw = pkt_open_driver();
#endif
  if (!hw) fail(1);
  pkt_clear_pool();
  std::memcpy(tcpip_hwaddr, hw, 6);
  atexit(exit_routine);

  fill_random(isn_key, sizeof isn_key);
  lwip_init();
  ip4_addr_t none = to_ip4(0);
  netif_add(&main_if, &none, &none, &none, nullptr, if_init,
            pkt_class == 6 ? ip4_input : ethernet_input);
  netif_set_default(&main_if);
  netif_set_up(&main_if);
  netif_set_link_up(&main_if);
  kit_netif = &main_if;
  started = true;

  tcpip_hostname[0] = 0;
  nameserver_count = 0;
  cookie_count = 0;
  bool boot = false;
  if (load_config(nullptr) != 0) {
    con_outs("Configuring through BOOTP/DHCP.\n");
    boot = true;
  }
  lwip_kit_mss = clamp_mss(mss);
  if (boot || boot_mode != 0) {
    if (kit_boot() != 0) {
      con_outs("BOOTP/DHCP failed.\n");
      fail(3);
    }
  } else {
    kit_apply_address();
  }
  kit_apply_nameservers();
  return 0;
}

int tcpip_init() {
  if (started) return 0;
  return tcpip_startup();
}
