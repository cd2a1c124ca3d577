// keys.cpp: the configuration keys and the program's own settings.
//
// One table, walked in order by cfg_keyword: the first key equal to the upper-cased
// name applies its rule to the value. Each entry names its rule, the setting it writes
// and, for the text keys, how many characters the setting keeps.
#include "support/config/config.h"

#include <cctype>
#include <cstring>

#include "kit/tcpip.h"
#include "platform/dos/dosfile.h"
#include "support/console.h"

char pop3host[52] = "";
dos_int pop3port = 110;
char b64usrid[52] = "";
char b64passw[52] = "";
char maildir[82] = ".\\";
dos_int pop3sec = 0;
dos_int rettime = 90;
dos_int htmlwid = 0;
dos_int textwid = 77;
dos_int maildir_refused = 0;

struct cfg_key;
using cfg_rule = void (*)(const cfg_key &key, const char *value);

struct cfg_key {
  const char *name;
  cfg_rule rule;
  void *target;   // the setting written; its type is the rule's
  int bound;      // text keys: characters kept
};

// A server list for add_unique_server: its count and its ten addresses.
struct cfg_server_list {
  int *count;
  uint32_t *list;
};
static cfg_server_list cfg_nameservers = {&nameserver_count, nameservers};
static cfg_server_list cfg_cookies = {&cookie_count, cookies};

constexpr int cfg_server_max = 10;

// The decimal reading of atoi/atol: leading blanks, a sign, then digits up to the first
// other character; no digits give 0. The value is taken modulo 2^32, the width of the
// run time's long, so the result is defined for any text; a setting of 16 bits then
// keeps the low 16 bits (70000 gives 4464, -1 gives 65535).
static uint32_t cfg_number(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (isspace(*p)) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  uint32_t n = 0;
  for (; *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
  return negative ? 0u - n : n;
}

// The port written after a host name: 1 to 65534, else 0 (refused). Reads like atol but
// gives up as soon as the number can no longer be a port, so no long text can wrap
// round into one.
static uint32_t cfg_port(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (isspace(*p)) p++;
  if (*p == '-') return 0;
  if (*p == '+') p++;
  uint32_t n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    if (n > 65534) return 0;
  }
  return n;
}

static void cfg_copy_text(char *dest, const char *value, int bound) {
  size_t len = strnlen(value, static_cast<size_t>(bound));
  memcpy(dest, value, len);
  dest[len] = 0;
}

// ---- the rules ----

static void rule_my_ip(const cfg_key &key, const char *value) {
  switch (toupper(static_cast<unsigned char>(value[0]))) {
    case 'B': boot_mode = 1; break;
    case 'D': boot_mode = 3; break;
    case 'E': boot_mode = 7; break;
    default: *static_cast<uint32_t *>(key.target) = tcpip_resolve(value);
  }
}

static void rule_address(const cfg_key &key, const char *value) {
  *static_cast<uint32_t *>(key.target) = tcpip_resolve(value);
}

static void rule_gateway(const cfg_key &, const char *value) { tcpip_add_gateway(value, 0); }

static void rule_server(const cfg_key &key, const char *value) {
  const cfg_server_list *s = static_cast<const cfg_server_list *>(key.target);
  uint32_t a = tcpip_resolve(value);
  if (a != 0) add_unique_server(s->count, cfg_server_max, s->list, a);
}

static void rule_domain(const cfg_key &key, const char *value) {
  cfg_copy_text(tcpip_domain_buf, value, key.bound);
  tcpip_domain = tcpip_domain_buf;
}

static void rule_text(const cfg_key &key, const char *value) {
  cfg_copy_text(static_cast<char *>(key.target), value, key.bound);
}

// Files are named right behind the prefix, so a prefix cut short would silently put
// them somewhere else: a value that does not fit is refused whole (config.h).
static void rule_maildir(const cfg_key &key, const char *value) {
  maildir_refused = strlen(value) > static_cast<size_t>(key.bound);
  if (!maildir_refused) cfg_copy_text(static_cast<char *>(key.target), value, key.bound);
}

// A host name may end in ":port"; a port outside 1..65534 leaves the text whole.
static void rule_pop3host(const cfg_key &key, const char *value) {
  cfg_copy_text(pop3host, value, key.bound);
  char *colon = strrchr(pop3host, ':');
  if (!colon) return;
  uint32_t port = cfg_port(colon + 1);
  if (port == 0) return;
  *colon = 0;
  pop3port = static_cast<dos_int>(static_cast<uint16_t>(port));
}

