// socket.cpp: the socket layer, sixteen slots over the TCP/IP kit's connection records.
//
// Every wait happens inside the kit's wait calls, which poll the network, and lasts
// at most sockdelay seconds (0: until the kit reports what is awaited).
#include "net/socket.h"

#include <cerrno>

#include "kit/tcpip.h"
#include "support/alloc.h"
#include "support/console.h"
#include "support/www/htstring.h"

sock_slot sock_table[sock_max];
uint8_t sock_init_pending = 1;
dos_int next_port = sock_first_port;
uint8_t *sock_big_rxbuf = nullptr;

static host_entry sock_host;

// The fields a connect starts afresh: shut through spare_short.
static void sock_clear_state(sock_slot *s) {
  s->shut = 0;
  s->io_seen = 0;
  s->connected = 0;
  s->rx_bytes = 0;
  s->tx_bytes = 0;
  s->spare_long = 0;
  s->spare_short = 0;
}

static void sock_clear(sock_slot *s) {
  s->tcp = nullptr;
  sock_clear_state(s);
  s->in_use = 0;
  s->n_child = 0;
  s->child = nullptr;
}

void sock_layer_init() {
  sock_init_pending = 0;
  tcpip_init();
  for (sock_slot &s : sock_table) sock_clear(&s);
}

// The kit's text of the record's last failure; it gives none for a text of 80
// characters or more.
static void sock_report(void *record) {
  const char *text = tcpip_error(record);
  con_fprintf(stderr, "WATTCP:  %s\n", text ? text : "");
}

static int sock_count(dos_int length) {
  if (length < 0) return 0;
  return length > sock_max_count ? sock_max_count : length;
}

static bool sock_valid(dos_int sd) { return sd >= 0 && sd < sock_max; }

dos_int socket(dos_int domain, dos_int type, dos_int protocol) {
  if (sock_init_pending) sock_layer_init();
  int sd = 0;
  while (sd < sock_max && sock_table[sd].in_use) sd++;
  if (sd == sock_max || domain != 2 || type != 1 || (protocol != 6 && protocol != 0)) {
    errno = dos_EMFILE;
    return -1;
  }
  sock_slot *s = &sock_table[sd];
  s->domain = 2;
  s->type = 1;
  s->protocol = 6;
  s->in_use = 1;
  return static_cast<dos_int>(sd);
}

dos_int connect(dos_int sd, const sock_addr *address, dos_int) {
  if (!sock_valid(sd)) breakout("connect", BREAKOUT_CONNECT);
  sock_slot *s = &sock_table[sd];
  // A record still in the slot may still be known to the kit: refuse rather than lose
  // or free it under the kit's feet.
  if (!address || s->domain != address->family || s->domain != 2 || s->type != 1 ||
      s->protocol != 6 || s->tcp) {
    errno = dos_EBADF;
    return -1;
  }
  s->tcp = capmalloc(tcpip_record_size);
  uint16_t remote_port = tcpip_swap16(address->port);
  uint16_t local_port = static_cast<uint16_t>(next_port);
  next_port = next_port >= sock_last_port ? sock_first_port : next_port + 1;
  if (!tcpip_open(s->tcp, local_port, address->addr, remote_port, nullptr)) {
    errno = dos_EBADF;
    return -1;
  }
  tcpip_mode(s->tcp, 0);
  tcpip_mode(s->tcp, 0);
  sock_clear_state(s);

  uint16_t saved_in_wait = tcpip_in_wait;
  tcpip_in_wait = 1;
  int status = 0;
  if (tcpip_wait_open(s->tcp, sockdelay, nullptr, &status) == 0) {
    tcpip_in_wait = saved_in_wait;
    if (tcpip_wait_cancel) {
      errno = dos_EBADF;
      return -1;
    }
    s->connected = 1;
    return 0;
  }
  if (status == -1) sock_report(s->tcp);
  capfree(s->tcp);
  s->tcp = nullptr;
  tcpip_in_wait = saved_in_wait;
  errno = dos_EBADF;
  return -1;
}

