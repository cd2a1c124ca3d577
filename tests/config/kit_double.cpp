// kit_double.cpp: the kit's settings and its resolve, gateway and dotted-quad calls,
// as the configuration keys see them.
#include "tests/config/kit_double.h"

#include <cstdio>
#include <cstring>

#include "kit/tcpip.h"

// Keeps the settings as plain globals and answers the kit's calls from memory. Values and recorded
// calls last until double_reset_kit runs, so a test that needs a known start calls it first.
// tcpip_resolve and tcpip_add_gateway record their text before answering, so a name that fails to
// resolve is recorded too. Both tcpip_resolve and tcpip_parse_ip read addresses through
// double_quad.
uint32_t my_ip;
uint16_t boot_mode;
uint32_t netmask;
int nameserver_count;
uint32_t nameservers[10];
int cookie_count;
uint32_t cookies[10];
char tcpip_domain_buf[80];
char *tcpip_domain;
char tcpip_hostname[52];
uint16_t sockdelay;
uint16_t mss;
uint32_t bootp_server;
uint16_t bootpto;
uint16_t domainto;
uint16_t inactive;
uint16_t multihomes;
uint16_t datatimeout;
uint8_t tcpip_hwaddr[6];
int (*cfg_user_hook)(const char *name, const char *value);

std::vector<std::string> double_resolved;
std::vector<std::string> double_gateways;

void double_reset_kit() {
  my_ip = 0;
  boot_mode = 0;
  netmask = 0xFFFFFE00;
  nameserver_count = 0;
  memset(nameservers, 0, sizeof nameservers);
  cookie_count = 0;
  memset(cookies, 0, sizeof cookies);
  memset(tcpip_domain_buf, 0, sizeof tcpip_domain_buf);
  tcpip_domain = nullptr;
  memset(tcpip_hostname, 0, sizeof tcpip_hostname);
  sockdelay = 30;
  mss = 1400;
  bootp_server = 0xFFFFFFFF;
  bootpto = 30;
  domainto = 0;
  inactive = 0;
  multihomes = 0;
  datatimeout = 120;
  cfg_user_hook = nullptr;
  double_resolved.clear();
  double_gateways.clear();
}

uint32_t double_quad(const char *text) {
  unsigned a, b, c, d;
  char tail;
  if (sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return 0;
  if (a > 255 || b > 255 || c > 255 || d > 255) return 0;
  return a << 24 | b << 16 | c << 8 | d;
}

uint32_t tcpip_resolve(const char *name) {
  double_resolved.push_back(name);
  if (uint32_t q = double_quad(name)) return q;
  if (strcmp(name, "mail.example.org") == 0) return double_mail_addr;
  if (strcmp(name, "dns.example.org") == 0) return double_dns_addr;
  return 0;
}

uint32_t tcpip_parse_ip(const char *text) { return double_quad(text); }

int tcpip_add_gateway(const char *text, uint32_t) {
  double_gateways.push_back(text);
  return 1;
}
