// tcpip.h: the TCP/IP kit's operations, the hooks it calls and the data it shares.
//
// The kit is a thin layer over lwIP (raw API, one thread). Addresses are IPv4 in host
// byte order. A "record" is the 4300-byte TCP connection record that the socket layer
// allocates and hands to tcpip_open; the kit keeps the whole state of that connection
// in it.
#pragma once
#include <cstdint>
#include "support/form.h"

constexpr int tcpip_record_size = 4300;

// Settings written by the configuration keys; initial values as the kit starts.
extern uint32_t my_ip;            // 0
extern uint16_t boot_mode;        // 0 none, 1 BOOTP, 3 DHCP, 7 DHCP + client identifier
extern uint32_t netmask;          // 255.255.254.0
extern int nameserver_count;      // emptied at start-up
extern uint32_t nameservers[10];
extern int cookie_count;
extern uint32_t cookies[10];
extern char tcpip_domain_buf[80]; // DOMAINSLIST text
extern char *tcpip_domain;        // null: no domain; else tcpip_domain_buf
extern char tcpip_hostname[52];   // at most 49 characters
extern uint16_t sockdelay;        // 30
extern uint16_t mss;              // 1400
extern uint32_t bootp_server;     // 255.255.255.255
extern uint16_t bootpto;          // 30
extern uint16_t domainto;         // 0: four times sockdelay
extern uint16_t inactive;         // 0
extern uint16_t multihomes;       // 0
extern uint16_t datatimeout;      // 120
extern uint8_t tcpip_hwaddr[6];   // this machine's hardware address, from the driver
extern int (*cfg_user_hook)(const char *name, const char *value);

// Saved and set by connect around its wait; a non-zero cancel makes waits give up.
extern uint16_t tcpip_in_wait;
extern uint16_t tcpip_wait_cancel;

// Starts the kit once: driver, pool clear, exit routine, load_config, BOOTP/DHCP.
// Returns only when the kit is up; a failure pauses 15 s and exits 1 or 3.
int tcpip_init();

uint32_t tcpip_resolve(const char *name);          // 0 when not found
uint32_t tcpip_parse_ip(const char *text);         // dotted quad only, 0 when malformed
int tcpip_add_gateway(const char *text, uint32_t unused);
uint16_t tcpip_swap16(uint16_t value);

using tcpip_handler = int (*)(void *);

// Active open from local_port; non-zero when started.
int tcpip_open(void *record, uint16_t local_port, uint32_t address, uint16_t port,
               tcpip_handler data_handler);
void tcpip_mode(void *record, int mode);           // clears the two low mode bits
// Waits, seconds 0 meaning no limit. The result equals *status.
//   open:   0 established, -1 failed (the kit has let go of the record)
//   input:  0 data ready, 1 closed with nothing to read, -1 time-out (close started)
//   closed: 1 gone, -1 time-out (reset sent, record let go)
int tcpip_wait_open(void *record, int seconds, tcpip_handler fn, int *status);
int tcpip_wait_input(void *record, int seconds, tcpip_handler fn, int *status);
int tcpip_wait_closed(void *record, int seconds, tcpip_handler fn, int *status);
const char *tcpip_error(void *record);              // last failure text, or null
int tcpip_fastread(void *record, uint8_t *buffer, int length);
int tcpip_write(void *record, const uint8_t *buffer, int length);
int tcpip_tick(void *record);                       // non-zero while the connection exists
void tcpip_close(void *record);

// Fragment reassembly, called by pkt_poll (see pktdrv/pktdrv.h for the contract).
// ip points at the IP header of a fragment in a receive slot. Returns the frame
// pointer (slot + 2) of a completed datagram, or null.
uint8_t *tcpip_frag_reassemble(uint8_t *ip);
void tcpip_frag_sweep();
extern int tcpip_frag_in_use;                       // datagrams under reassembly (<= 4)