#if !ZOLMARR
// Only a value beginning with N or n turns TLS off.
static void rule_pop3sec(const cfg_key &key, const char *value) {
  *static_cast<dos_int *>(key.target) = (static_cast<unsigned char>(value[0]) & 0xDF) ^ 'N';
}
#endif

static void rule_number16(const cfg_key &key, const char *value) {
  *static_cast<uint16_t *>(key.target) = static_cast<uint16_t>(cfg_number(value));
}

static void rule_number(const cfg_key &key, const char *value) {
  *static_cast<dos_int *>(key.target) = static_cast<dos_int>(cfg_number(value));
}

// ETHIP = hardware address , dotted quad: takes effect only on the machine whose card
// has that hardware address, so one file can serve several machines.
static void rule_ethip(const cfg_key &key, const char *value) {
  uint8_t hw[6];
  const char *rest = parse_hw_addr(value, hw);
  if (!rest || memcmp(hw, tcpip_hwaddr, sizeof hw) != 0) return;
  *static_cast<uint32_t *>(key.target) = tcpip_parse_ip(rest);
}

static void rule_print(const cfg_key &, const char *value) {
  con_outs(value);
  con_outs("\n");
}

// A relative name counts from the current directory, not from the including file's.
static void rule_include(const cfg_key &, const char *value) {
  bool optional = value[0] == '?';
  const char *name = optional ? value + 1 : value;
  int fd = dos_open_read(name, DOS_TEXT);
  if (fd >= 0) {
    dos_close(fd);
    load_config(name);
    return;
  }
  if (optional) return;
  con_outs("Unable to open '");
  con_outs(name);
  con_outs("'\n");
}

static const cfg_key cfg_keys[] = {
    {"MY_IP", rule_my_ip, &my_ip, 0},
    {"IP", rule_my_ip, &my_ip, 0},
    {"NETMASK", rule_address, &netmask, 0},
    {"GATEWAY", rule_gateway, nullptr, 0},
    {"NAMESERVER", rule_server, &cfg_nameservers, 0},
    {"COOKIE", rule_server, &cfg_cookies, 0},
    {"DOMAINSLIST", rule_domain, tcpip_domain_buf, sizeof tcpip_domain_buf - 1},
    {"HOSTNAME", rule_text, tcpip_hostname, 49},
    {"POP3HOST", rule_pop3host, pop3host, 49},
    {"B64USRID", rule_text, b64usrid, 49},
    {"B64PASSW", rule_text, b64passw, 49},
    {"MAILDIR", rule_maildir, maildir, maildir_max},
#if !ZOLMARR
    {"POP3SEC", rule_pop3sec, &pop3sec, 0},
#endif
    {"SOCKDELAY", rule_number16, &sockdelay, 0},
    {"ETHIP", rule_ethip, &my_ip, 0},
    {"MSS", rule_number16, &mss, 0},
    {"BOOTP", rule_address, &bootp_server, 0},
    {"BOOTPTO", rule_number16, &bootpto, 0},
    {"DOMAINTO", rule_number16, &domainto, 0},
    {"INACTIVE", rule_number16, &inactive, 0},
    {"MULTIHOMES", rule_number16, &multihomes, 0},
    {"DATATIMEOUT", rule_number16, &datatimeout, 0},
    {"RETTIME", rule_number, &rettime, 0},
    {"HTMLWID", rule_number, &htmlwid, 0},
    {"TEXTWID", rule_number, &textwid, 0},
    {"PRINT", rule_print, nullptr, 0},
    {"INCLUDE", rule_include, nullptr, 0},
};

// Every text key keeps room for its NUL.
static_assert(49 < sizeof pop3host && 49 < sizeof b64usrid && 49 < sizeof b64passw);
static_assert(49 < sizeof tcpip_hostname && maildir_max < sizeof maildir);

void cfg_keyword(char *name, char *value) {
  for (char *p = name; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  for (const cfg_key &key : cfg_keys) {
    if (strcmp(key.name, name) == 0) {
      key.rule(key, value);
      return;
    }
  }
  if (cfg_user_hook) cfg_user_hook(name, value);
}
