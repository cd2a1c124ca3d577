// dosmem.h (platform): the DOS machine's conventional memory, 1 MiB.
//
// One array with the real-mode interrupt vector table at 0:0. The packet driver's
// thread runs the receiver against it while the main line polls, so every access is
// a single-byte atomic load (acquire) or store (release); a word is two byte accesses.
// The calls mirror the run time's far-pointer and move-data calls: a selector and an
// offset, where dos_ds is the one selector that reaches conventional memory.
//
// Memory map of the stand-ins (linear addresses):
//   0x00000-0x003FF  real-mode interrupt vectors
//   0x00400-0x004FF  BIOS data area (left zero)
//   0x00500-0x0050F  the CPU's return sentinel: HLT at 0050:0000 (cpu.cpp)
//   0x00700-0x007FF  packet driver stand-in, resident below the program (0070:0000):
//                    handler with "PKT DRVR" at entry + 3, its name (pdhost.cpp)
//   0x0FF00-0x0FFFF  the program's PSP (segment 0x0FF0)
//   0x10000-        the load image at segment 0x1000: the receiver segment, then the
//                    start-up code; ZOLMARR's first segment is the receiver segment
//   0x14E00-0x18DFF  the loader (segment 0x14E0) and later the 16 KB transfer buffer
//   0x18E00-0x1A8FF  the 6,912 bytes kept past the transfer buffer; the program's
//                    DOS memory block ends at 0x1A900
//   0x1A900-        ZOLMARR's data the driver reads or writes (type words, hardware
//                    address, frame copy), at segment 0x1A90 (pktdrv_rm.cpp)
//   0x90000-0x9EFFF  per-thread real-mode stacks, 30 of 2 KB (cpu.cpp)
//   0x9F000-0xFFFFF  unused
// Nothing the stand-ins own lies inside the program's memory block.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t dosmem_size = 0x100000;
constexpr uint16_t dos_ds = 0x0008;     // the conventional-memory selector

constexpr uint16_t dosmem_sentinel_seg = 0x0050;   // HLT: where far calls return to
constexpr uint16_t dosmem_driver_seg = 0x0070;     // packet driver stand-in
constexpr uint16_t dosmem_psp_seg = 0x0FF0;        // the program's PSP
constexpr uint16_t dosmem_load_seg = 0x1000;       // paragraph 0 of the load image
constexpr uint32_t dosmem_program_end = 0x1A900;   // end of the program's memory block
constexpr uint32_t dosmem_stacks_base = 0x90000;   // per-thread real-mode stacks
constexpr uint32_t dosmem_stack_size = 0x800;
constexpr unsigned dosmem_stack_count = 30;

inline uint32_t rm_linear(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 4) + off; }

// A selector other than dos_ds, or an offset past the megabyte, is a program fault
// (a general protection fault on the real machine): the calls print it and abort.
uint8_t _farpeekb(uint16_t selector, uint32_t offset);
uint16_t _farpeekw(uint16_t selector, uint32_t offset);
void _farpokeb(uint16_t selector, uint32_t offset, uint8_t value);
void _farpokew(uint16_t selector, uint32_t offset, uint16_t value);
// Copies between conventional memory (linear offset) and the program's memory.
void dosmemget(uint32_t offset, size_t length, void *buffer);
void dosmemput(const void *buffer, size_t length, uint32_t offset);

// The same copies for the data of a buffer handed over by a flag byte, in word-sized
// relaxed atomic accesses: nothing orders them but the flag, so dosmemget_data goes
// after the acquire load that saw the buffer filled, and dosmemput_data before the
// release store that hands the buffer over. The bytes are those dosmemget and
// dosmemput would move; only the per-byte ordering is left out (a frame is 1.5 KB).
void dosmemget_data(uint32_t offset, size_t length, void *buffer);
void dosmemput_data(const void *buffer, size_t length, uint32_t offset);

// For real-mode code that addresses memory in place (the 16-bit form): the host
// address of a linear address. Reads and writes of shared flag bytes still go
// through the atomic calls above.
uint8_t *dosmem_host(uint32_t linear);
// Zeroes the whole megabyte (tests).
void dosmem_reset();
// The same accesses by linear address, for the stand-ins and the CPU; addresses wrap
// at the megabyte as on a real-mode machine with the A20 line off.
uint8_t dosmem_peekb(uint32_t linear);
void dosmem_pokeb(uint32_t linear, uint8_t value);
uint16_t dosmem_peekw(uint32_t linear);
void dosmem_pokew(uint32_t linear, uint16_t value);
void dosmem_fill(uint32_t linear, size_t length, uint8_t value);
