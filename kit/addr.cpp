// addr.cpp: dotted quads, byte order and the gateway table with its route choice.
#include <cstring>
#include "kit/tcpip.h"

// Addresses here are in host byte order. An entry whose subnet is 0 is a default route; BOOTP and
// DHCP replies overwrite the first such entry or append one.
tcpip_gateway tcpip_gateways[tcpip_gateway_max];
int tcpip_gateway_count = 0;

namespace {

// One dotted quad from text[0..len) into *out; false when malformed.
bool parse_quad(const char *text, size_t len, uint32_t *out) {
  uint32_t address = 0;
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= len || text[i] != '.') return false;
      i++;
    }
    int digits = 0, value = 0;
    // A fourth digit is read only so that the check below can reject it; the limit also keeps
    // value from overflowing.
    while (i < len && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      i++, digits++;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    address = address << 8 | uint32_t(value);
  }
  *out = address;
  return i == len;
}

uint32_t class_mask(uint32_t address) {
  if ((address >> 31) == 0) return 0xFF000000u;
  if ((address >> 30) == 2) return 0xFFFF0000u;
  return 0xFFFFFF00u;
}

}  // namespace

uint32_t tcpip_parse_ip(const char *text) {
  uint32_t address = 0;
  return text && parse_quad(text, std::strlen(text), &address) ? address : 0;
}

uint16_t tcpip_swap16(uint16_t value) { return uint16_t(value << 8 | value >> 8); }

int tcpip_add_gateway(const char *text, uint32_t) {
  if (!text || tcpip_gateway_count >= tcpip_gateway_max) return 0;
  uint32_t field[3] = {0, 0, 0};
  int fields = 0;
  const char *p = text, *end = text + std::strlen(text);
  for (;;) {
    if (fields == 3) return 0;  // more than gateway, subnet and mask
    const char *comma = static_cast<const char *>(std::memchr(p, ',', size_t(end - p)));
    const char *stop = comma ? comma : end;
    if (!parse_quad(p, size_t(stop - p), &field[fields])) return 0;
    fields++;
    if (!comma) break;
    p = comma + 1;
  }
  if (field[0] == 0) return 0;
  tcpip_gateway &g = tcpip_gateways[tcpip_gateway_count];
  g.gateway = field[0];
  g.mask = fields > 2 ? field[2] : (fields > 1 && field[1] ? class_mask(field[1]) : 0);
  g.subnet = fields > 1 ? field[1] & g.mask : 0;
  tcpip_gateway_count++;
  return 1;
}

// Among matching subnets the numerically largest mask wins, and on a tie the earlier entry. The
// first default entry serves when no subnet matches; 0 means no route.
uint32_t tcpip_route(uint32_t destination) {
  const tcpip_gateway *best = nullptr, *fallback = nullptr;
  for (int i = 0; i < tcpip_gateway_count; i++) {
    const tcpip_gateway &g = tcpip_gateways[i];
    if (g.subnet == 0) {
      if (!fallback) fallback = &g;
    } else if ((destination & g.mask) == g.subnet && (!best || g.mask > best->mask)) {
      best = &g;
    }
  }
  if (best) return best->gateway;
  return fallback ? fallback->gateway : 0;
}