dos_int s_read(dos_int sd, void *buffer, dos_int length) {
  if (!sock_valid(sd)) breakout("s_read", BREAKOUT_S_READ);
  sock_slot *s = &sock_table[sd];
  if (!s->tcp) {
    errno = dos_EBADF;
    return -1;
  }
  if (s->shut) return 0;
  int status = 0;
  switch (tcpip_wait_input(s->tcp, sockdelay, nullptr, &status)) {
    case 0: {
      s->io_seen = 1;
      int n = tcpip_fastread(s->tcp, static_cast<uint8_t *>(buffer), sock_count(length));
      if (n <= 0) return 0;
      s->rx_bytes += n;
      return static_cast<dos_int>(n);
    }
    case 1:   // the peer closed and everything it sent has been read
      return -1;
    default:  // no data within sockdelay; the kit has begun closing
      sock_report(s->tcp);
      return -1;
  }
}

dos_int s_wait_data(dos_int sd) {
  if (!sock_valid(sd)) breakout("s_read", BREAKOUT_S_READ);
  sock_slot *s = &sock_table[sd];
  if (!s->tcp || s->shut) return 1;
  return tcpip_wait_data(s->tcp, sockdelay) >= 0 ? 1 : 0;
}

dos_int s_write(dos_int sd, const void *buffer, dos_int length) {
  if (!sock_valid(sd)) breakout("s_write", BREAKOUT_S_WRITE);
  sock_slot *s = &sock_table[sd];
  if (!s->tcp || s->shut) {
    errno = dos_EBADF;
    return -1;
  }
  s->io_seen = 1;
  int n = tcpip_write(s->tcp, static_cast<const uint8_t *>(buffer), sock_count(length));
  if (n > 0) s->tx_bytes += n;
  return static_cast<dos_int>(n);
}

dos_int s_close(dos_int sd) {
  if (!sock_valid(sd)) breakout("s_close", BREAKOUT_S_CLOSE);
  sock_slot *s = &sock_table[sd];
  void *record = s->tcp;
  int status = 1;
  if (record && tcpip_tick(record)) {
    tcpip_close(record);
    tcpip_wait_closed(record, sockdelay, nullptr, &status);
  }
  // The slot is cleared before its children are closed, so a child entry that names
  // this slot finds nothing left to close or release.
  int16_t *child = s->child;
  int16_t n_child = s->n_child;
  sock_clear(s);
  if (n_child && child) {
    for (int i = 0; i < n_child; i++)
      if (child[i] != -1) s_close(child[i]);
    capfree(child);
  }
  if (record) {
    if (status == -1) sock_report(record);
    capfree(record);
  }
  return 0;
}

#if !ZOLMARR
int tls_sock_read(int sd, void *buffer, int length) { return s_read(sd, buffer, length); }
int tls_sock_write(int sd, const void *buffer, int length, int) {
  return s_write(sd, buffer, length);
}
int tls_sock_close(int sd) { return s_close(sd); }
#endif

host_entry *gethostbyname(const char *name) {
  if (sock_init_pending) sock_layer_init();
  if (!name) return nullptr;
  uint32_t address = tcpip_resolve(name);
  if (address == 0) return nullptr;
  // The name of the previous result is already the copy; copying a block onto itself
  // would be a fatal stop in HTSACopy.
  if (name != sock_host.h_name) HTSACopy(&sock_host.h_name, name);
  sock_host.h_addrtype = 2;
  sock_host.h_length = 4;
  sock_host.h_addr = address;
  return &sock_host;
}

void sock_setup_rxbuf() {
  if (!sock_big_rxbuf) sock_big_rxbuf = static_cast<uint8_t *>(capmalloc(big_rxbuf_size + 16));
}
