// alloc.cpp: capmalloc and its companions, over the form's allocator.
//
// The two programs differ only in where a block comes from and how its usable size
// is known; that seam is the cap_block_* trio below.
#include "support/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "support/console.h"

namespace {

#if ZOLMARR

// The 16-bit far heap hands out whole 16-byte paragraphs, the first 4 bytes of which
// are its block header, so a block's usable size is paragraphs * 16 - 4. The host
// block is made that large, so reading up to the usable size stays inside it. Its
// size is kept in a host header of 16 bytes, which keeps the caller's bytes aligned
// for the host's types.
constexpr std::size_t far_header = 4;
constexpr std::size_t paragraph = 16;
constexpr std::size_t host_header = 16;

std::size_t far_usable(dos_size n)
{
  std::size_t paragraphs = (static_cast<std::size_t>(n) + far_header + paragraph - 1) / paragraph;
  return paragraphs * paragraph - far_header;
}

void *cap_block_new(dos_size n)
{
  std::size_t usable = far_usable(n);
  auto *base = static_cast<unsigned char *>(std::malloc(host_header + usable));
  if (!base)
    breakout("capmalloc", BREAKOUT_NO_MEMORY);
  std::memcpy(base, &usable, sizeof usable);
  return base + host_header;
}

void cap_block_free(void *p)
{
  std::free(static_cast<unsigned char *>(p) - host_header);
}

std::size_t cap_block_usable(const void *p)
{
  std::size_t usable;
  std::memcpy(&usable, static_cast<const unsigned char *>(p) - host_header, sizeof usable);
  return usable;
}

[[noreturn]] void cap_unmeetable()
{
  breakout("capmalloc", BREAKOUT_NO_MEMORY);
}

#else

// operator new[] never returns empty-handed (support/newops.cpp); it sits on malloc,
// so the heap itself knows each block's usable size.
void *cap_block_new(dos_size n)
{
  return ::operator new[](n);
}

void cap_block_free(void *p)
{
  ::operator delete[](p);
}

std::size_t cap_block_usable(const void *p)
{
  return malloc_usable_size(const_cast<void *>(p));
}

// A request of the largest size gives the reserve up, fails again and aborts.
[[noreturn]] void cap_unmeetable()
{
  volatile std::size_t all_ones = SIZE_MAX;   // volatile: a constant this size draws a warning
  (void)::operator new[](all_ones);
  std::abort();
}

#endif

}  // namespace

void *capmalloc(dos_size n)
{
  return cap_block_new(n ? n : 1);
}

void capfree(void *p)
{
  if (p)
    cap_block_free(p);
}

void *capcalloc(dos_size count, dos_size size)
{
  std::uint64_t total = static_cast<std::uint64_t>(count) * size;
  if (total > static_cast<dos_size>(-1))
    cap_unmeetable();
  void *p = capmalloc(static_cast<dos_size>(total));
  if (total)
    std::memset(p, 0, static_cast<std::size_t>(total));
  return p;
}

void *caprealloc(void *p, dos_size n)
{
  void *fresh = capmalloc(n);
  if (!p)
    return fresh;
  std::size_t usable = cap_block_usable(p);
  std::size_t count = usable < n ? usable : n;
  if (count)
    std::memcpy(fresh, p, count);
  capfree(p);
  return fresh;
}

std::size_t cap_usable_size(const void *p)
{
  return p ? cap_block_usable(p) : 0;
}
