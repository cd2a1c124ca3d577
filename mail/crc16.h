// crc16.h: CRC-16/ARC, the checksum that names the mail files.
//
// Reflected polynomial 0x8005 (0xA001), initial value 0, no final inversion. The
// check value of "123456789" is 0xBB3D; no bytes give 0.
#pragma once
#include <cstdint>
#include "support/form.h"

// The CRC-16/ARC of the count bytes at data. No state, no side effects.
uint16_t crc16(const void *data, dos_size count);
