// socket.h: BSD-style stream sockets over the TCP/IP kit.
//
// Sixteen slots; a descriptor is a slot index. These are C++ functions of our own and
// deliberately not the C library's socket calls: never include <sys/socket.h> next to
// this header.
#pragma once
#include <cstdint>
#include "support/form.h"

struct sock_addr {
  uint16_t family;   // 2
  uint16_t port;     // network byte order
  uint32_t addr;     // HOST byte order, as tcpip_resolve returns it
  uint8_t zero[8];
};
static_assert(sizeof(sock_addr) == 16);

struct host_entry {
  char *h_name;
  int16_t h_addrtype;   // 2
  int16_t h_length;     // 4
  uint32_t h_addr;      // host byte order
};

// One slot of the table. The slot owns its kit record and its child list; domain,
// type and protocol stay across s_close, so a closed descriptor can be connected again.
struct sock_slot {
  dos_int domain;       // only 2 is ever stored
  dos_int type;         // only 1 (stream)
  dos_int protocol;     // 6 (TCP)
  void *tcp;            // the kit's 4300-byte connection record, or null
  int16_t shut;         // non-zero: s_read gives 0, s_write EBADF (nothing sets it)
  int16_t io_seen;      // 1 after an s_read found data or an s_write reached the kit
  int16_t connected;    // 1 after connect succeeded
  int32_t rx_bytes;     // total returned by s_read
  int32_t tx_bytes;     // total returned by s_write
  int32_t spare_long;
  int16_t spare_short;
  uint8_t in_use;       // 1 while handed out by socket
  int16_t n_child;      // entries in child
  int16_t *child;       // capmalloc'd child descriptors, -1 empty; nothing fills it
};

constexpr int sock_max = 16;
constexpr dos_int sock_first_port = 1099;   // local ports run 1099..5999, then wrap
constexpr dos_int sock_last_port = 5999;
// The largest count one call moves: counts are 16-bit signed. Longer requests are cut
// to this, negative ones to 0.
constexpr dos_int sock_max_count = 32767;
constexpr int big_rxbuf_size = 16384;

extern sock_slot sock_table[sock_max];   // all zero at program start
extern uint8_t sock_init_pending;       // 1 until sock_layer_init has run
extern dos_int next_port;                // the next local port, 1099 at start
extern uint8_t *sock_big_rxbuf;          // sock_setup_rxbuf's buffer, or null

// First-use start-up: starts the kit (tcpip_init, which reads the configuration and
// ends the program itself on failure) and clears every slot from tcp on.
void sock_layer_init();

// errno values are the run time's (dos_EBADF, dos_EMFILE of support/form.h). A
// descriptor outside 0..15 ends the program: connect 32, s_read and s_wait_data 33,
// s_write 34, s_close 39.
//
// socket: the lowest free slot for (2, 1, 6 or 0); -1 with EMFILE when none is free or
//   the arguments are other. Runs the first-use start-up.
// connect: -1 with EBADF when the slot is not (2, 1, 6) of the address's family, when
//   it still holds a record (close it first), when the kit cannot start the open, when
//   the wait is cancelled, or when the connection is not established (then the kit's
//   error text is printed as "WATTCP:  %s\n" and the record is released). Each connect
//   that reaches the kit takes the next local port. Waits at most sockdelay seconds
//   (0: no limit).
// s_read: 1..length bytes that have arrived, 0 (shut, or nothing copied), -1 with EBADF
//   when the slot holds no record, -1 without errno when the peer closed (silently) or
//   after sockdelay seconds without data ("WATTCP:  %s\n"; the record stays for
//   s_close).
// s_wait_data: waits at most sockdelay seconds (0: no limit) until s_read would answer
//   at once; 1 then (data, the peer's close, or no record or shut), 0 when the time ran
//   out: unlike s_read's, this time-out prints nothing and keeps the connection open.
// s_write: length once all is queued, 0 when the connection died (errno unchanged),
//   -1 with EBADF when no record or shut.
// s_close: closes and releases the record and the child list, frees the slot (domain,
//   type, protocol kept); always 0, and a slot without a record only gets cleared.
dos_int socket(dos_int domain, dos_int type, dos_int protocol);
dos_int connect(dos_int sd, const sock_addr *address, dos_int length);
dos_int s_read(dos_int sd, void *buffer, dos_int length);
dos_int s_wait_data(dos_int sd);
dos_int s_write(dos_int sd, const void *buffer, dos_int length);
dos_int s_close(dos_int sd);
// The TLS library's socket I/O: exactly s_read, s_write (flags ignored) and s_close.
// None of them reports "try again": they block until data, end or time-out.
#if !ZOLMARR
int tls_sock_read(int sd, void *buffer, int length);
int tls_sock_write(int sd, const void *buffer, int length, int flags);
int tls_sock_close(int sd);
#endif
// Looks name up with tcpip_resolve (running the first-use start-up when pending) into
// the one static host_entry, whose h_name is its own heap copy; null when not found.
host_entry *gethostbyname(const char *name);
// Allocates the shared large receive buffer (big_rxbuf_size + 16 bytes) once; nothing
// in the system gives it to a connection.
void sock_setup_rxbuf();
