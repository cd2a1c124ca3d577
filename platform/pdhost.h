// pdhost.h (platform): the packet driver stand-in.
//
// A driver that speaks the Packet Driver Specification from a software interrupt
// 0x60..0x80 whose handler carries "PKT DRVR" three bytes past its entry. Frames from
// the wire reach the registered receiver by its two far calls, run on the CPU from
// the driver's own thread. The wire is chosen from the environment:
//   PKTDRV=slirp (default) | slirp:local | tap:NAME | tun:NAME | none; PKTDRV_INT=0xNN
//
// In conventional memory the driver is resident at 0070:0000 (below the program):
//   EB 0A 90 "PKT DRVR" 00 | CD E0 (host trap 0xE0) | CA 02 00 (RETF 2)
// so the signature stands three bytes past the entry and the handler hands back the
// flags it sets (carry and DH = error code on failure). Functions: driver_info (1),
// access_type (2), release_type (3), send_pkt (4), get_address (6); others give
// BAD_COMMAND. Up to 8 handles.
//
// Receiving: the wire's frames go into a card ring of 64 frames. The driver's thread
// offers the ring's oldest frame to the handle whose type template matches (the
// longest match; a type length 0 matches every frame; on Ethernet the template is
// compared with the type field at byte 12) by the two far calls, run on its own CPU
// as an interrupt would (IF clear, its own stack). A 0:0 answer to a frame the link
// carries (1514 bytes on Ethernet, 1500 on SLIP) means the pool is full: the frame stays
// in the ring and is offered again when the driver is woken (a send, pdhost_wait_frame)
// or after 1 ms; it is dropped when it has been refused for 2 seconds, or when the ring
// is full as the wire brings a new one. A longer frame (a wire with a larger MTU) is
// dropped at its first refusal, as a real driver drops it. Ethernet frames shorter than
// 60 bytes are padded with zeros to 60, as a card receives them. Frames no handle wants
// are dropped.
//
// Like every stand-in's, the driver's messages are console output (support/console.h): they
// reach standard output in order with the program's own, as on the DOS machine's screen.
#pragma once
#include <cstdint>

struct pd_wire;

// Packet Driver Specification error codes (DH when carry is set).
enum {
  pd_bad_handle = 1, pd_no_class = 2, pd_no_type = 3, pd_no_number = 4, pd_bad_type = 5,
  pd_no_space = 9, pd_type_inuse = 10, pd_bad_command = 11, pd_cant_send = 12,
};
constexpr uint16_t pd_driver_type = 1;       // DX of driver_info, accepted by access_type
constexpr int pd_ring_frames = 64;
constexpr int pd_max_handles = 8;

// Installs the driver the environment asks for; 0 on success, 0 also for "none";
// -1 after a line on the console (unknown PKTDRV, PKTDRV_INT outside 0x60..0x80, a wire
// that cannot be opened). The driver is removed again at exit.
int pdhost_install_from_env();
// Installs the driver over a wire of the caller's on vector 0x60..0x80 (tests, and
// the above). The driver owns the wire from here on. 0, or -1.
int pdhost_install(pd_wire *wire, int vector);
// A frame from the wire (any thread); queued in the card ring.
void pdhost_input(const uint8_t *frame, int length);
// Wakes the driver's thread (any thread), e.g. when the wire has work.
void pdhost_wake();

// Counts since the driver was installed.
struct pdhost_stats {
  uint64_t delivered;        // frames handed to a receiver
  uint64_t refused;          // offers answered 0:0 (the frame stayed in the ring)
  uint64_t dropped_full;     // the ring was full
  uint64_t dropped_stale;    // refused for too long
  uint64_t dropped_long;     // refused, and longer than the link carries
  uint64_t dropped_unwanted; // no handle's template matched
  uint64_t receiver_faults;  // the receiver's code faulted (frame dropped)
  uint64_t sent;             // frames send_pkt passed to the wire
};
void pdhost_get_stats(pdhost_stats *stats);
// Stops the driver's thread and removes its vector (tests).
void pdhost_uninstall();

// The kit's wait: sleeps until the driver has handed a frame to a receiver since
// the last call, or timeout_ms passes (-1: no limit). Returns 1 for a frame, 0 else.
// It first wakes the driver, so frames a full pool refused are offered again at once.
// Without a driver it just sleeps the timeout (and returns 0 at once for -1).
int pdhost_wait_frame(int timeout_ms);
