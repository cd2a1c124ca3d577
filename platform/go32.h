// go32.h (platform): the loader stand-in and the run time's start-up information.
//
// Before main, the loader lays the executable's load image into conventional
// memory: the receiver segment at paragraph 0 of the image, the start-up code, the
// loader at 0x4E00 with its information block, the 16 KB transfer buffer at the
// loader's segment and 6,912 bytes kept past it. It runs the start-up code on the
// CPU (which sets the receiver up) and then fills the information below.
//
// Where things lie (see the memory map in dosmem.h):
//   PSP segment 0x0FF0; load segment 0x1000 (receiver segment, ZOLMARR's first
//   segment); start-up code at the paragraph behind the receiver segment; loader
//   segment 0x14E0 = transfer buffer (linear 0x14E00); block end 0x1A900.
// The loader's entry point, at loader segment:0x54 right behind its 84-byte
// information block, is host trap 0xE1 (cpu_trap_loader): reaching it is where the
// stand-in takes over from the start-up code.
//
// The platform library does not link the system's 16-bit code: the images are handed
// in with loader_set_images (platform/start/start.cpp passes the real ones from
// pktdrv/receiver/image.h; tests may pass their own).
#pragma once
#include <cstdint>

#include "platform/cpu.h"

struct go32_info_block {
  uint32_t size_of_transfer_buffer;            // 16 KB
  uint32_t linear_address_of_transfer_buffer;
  uint16_t selector_for_linear_memory;         // dos_ds
  uint16_t load_segment;                       // paragraph 0 of the image (receiver segment)
};
extern go32_info_block _go32_info_block;

constexpr uint16_t go32_loader_para = 0x4E0;      // loader segment - load segment
constexpr uint16_t go32_loader_entry = 0x0054;    // behind the information block
constexpr uint16_t go32_stub_info_size = 84;
constexpr uint32_t go32_transfer_buffer_size = 0x4000;
constexpr uint32_t go32_kept_past_tb = 6912;
constexpr uint16_t go32_loader_sp = 0x1000;       // the loader's stack, in its segment

// The 16-bit form: the program's first segment, which is the receiver segment
// (0 before loader_boot(true) has run).
uint16_t rm_first_segment();

// The images to lay: the receiver segment and the start-up code (entered at its
// offset 0). The pointers must stay valid; the bytes are copied at each boot.
void loader_set_images(const uint8_t *rx_segment, unsigned rx_segment_size,
                       const uint8_t *startup, unsigned startup_size);

// Lays the image (ZOLMAR: receiver segment, start-up code, loader; ZOLMARR: the
// receiver segment as its first segment) and runs the start-up code; 0 on success,
// -1 (with a line on the console) when no images were set, they do not fit, the start-up
// code faults or never reaches the loader's entry. Only the program's memory block
// (PSP to its end) is written: the vector table and a driver installed before stay.
// Tests may call it again after dosmem_reset().
int loader_boot(bool real_mode_form);

// The registers at the loader's entry in the last ZOLMAR boot (cs:ip = the entry).
const cpu_regs *loader_entry_state();

// The programs are started by platform/start/start.cpp, compiled into each program:
// before main it installs the packet driver the environment asks for and then runs
// loader_boot for the program's form.
