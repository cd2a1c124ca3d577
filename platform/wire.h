// wire.h (platform): the wires beneath the packet driver stand-in.
//
// A wire carries whole frames between the driver and the world: Ethernet frames for
// class 1, raw IP datagrams for class 6. The driver's thread polls the wire's file
// descriptors and lets it dispatch; the wire hands every frame it receives to
// pdhost_input, from whatever thread it runs on. send is called from the thread that
// called the driver's send_pkt (the main line).
#pragma once
#include <cstdint>

struct pollfd;

struct pd_wire {
  int if_class;              // 1 Ethernet, 6 SLIP
  uint8_t hwaddr[6];         // the card's address (class 1)
  const char *name;          // the driver's name, as driver_info reports it
  // One frame out; 0, or -1 when the wire could not take it.
  int (*send)(pd_wire *wire, const uint8_t *frame, int length);
  // Driver thread, before it sleeps: adds up to max descriptors to fds and may lower
  // *timeout_ms (-1: no limit). Returns the number added.
  int (*prepare)(pd_wire *wire, pollfd *fds, int max, int *timeout_ms);
  // Driver thread, after it woke: the same descriptors with their events.
  void (*dispatch)(pd_wire *wire, pollfd *fds, int n);
  void (*close)(pd_wire *wire);
};

// PKTDRV=slirp / slirp:local (outbound connections bound to 127.0.0.1). Null after a
// line on the console when it cannot be made. Sets SIGPIPE to be ignored for the process, so
// that a peer that went away shows as a failed write, never as the program's death.
pd_wire *wire_slirp_open(bool local_only);
// PKTDRV=tap:NAME (class 1) / tun:NAME (class 6), IFF_NO_PI. Null after a line on the console.
pd_wire *wire_tap_open(const char *ifname, bool tun);
