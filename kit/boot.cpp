// boot.cpp: configuring the interface from a server: BOOTP (boot mode 1) with a small
// client of its own, DHCP (modes 3 and 7) with lwIP's client.
//
// What the reply brings overwrites the configured settings: address, mask, router (as
// the default gateway), name servers (added to NAMESERVER's list), domain, host name.
#include <cstring>

#include "kit/kitpriv.h"
#include "kit/tcpip.h"
#include "lwip/dhcp.h"
#include "lwip/dns.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/dhcp.h"
#include "lwip/sys.h"
#include "lwip/udp.h"
#include "support/config/config.h"

namespace {

constexpr uint16_t port_server = 67, port_client = 68;
constexpr int bootp_len = 300;                // RFC 951's message, vendor area included
constexpr int vend_offset = 236;
constexpr uint8_t magic[4] = {99, 130, 83, 99};  // RFC 1497 vendor-area cookie
constexpr uint8_t opt_pad = 0, opt_mask = 1, opt_router = 3, opt_dns = 6, opt_hostname = 12,
                  opt_domain = 15, opt_request_list = 55, opt_client_id = 61, opt_end = 255;
constexpr uint32_t bootp_resend_ms = 2000;

// Collected from the server's reply until it is applied.
struct boot_reply {
  bool have;
  uint32_t address, mask, router;
  uint32_t dns[10];
  int dns_count;
  char domain[sizeof tcpip_domain_buf];
  char hostname[sizeof tcpip_hostname];
  bool have_domain, have_hostname;
};
boot_reply reply;

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void copy_text(char *out, size_t size, const uint8_t *p, size_t len) {
  if (len > size - 1) len = size - 1;
  std::memcpy(out, p, len);
  out[len] = 0;
}

// One option as both clients see it; data is len bytes.
void take_option(uint8_t op, const uint8_t *data, int len) {
  switch (op) {
    case opt_mask:
      if (len >= 4) reply.mask = get32(data);
      break;
    case opt_router:
      if (len >= 4) reply.router = get32(data);
      break;
    case opt_dns:
      for (int i = 0; i + 4 <= len && reply.dns_count < 10; i += 4)
        reply.dns[reply.dns_count++] = get32(data + i);
      break;
    case opt_hostname:
      copy_text(reply.hostname, sizeof reply.hostname, data, size_t(len));
      reply.have_hostname = true;
      break;
    case opt_domain:
      copy_text(reply.domain, sizeof reply.domain, data, size_t(len));
      reply.have_domain = true;
      break;
    default:
      break;
  }
}

// The vendor area of a BOOTP reply: the cookie, then tag-length-value items.
void parse_vendor(const uint8_t *v, int len) {
  if (len < 4 || std::memcmp(v, magic, 4) != 0) return;
  for (int i = 4; i < len;) {
    uint8_t op = v[i++];
    if (op == opt_pad) continue;
    if (op == opt_end || i >= len) break;
    int n = v[i++];
    if (i + n > len) break;
    take_option(op, v + i, n);
    i += n;
  }
}

void apply_reply() {
  my_ip = reply.address;
  if (reply.mask) netmask = reply.mask;
  if (reply.router) {
    // The server's router becomes the default route, in place of a configured one.
    int i = 0;
    while (i < tcpip_gateway_count && tcpip_gateways[i].subnet != 0) i++;
    if (i < tcpip_gateway_count) tcpip_gateways[i].gateway = reply.router;
    else if (tcpip_gateway_count < tcpip_gateway_max)
      tcpip_gateways[tcpip_gateway_count++] = tcpip_gateway{reply.router, 0, 0};
  }
  for (int i = 0; i < reply.dns_count; i++)
    add_unique_server(&nameserver_count, 10, nameservers, reply.dns[i]);
  if (reply.have_domain && reply.domain[0]) {
    std::memcpy(tcpip_domain_buf, reply.domain, sizeof tcpip_domain_buf);
    tcpip_domain = tcpip_domain_buf;
  }
  if (reply.have_hostname && reply.hostname[0])
    std::memcpy(tcpip_hostname, reply.hostname, sizeof tcpip_hostname);
}

// ---- BOOTP ----

uint32_t bootp_xid;

void bootp_recv(void *, udp_pcb *, pbuf *p, const ip_addr_t *, u16_t) {
  uint8_t m[576];
  int len = pbuf_copy_partial(p, m, sizeof m, 0);
  pbuf_free(p);
  if (reply.have || len < vend_offset || m[0] != 2 || get32(m + 4) != bootp_xid) return;
  if (kit_netif->hwaddr_len && std::memcmp(m + 28, kit_netif->hwaddr, kit_netif->hwaddr_len) != 0)
    return;
  uint32_t yiaddr = get32(m + 16);
  if (yiaddr == 0) return;
  reply.address = yiaddr;
  parse_vendor(m + vend_offset, len - vend_offset);
  reply.have = true;
}

bool bootp_send(udp_pcb *pcb) {
  pbuf *p = pbuf_alloc(PBUF_TRANSPORT, bootp_len, PBUF_RAM);
  if (!p) return false;
  uint8_t *m = static_cast<uint8_t *>(p->payload);
  std::memset(m, 0, bootp_len);
  m[0] = 1;                                         // BOOTREQUEST
  m[1] = kit_netif->hwaddr_len ? 1 : 0;             // Ethernet; SLIP has no hardware
  m[2] = kit_netif->hwaddr_len;
  m[4] = uint8_t(bootp_xid >> 24), m[5] = uint8_t(bootp_xid >> 16);
  m[6] = uint8_t(bootp_xid >> 8), m[7] = uint8_t(bootp_xid);
  m[10] = 0x80;                                     // broadcast the reply: we have no address
  std::memcpy(m + 28, kit_netif->hwaddr, kit_netif->hwaddr_len);
  uint8_t *v = m + vend_offset;
  std::memcpy(v, magic, 4);
  int i = 4;
  size_t hn = strnlen(tcpip_hostname, 49);
  if (hn > 0) {
    v[i++] = opt_hostname;
    v[i++] = uint8_t(hn);
    std::memcpy(v + i, tcpip_hostname, hn);
    i += int(hn);
  }
  v[i] = opt_end;
  ip_addr_t to;
  ip_addr_set_ip4_u32(&to, lwip_htonl(bootp_server));
  err_t e = udp_sendto_if_src(pcb, p, &to, port_server, kit_netif, IP4_ADDR_ANY);
  pbuf_free(p);
  return e == ERR_OK;
}

struct bootp_wait {
  udp_pcb *pcb;
  uint32_t last_send;
};

bool bootp_done(void *arg) {
  auto *w = static_cast<bootp_wait *>(arg);
  if (reply.have) return true;
  if (sys_now() - w->last_send >= bootp_resend_ms) {
    bootp_send(w->pcb);
    w->last_send = sys_now();
  }
  return false;
}

int run_bootp() {
  udp_pcb *pcb = udp_new();
  if (!pcb) return -1;
  ip_set_option(pcb, SOF_BROADCAST);
  if (udp_bind(pcb, IP_ADDR_ANY, port_client) != ERR_OK) {
    udp_remove(pcb);
    return -1;
  }
  udp_recv(pcb, bootp_recv, nullptr);
  // A server named by address is asked directly. We have no address yet, so no route leads
  // to it: every destination must count as on the link, for ARP (from 0.0.0.0) to find it.
  // The reply's mask replaces this one.
  if (bootp_server != 0xFFFFFFFFu) {
    ip4_addr_t all_on_link;
    ip4_addr_set_zero(&all_on_link);
    netif_set_netmask(kit_netif, &all_on_link);
  }
  bootp_xid = LWIP_RAND();
  bootp_wait w{pcb, sys_now()};
  bootp_send(pcb);
  kit_wait(bootp_done, &w, kit_seconds_ms(bootpto));
  udp_remove(pcb);
  return reply.have ? 0 : -1;
}

// ---- DHCP ----

bool dhcp_done(void *) { return dhcp_supplied_address(kit_netif) != 0; }

int run_dhcp() {
  if (tcpip_hostname[0]) netif_set_hostname(kit_netif, tcpip_hostname);
  if (dhcp_start(kit_netif) != ERR_OK) return -1;
  if (!kit_wait(dhcp_done, nullptr, kit_seconds_ms(bootpto))) {
    dhcp_stop(kit_netif);
    return -1;
  }
  reply.address = lwip_ntohl(ip4_addr_get_u32(netif_ip4_addr(kit_netif)));
  reply.mask = lwip_ntohl(ip4_addr_get_u32(netif_ip4_netmask(kit_netif)));
  reply.router = lwip_ntohl(ip4_addr_get_u32(netif_ip4_gw(kit_netif)));
  for (int i = 0; i < LWIP_DHCP_MAX_DNS_SERVERS && reply.dns_count < 10; i++) {
    const ip_addr_t *s = dns_getserver(uint8_t(i));
    uint32_t a = lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(s)));
    if (a) reply.dns[reply.dns_count++] = a;
  }
  reply.have = true;
  return 0;
}

