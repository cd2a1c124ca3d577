// pd_machine.h: the conventional-memory machine for the packet-driver interface's
// tests, in the form the test binary is built for (ZOLMARR=0 or 1).
#pragma once
#include <cstdint>
#include <string>

#include "pktdrv/pktdrv.h"

// Zeroes memory, lays the receiver segment where the form has it and resets the
// interface's state to its initial values. ZOLMAR: the loader's transfer buffer and
// the receiver set up as the stub leaves it. ZOLMARR: the first segment, not set up.
void pd_machine_reset();
uint16_t pd_rx_segment();              // the receiver segment
uint32_t pd_pool();                    // linear address of buffer 0's flag byte
uint8_t *pd_frame(int i);              // what pkt_poll hands out for buffer i
uint8_t pd_pool_flag(int i);
uint8_t *pd_kit_open();                    // the kit's entry: the hardware address or null
// ZOLMAR: the scratch area's real-mode segment and the offset of its start.
constexpr uint16_t pd_tb_segment = 0x1000 + 0x4E0;
constexpr uint16_t pd_scratch_offset = 0x4000 + 0x800;

// Runs fn with standard output captured; returns what it printed.
template <typename F> std::string pd_output(F fn);

#include <gtest/gtest.h>
template <typename F> std::string pd_output(F fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}
