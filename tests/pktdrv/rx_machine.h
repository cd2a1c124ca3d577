// rx_machine.h: test helpers that lay the real receiver segment into conventional
// memory and call its 16-bit entries on the CPU.
#pragma once
#include <cstdint>

#include "platform/cpu.h"

// Where the tests put things in conventional memory.
constexpr uint16_t test_load_segment = 0x1000;   // receiver segment (ZOLMAR: paragraph 0 of the image)
constexpr uint16_t test_stack_segment = 0x0700;  // a stack of our own, 0x0700:0x0000..0x0FFF
constexpr uint16_t test_stack_top = 0x0800;

// Copies the receiver image to seg:0.
void rx_load(uint16_t seg);
// pkt_upcall_setup(pool_off, pool_seg, count, len) on the test stack; regs as they came back.
cpu_regs rx_setup(uint16_t seg, uint16_t pool_off, uint16_t pool_seg, uint16_t count, uint16_t len);
// Far call to seg:off on the test stack, registers in and out.
int rx_call(uint16_t seg, uint16_t off, cpu_regs *regs);
// The upcall's two calls as the driver makes them.
cpu_regs rx_first_call(uint16_t seg, uint16_t length);
cpu_regs rx_second_call(uint16_t seg, uint16_t ds, uint16_t si);
// Linear address of buffer i's flag byte in a pool at seg:0.
uint32_t rx_flag_at(uint16_t seg, int i);
