// alloc.h: allocation that never hands back an empty result.
//
// ZOLMAR takes blocks from the global operator new[] (which keeps a reserve and ends
// the program itself when memory is gone, see support/memmgr.h); ZOLMARR from the run
// time's allocator, ending through breakout("capmalloc", 111). Sizes are the form's
// size type (32 bits in ZOLMAR, 16 bits in ZOLMARR: a block is at most 65,535 bytes).
#pragma once
#include <cstddef>
#include "support/form.h"

// A block of n bytes, of one byte when n is 0; never null to the caller.
void *capmalloc(dos_size n);
// Releases a block of this family; null does nothing.
void capfree(void *p);
// count * size bytes, all zero; a product of 0 gives a one-byte block that is not
// cleared. A product that does not fit dos_size is treated as a request that cannot
// be met: it ends the program as exhaustion does, never hands out a short block.
void *capcalloc(dos_size count, dos_size size);
// A new block of n bytes holding the first min(usable size of p, n) bytes of p; p is
// released. The block always moves. A null p behaves as capmalloc(n).
void *caprealloc(void *p, dos_size n);
// Usable size of a block of this family (at least the size asked for). ZOLMAR: what
// the heap reports. ZOLMARR: the far heap's rule, paragraphs * 16 - 4 bytes, which
// can exceed 65,535 for the largest blocks, hence the host width.
std::size_t cap_usable_size(const void *p);
