// resolve.cpp: host names to addresses through the configured name servers.
#include <cstring>

#include "kit/kitpriv.h"
#include "kit/tcpip.h"
#include "lwip/dns.h"
#include "lwip/ip_addr.h"

namespace {

constexpr size_t name_max = DNS_MAX_NAME_LENGTH;

// One query at a time. The sequence number lets an answer to a query we gave up on be
// told apart from the one we are waiting for.
struct query {
  unsigned seq;
  bool done;
  uint32_t address;
};
query current;

void on_found(const char *, const ip_addr_t *addr, void *arg) {
  if (reinterpret_cast<uintptr_t>(arg) != current.seq) return;
  current.done = true;
  current.address = addr ? lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(addr))) : 0;
}

bool query_done(void *) { return current.done; }

uint32_t lookup(const char *name) {
  ip_addr_t addr;
  current.seq++;
  current.done = false;
  current.address = 0;
  void *arg = reinterpret_cast<void *>(uintptr_t(current.seq));
  err_t e = dns_gethostbyname(name, &addr, on_found, arg);
  if (e == ERR_OK) return lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&addr)));
  if (e != ERR_INPROGRESS) return 0;
  unsigned seconds = domainto ? domainto : 4u * sockdelay;
  kit_wait(query_done, nullptr, kit_seconds_ms(seconds));
  return current.done ? current.address : 0;
}

// name + "." + the suffix at suffix[0..len), into out; false when it does not fit.
bool join(char *out, const char *name, const char *suffix, size_t len) {
  size_t n = std::strlen(name);
  while (len > 0 && *suffix == '.') suffix++, len--;
  if (len == 0 || n + 1 + len >= name_max) return false;
  std::memcpy(out, name, n);
  out[n] = '.';
  std::memcpy(out + n + 1, suffix, len);
  out[n + 1 + len] = 0;
  return true;
}

uint32_t lookup_with_suffixes(const char *name) {
  if (!tcpip_domain) return 0;
  const char *p = tcpip_domain;
  const char *end = p + strnlen(p, sizeof tcpip_domain_buf);
  char candidate[name_max];
  while (p < end) {
    const char *comma = static_cast<const char *>(std::memchr(p, ',', size_t(end - p)));
    const char *stop = comma ? comma : end;
    if (join(candidate, name, p, size_t(stop - p)))
      if (uint32_t a = lookup(candidate)) return a;
    p = comma ? comma + 1 : end;
  }
  return 0;
}

}  // namespace

void kit_apply_nameservers() {
  if (!kit_netif) return;
  for (int i = 0; i < DNS_MAX_SERVERS; i++) {
    ip_addr_t a;
    uint32_t server = i < nameserver_count ? nameservers[i] : 0;
    ip_addr_set_ip4_u32(&a, lwip_htonl(server));
    dns_setserver(uint8_t(i), &a);
  }
}

uint32_t tcpip_resolve(const char *name) {
  if (!name || !*name) return 0;
  if (uint32_t a = tcpip_parse_ip(name)) return a;
  if (!kit_netif || nameserver_count == 0 || std::strlen(name) >= name_max) return 0;
  // Called by the configuration reader too, before the interface has its final setting:
  // the servers and addresses of the lines read so far must be on it.
  if (my_ip) kit_apply_address();
  kit_apply_nameservers();
  size_t n = std::strlen(name);
  if (name[n - 1] == '.') {
    char plain[name_max];
    std::memcpy(plain, name, n - 1);
    plain[n - 1] = 0;
    return lookup(plain);
  }
  if (!std::strchr(name, '.')) {
    if (uint32_t a = lookup_with_suffixes(name)) return a;
    return lookup(name);
  }
  if (uint32_t a = lookup(name)) return a;
  return lookup_with_suffixes(name);
}