// lwIP's parameter request list names mask, router, broadcast and name servers only, and a
// server sends just what is asked for: without this the domain (option 15), which the reply
// is to bring for short host names, would never come.
void request_domain(struct dhcp_msg *msg, u16_t *options_len) {
  u8_t *o = msg->options;
  int n = *options_len;
  for (int i = 0; i + 1 < n;) {
    if (o[i] == opt_pad) {
      i++;
      continue;
    }
    int len = o[i + 1];
    if (o[i] == opt_request_list) {
      if (n + 1 + 1 > int(DHCP_OPTIONS_LEN) || len == 255) return;  // the end option must fit
      if (std::memchr(o + i + 2, opt_domain, size_t(len))) return;
      int at = i + 2 + len;
      if (at > n) return;
      std::memmove(o + at + 1, o + at, size_t(n - at));
      o[at] = opt_domain;
      o[i + 1] = u8_t(len + 1);
      *options_len = u16_t(n + 1);
      return;
    }
    i += 2 + len;
  }
}

}  // namespace

extern "C" {

void kit_dhcp_append(struct netif *netif, struct dhcp_msg *msg, u8_t, u16_t *options_len) {
  request_domain(msg, options_len);
  // Mode 7: identify ourselves by hardware type and address (RFC 2132 9.14).
  if (boot_mode != 7 || !netif) return;
  int n = netif->hwaddr_len;
  if (*options_len + 3 + n + 1 > int(DHCP_OPTIONS_LEN)) return;
  u8_t *o = msg->options + *options_len;
  o[0] = opt_client_id;
  o[1] = u8_t(n + 1);
  o[2] = n ? 1 : 0;
  std::memcpy(o + 3, netif->hwaddr, size_t(n));
  *options_len = u16_t(*options_len + 3 + n);
}

void kit_dhcp_option(u8_t option, u8_t len, struct pbuf *p, u16_t offset) {
  if (option != opt_domain && option != opt_hostname) return;
  uint8_t data[255];
  u16_t n = pbuf_copy_partial(p, data, len, offset);
  take_option(option, data, n);
}

}  // extern "C"

int kit_boot() {
  // Our own settings must not be on the interface while the server is asked.
  std::memset(&reply, 0, sizeof reply);
  my_ip = 0;
  kit_apply_address();
  int rc = (boot_mode == 1) ? run_bootp() : run_dhcp();
  if (rc != 0) return -1;
  apply_reply();
  if (boot_mode == 1) kit_apply_address();
  else if (my_ip) kit_apply_address();
  return 0;
}
