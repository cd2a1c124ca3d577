// pdhost.h (platform): the packet driver stand-in.
//
// A driver that speaks the Packet Driver Specification from a software interrupt
// 0x60..0x80 whose handler carries "PKT DRVR" three bytes past its entry. Frames from
// the wire reach the registered receiver by its two far calls, run on the CPU from
// the driver's own thread. The wire is chosen from the environment:
//   PKTDRV=slirp (default) | slirp:local | tap:NAME | tun:NAME | none; PKTDRV_INT=0xNN
#pragma once
#include <cstdint>

// Installs the driver the environment asks for; 0 on success, 0 also for "none".
int pdhost_install_from_env();
// Stops the driver's thread and removes its vector (tests).
void pdhost_uninstall();

// The kit's wait: sleeps until the driver has handed a frame to a receiver since
// the last call, or timeout_ms passes (-1: no limit). Returns 1 for a frame, 0 else.
int pdhost_wait_frame(int timeout_ms);
