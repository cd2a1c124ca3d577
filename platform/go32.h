// go32.h (platform): the loader stand-in and the run time's start-up information.
//
// Before main, the loader lays the executable's load image into conventional
// memory: the receiver segment at paragraph 0 of the image, the start-up code, the
// loader at 0x4E00 with its information block, the 16 KB transfer buffer at the
// loader's segment and 6,912 bytes kept past it. It runs the start-up code on the
// CPU (which sets the receiver up) and then fills the information below.
#pragma once
#include <cstdint>

struct go32_info_block {
  uint32_t size_of_transfer_buffer;            // 16 KB
  uint32_t linear_address_of_transfer_buffer;
  uint16_t selector_for_linear_memory;         // dos_ds
  uint16_t load_segment;                       // paragraph 0 of the image (receiver segment)
};
extern go32_info_block _go32_info_block;

// The 16-bit form: the program's first segment, which is the receiver segment.
uint16_t rm_first_segment();

// Lays the image (ZOLMAR: receiver segment, start-up code, loader; ZOLMARR: the
// receiver segment as its first segment) and runs the start-up code; 0 on success.
// Tests may call it again after dosmem_reset().
int loader_boot(bool real_mode_form);

// The programs are started by platform/start/start.cpp, compiled into each program:
// before main it installs the packet driver the environment asks for and then runs
// loader_boot for the program's form.
