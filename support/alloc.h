// alloc.h: allocation that never hands back an empty result.
//
// ZOLMAR takes blocks from the global operator new[] (which keeps a reserve and ends
// the program itself when memory is gone); ZOLMARR from the run time's allocator,
// ending through breakout("capmalloc", 111). Sizes are the form's size type.
#pragma once
#include "support/form.h"

void *capmalloc(dos_size n);                 // n == 0 gives a one-byte block
void capfree(void *p);                       // null does nothing
void *capcalloc(dos_size count, dos_size size);
void *caprealloc(void *p, dos_size n);       // always moves; copies min(usable, n)
dos_size cap_usable_size(const void *p);     // usable size of a block of this family
