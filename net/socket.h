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

dos_int socket(dos_int domain, dos_int type, dos_int protocol);
dos_int connect(dos_int sd, const sock_addr *address, dos_int length);
dos_int s_read(dos_int sd, void *buffer, dos_int length);
dos_int s_write(dos_int sd, const void *buffer, dos_int length);
dos_int s_close(dos_int sd);
#if !ZOLMARR
int tls_sock_read(int sd, void *buffer, int length);
int tls_sock_write(int sd, const void *buffer, int length, int flags);
int tls_sock_close(int sd);
#endif
host_entry *gethostbyname(const char *name);
