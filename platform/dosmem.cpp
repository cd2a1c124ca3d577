// dosmem.cpp: conventional memory as one shared megabyte.
//
// The driver's thread runs the receiver (which writes flag bytes and frames) while the
// main line reads them, so every byte goes through an atomic access: loads acquire
// and stores release, which on x86 are plain moves but keep the compiler from
// caching or tearing what the other thread sees.
#include "platform/dosmem.h"
#include "support/console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

alignas(64) static uint8_t dosmem[dosmem_size];

static inline uint8_t load(uint32_t a) { return __atomic_load_n(&dosmem[a], __ATOMIC_ACQUIRE); }
static inline void store(uint32_t a, uint8_t v) { __atomic_store_n(&dosmem[a], v, __ATOMIC_RELEASE); }
static inline uint32_t wrap(uint32_t a) { return a & (dosmem_size - 1); }

// The one selector and its limit: a wrong one would fault on the real machine.
static void check(uint16_t selector, uint32_t offset, size_t length) {
  if (selector != dos_ds || offset > dosmem_size || length > dosmem_size - offset) {
    con_fprintf(stderr, "dosmem: fault: selector 0x%04X offset 0x%X length %zu\n", selector,
                unsigned(offset), length);
    fflush(stdout);   // abort does not empty stdio's buffers
    abort();
  }
}

uint8_t _farpeekb(uint16_t selector, uint32_t offset) {
  check(selector, offset, 1);
  return load(offset);
}

uint16_t _farpeekw(uint16_t selector, uint32_t offset) {
  check(selector, offset, 2);
  return uint16_t(load(offset) | load(offset + 1) << 8);
}

void _farpokeb(uint16_t selector, uint32_t offset, uint8_t value) {
  check(selector, offset, 1);
  store(offset, value);
}

void _farpokew(uint16_t selector, uint32_t offset, uint16_t value) {
  check(selector, offset, 2);
  store(offset, uint8_t(value));
  store(offset + 1, uint8_t(value >> 8));
}

void dosmemget(uint32_t offset, size_t length, void *buffer) {
  check(dos_ds, offset, length);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  for (size_t i = 0; i < length; i++) out[i] = load(offset + uint32_t(i));
}

// Words of the megabyte: the array is 64-byte aligned, so an 8-aligned offset is an
// aligned word, which the host loads and stores whole (no tearing).
typedef uint64_t __attribute__((may_alias)) dos_word;
constexpr uint32_t word = sizeof(dos_word);

void dosmemget_data(uint32_t offset, size_t length, void *buffer) {
  check(dos_ds, offset, length);
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint32_t a = offset, end = offset + uint32_t(length);
  for (; a < end && a % word; a++) *out++ = __atomic_load_n(&dosmem[a], __ATOMIC_RELAXED);
  for (; end - a >= word; a += word, out += word) {
    uint64_t v = __atomic_load_n(reinterpret_cast<dos_word *>(&dosmem[a]), __ATOMIC_RELAXED);
    memcpy(out, &v, word);
  }
  for (; a < end; a++) *out++ = __atomic_load_n(&dosmem[a], __ATOMIC_RELAXED);
}

void dosmemput_data(const void *buffer, size_t length, uint32_t offset) {
  check(dos_ds, offset, length);
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  uint32_t a = offset, end = offset + uint32_t(length);
  for (; a < end && a % word; a++) __atomic_store_n(&dosmem[a], *in++, __ATOMIC_RELAXED);
  for (; end - a >= word; a += word, in += word) {
    uint64_t v;
    memcpy(&v, in, word);
    __atomic_store_n(reinterpret_cast<dos_word *>(&dosmem[a]), v, __ATOMIC_RELAXED);
  }
  for (; a < end; a++) __atomic_store_n(&dosmem[a], *in++, __ATOMIC_RELAXED);
}

void dosmemput(const void *buffer, size_t length, uint32_t offset) {
  check(dos_ds, offset, length);
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  for (size_t i = 0; i < length; i++) store(offset + uint32_t(i), in[i]);
}

uint8_t *dosmem_host(uint32_t linear) { return &dosmem[wrap(linear)]; }

void dosmem_reset() { dosmem_fill(0, dosmem_size, 0); }

uint8_t dosmem_peekb(uint32_t linear) { return load(wrap(linear)); }
void dosmem_pokeb(uint32_t linear, uint8_t value) { store(wrap(linear), value); }

uint16_t dosmem_peekw(uint32_t linear) {
  return uint16_t(load(wrap(linear)) | load(wrap(linear + 1)) << 8);
}

void dosmem_pokew(uint32_t linear, uint16_t value) {
  store(wrap(linear), uint8_t(value));
  store(wrap(linear + 1), uint8_t(value >> 8));
}

void dosmem_fill(uint32_t linear, size_t length, uint8_t value) {
  for (size_t i = 0; i < length; i++) store(wrap(linear + uint32_t(i)), value);
}
