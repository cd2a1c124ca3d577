// kitpriv.h: what the kit's own modules share (not for callers of the kit).
#pragma once
#include <cstdint>
#include "kit/tcpip.h"

struct netif;

// The interface over the packet driver; null before tcpip_init has brought lwIP up.
extern netif *kit_netif;

// One pass of the stack: every pending frame into lwIP, then lwIP's due timers.
void kit_service();
// Runs the stack until done(arg) is true, tcpip_wait_cancel is set, or ms milliseconds
// pass (-1: no limit). Sleeps between passes until a frame arrives or a timer is due.
// true when done() said so.
bool kit_wait(bool (*done)(void *), void *arg, long ms);
// Seconds as the waits take them: 0 means no limit (-1 ms).
long kit_seconds_ms(unsigned seconds);
// Puts my_ip, netmask and the default gateway on the interface (and MULTIHOMES).
void kit_apply_address();
// The name servers into lwIP's resolver, in NAMESERVER order.
void kit_apply_nameservers();

// BOOTP/DHCP as boot_mode asks (0 counts as DHCP); 0 when configured, -1 when it failed.
int kit_boot();

// Aborts every open TCP connection without calling back into records (exit routine).
void kit_tcp_abort_all();
