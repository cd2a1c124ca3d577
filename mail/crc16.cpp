// crc16.cpp: CRC-16/ARC without a lookup table.
//
// For each byte, t = (crc ^ b) & 0xFF; the eight shift-and-xor steps of the reflected
// polynomial collapse to (t << 6) ^ (t << 7), plus 0xC001 when t has odd parity.
#include "mail/crc16.h"

static int odd_parity(unsigned t)
{
  t ^= t >> 4;
  t ^= t >> 2;
  t ^= t >> 1;
  return t & 1;
}

uint16_t crc16(const void *data, dos_size count)
{
  const unsigned char *p = static_cast<const unsigned char *>(data);
  unsigned crc = 0;
  for (dos_size i = 0; i < count; i++) {
    unsigned t = (crc ^ p[i]) & 0xFF;
    crc = (crc >> 8) ^ (t << 6) ^ (t << 7);
    if (odd_parity(t))
      crc ^= 0xC001;
    crc &= 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}
