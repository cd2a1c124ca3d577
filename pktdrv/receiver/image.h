// image.h: the assembled 16-bit code that lives in conventional memory.
//
// rx_segment_image is the whole receiver segment (receive pool, upcall_params,
// pkt_upcall, pkt_upcall_setup), laid at paragraph 0 of ZOLMAR's image and as
// ZOLMARR's first segment. stub_startup_image is ZOLMAR's loader-stub entry code,
// entered at its offset 0 with CS = its own segment, which is the paragraph right
// after the receiver segment (rx_stub_paragraph paragraphs past the load segment);
// DS = ES = PSP and the load segment = PSP + 0x10. It calls pkt_upcall_setup(0, load
// segment, 10, 1600) and far-jumps to (load segment + 0x4E0):0x0054.
//
// The offsets below are checked when the code is assembled (receiver/layout.inc).
#pragma once
#include <cstdint>

extern const uint8_t rx_segment_image[];
extern const unsigned rx_segment_image_size;
extern const uint8_t stub_startup_image[];
extern const unsigned stub_startup_image_size;

constexpr uint16_t rx_image_pool_offset = 0x0000;    // rx_pool
constexpr uint16_t rx_image_params_offset = 0x3E94;  // upcall_params: count, length, offset, segment
constexpr uint16_t rx_image_upcall_offset = 0x3E9C;  // pkt_upcall
constexpr uint16_t rx_image_setup_offset = 0x3F00;   // pkt_upcall_setup
constexpr uint16_t stub_loader_paragraph = 0x4E0;    // loader segment = load segment + this
constexpr uint16_t stub_loader_entry = 0x0054;       // loader entry offset

// Paragraphs from the load segment to the stub's start-up code.
inline unsigned rx_stub_paragraph() { return (rx_segment_image_size + 15) / 16; }
