// dosmem.h (platform): the DOS machine's conventional memory, 1 MiB.
//
// One array with the real-mode interrupt vector table at 0:0. The packet driver's
// thread runs the receiver against it while the main line polls, so every access is
// a single-byte atomic load (acquire) or store (release); a word is two byte accesses.
// The calls mirror the run time's far-pointer and move-data calls: a selector and an
// offset, where dos_ds is the one selector that reaches conventional memory.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t dosmem_size = 0x100000;
constexpr uint16_t dos_ds = 0x0008;     // the conventional-memory selector

inline uint32_t rm_linear(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 4) + off; }

uint8_t _farpeekb(uint16_t selector, uint32_t offset);
uint16_t _farpeekw(uint16_t selector, uint32_t offset);
void _farpokeb(uint16_t selector, uint32_t offset, uint8_t value);
void _farpokew(uint16_t selector, uint32_t offset, uint16_t value);
// Copies between conventional memory (linear offset) and the program's memory.
void dosmemget(uint32_t offset, size_t length, void *buffer);
void dosmemput(const void *buffer, size_t length, uint32_t offset);

// For real-mode code that addresses memory in place (the 16-bit form): the host
// address of a linear address. Reads and writes of shared flag bytes still go
// through the atomic calls above.
uint8_t *dosmem_host(uint32_t linear);
// Zeroes the whole megabyte (tests).
void dosmem_reset();
