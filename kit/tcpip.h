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

// A dotted quad gives its address at once; any other name is asked of the name servers
// (NAMESERVER), tried with the DOMAINSLIST suffixes (comma-separated) as well: a name
// without a dot with the suffixes first, a name with a dot plain first; a name ending in
// '.' only plain. Each query waits at most domainto seconds (0: 4 x sockdelay). 0 when
// not found, when no name server is known, or before the kit has started.
uint32_t tcpip_resolve(const char *name);
uint32_t tcpip_parse_ip(const char *text);         // dotted quad only, 0 when malformed
uint16_t tcpip_swap16(uint16_t value);

// The gateway table: "gateway[,subnet[,mask]]", dotted quads. An entry without a subnet
// is the default route; a subnet without a mask takes its address class's mask. Returns
// 1 when added, 0 when the text is malformed or the table holds tcpip_gateway_max.
constexpr int tcpip_gateway_max = 12;
struct tcpip_gateway {
  uint32_t gateway;
  uint32_t subnet;   // 0: default route
  uint32_t mask;
};
extern tcpip_gateway tcpip_gateways[tcpip_gateway_max];
extern int tcpip_gateway_count;
int tcpip_add_gateway(const char *text, uint32_t unused);
// The gateway for a destination off our subnet: the entry whose subnet/mask holds it
// (the longest mask wins, the first among equals), else the first default; 0 for none.
uint32_t tcpip_route(uint32_t destination);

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
// As tcpip_wait_input (0 data ready, 1 closed with nothing to read), but a time-out
// (-1) leaves the connection exactly as it was: no close, no error text. For a reader
// that already holds part of what it waits for and must still answer the peer.
int tcpip_wait_data(void *record, int seconds);
const char *tcpip_error(void *record);              // last failure text, or null
int tcpip_fastread(void *record, uint8_t *buffer, int length);
int tcpip_write(void *record, const uint8_t *buffer, int length);
int tcpip_tick(void *record);                       // non-zero while the connection exists
void tcpip_close(void *record);

// Fragment reassembly, called by pkt_poll (see pktdrv/pktdrv.h for the contract).
// ip points at the IP header of a fragment in a receive slot (frame + pkt_ip_offset,
// the slot's flag byte at ip - pkt_ip_offset - 2). The fragment's buffer is taken over:
//   - the first fragment of a datagram is kept as its reassembly buffer: its flag byte
//     becomes 2, so pkt_poll no longer offers it;
//   - a later fragment's data is copied into that buffer and its own buffer freed;
//   - a fragment that cannot be used (four datagrams already under way, a datagram that
//     would not fit the 1600-byte buffer, a malformed header) is freed, and a datagram
//     it proves unusable is given up with it.
// Returns the frame pointer (slot + 2) of the buffer that now holds the whole datagram
// (20-byte header, options dropped, checksum new), or null. Freeing that frame (by the
// kit's receive, with pkt_free_buffer) is the caller's; the datagram no longer counts.
constexpr int tcpip_frag_max = 4;
constexpr uint32_t tcpip_frag_timeout_ms = 15000;
uint8_t *tcpip_frag_reassemble(uint8_t *ip);
// Gives up every datagram older than tcpip_frag_timeout_ms: frees its buffer.
void tcpip_frag_sweep();
extern int tcpip_frag_in_use;                       // datagrams under reassembly (<= 4)
extern uint32_t (*tcpip_frag_clock)();              // milliseconds; tests replace it
