// memmgr.h: ZOLMAR's global allocation operators, with a reserve and reclaimable blocks.
//
// operator new, new[], delete and delete[] are replaced (support/newops.cpp): an
// allocation never comes back empty and never throws. When malloc fails, the newest
// reclaimable block is taken away and the allocation retried, until none is left;
// then the 4096-byte reserve, held from static initialisation on, is given up and the
// allocation tried once more; when that fails too, or the reserve was already given
// up, the program ends through abort(). The next release of a non-null block retakes
// the reserve. ZOLMARR has none of this: it uses the run time's operators.
#pragma once
#include <cstddef>

#if !ZOLMARR

constexpr std::size_t heap_reserve_size = 4096;

// Process-wide reserve state: the held block (never read or written) or null, and
// whether set_heap_reserve has ever run. Given up = set and null.
extern void *heap_reserve;
extern int heap_reserve_set;

// A block of size bytes (1 when size is 0); never null, no exception, no new-handler.
void *heap_new(std::size_t size);
// Releases p (null does nothing) and retakes a given-up reserve.
void heap_delete(void *p);
// Marks the reserve set up; frees the held block; takes a new one of n bytes when n is
// not 0 (null when malloc fails), else leaves none.
void set_heap_reserve(std::size_t n);
// 1 when the reserve is given up, else 0.
int reserve_exhausted();
// Takes the reserve unless set_heap_reserve already ran. Run by a static object.
void heap_reserve_init();

// The header in front of a reclaimable buffer, in the same heap block. The owner's
// variable points just past it.
struct reclaim_block {
  reclaim_block *next;   // next older block, null for the oldest
  reclaim_block *prev;   // next newer block, null for the head
  void **owner;          // the owner's pointer variable, cleared when taken away
};
// Newest registered block, null when none.
extern reclaim_block *reclaim_list;

// Writes through owner a buffer of n bytes the allocator may take away under memory
// pressure (clearing *owner), or null: while the reserve is given up, or when malloc
// fails. Nothing is linked on failure.
void reclaim_alloc(void **owner, std::size_t n);
// Takes back a buffer that reclaim_alloc handed out and that was not taken away:
// clears the owner's variable and releases the block. Null does nothing.
void reclaim_free(void *p);
// Takes the newest block away: 1, or 0 when the list is empty.
int reclaim_one();
void reclaim_link(reclaim_block *block, void **owner);
void reclaim_unlink(reclaim_block *block);
// One malloc of header + extra bytes; null on failure (no reclaiming, no reserve).
reclaim_block *reclaim_block_new(std::size_t header, std::size_t extra);
void reclaim_block_free(reclaim_block *block);
// Does nothing and gives 0.
int memmgr_nop();

#endif
