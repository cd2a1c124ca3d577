// fake_driver.h: packet drivers planted in conventional memory for the tests: a
// handler behind an interrupt vector whose code is a CPU trap, so the interface under
// test reaches it exactly as it reaches a real driver, through the interrupt.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct fake_call {
  uint8_t ah, al;
  uint16_t bx, cx, dx, ds, si, es, di;
  std::vector<uint8_t> type;   // access_type: the CX type bytes at DS:SI; send_pkt: the frame
  uint16_t flags;              // the flags word the caller's INT pushed
  long printed;                // bytes on standard output when the call came (under capture)
  uint32_t stack;              // linear address of the driver's stack when the call came
};

struct fake_driver {
  // What the driver is.
  int cls = 1;                 // interface class driver_info reports
  bool has_driver_info = true;
  // For the probe of a driver without driver_info: the classes and the one interface
  // type (besides 0xFFFF) that access_type takes.
  std::set<int> probe_classes;
  uint16_t probe_type = 0;
  // Failures to inject: driver error codes, 0 for none.
  uint8_t ip_access_error = 0;
  uint8_t arp_access_error = 0;
  uint8_t address_error = 0;
  std::set<uint16_t> refuse_release;
  int send_refusals = 0;       // this many send_pkt calls fail before one succeeds
  uint8_t hwaddr[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  // Run at each call once it is recorded, before the driver answers (e.g. to play the
  // receiver being called while the interface is still opening).
  std::function<void(const fake_call &)> on_call;

  // What it saw.
  std::vector<fake_call> calls;
  std::set<uint16_t> live;     // handles registered and not released
  uint16_t next_handle = 0x0100;
  int count(uint8_t ah) const;
};

// Plants d's handler at seg:0 and points vector n at it. The handler carries the
// signature `signature` bytes past its entry (3 for a real driver). trap is the host
// trap number (0xE0..0xEF) this driver's code executes.
void fake_plant(fake_driver *d, int n, uint16_t seg, uint8_t trap, int signature = 3,
                const char *text = "PKT DRVR");
// Removes every trap planted by fake_plant.
void fake_unplant_all();
