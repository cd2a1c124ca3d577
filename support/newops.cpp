// newops.cpp: ZOLMAR's global allocation operators (memmgr): reserve and reclaim list.
//
// Everything the standard library allocates, and capmalloc's blocks, come through
// here. malloc is the only source; the reserve is held back from the start so that
// there are 4096 bytes to go on with when the heap first runs dry.
#if !ZOLMARR

#include "support/memmgr.h"

#include <cstdint>
#include <cstdlib>
#include <new>

void *heap_reserve = nullptr;
int heap_reserve_set = 0;
reclaim_block *reclaim_list = nullptr;

void set_heap_reserve(std::size_t n)
{
  heap_reserve_set = 1;
  std::free(heap_reserve);
  heap_reserve = n ? std::malloc(n) : nullptr;
}

int reserve_exhausted()
{
  return heap_reserve_set && !heap_reserve;
}

void heap_reserve_init()
{
  if (!heap_reserve_set)
    set_heap_reserve(heap_reserve_size);
}

void *heap_new(std::size_t size)
{
  std::size_t n = size ? size : 1;
  for (;;) {
    if (void *p = std::malloc(n))
      return p;
    if (!reclaim_one())
      break;
  }
  if (reserve_exhausted())
    std::abort();
  set_heap_reserve(0);
  if (void *p = std::malloc(n))
    return p;
  std::abort();
}

void heap_delete(void *p)
{
  if (!p)
    return;
  std::free(p);
  if (reserve_exhausted())
    set_heap_reserve(heap_reserve_size);
}

reclaim_block *reclaim_block_new(std::size_t header, std::size_t extra)
{
  return static_cast<reclaim_block *>(std::malloc(header + extra));
}

void reclaim_block_free(reclaim_block *block)
{
  std::free(block);
}

void reclaim_link(reclaim_block *block, void **owner)
{
  block->owner = owner;
  block->next = reclaim_list;
  block->prev = nullptr;
  reclaim_list = block;
  if (block->next)
    block->next->prev = block;
}

void reclaim_unlink(reclaim_block *block)
{
  *block->owner = nullptr;
  if (block->prev)
    block->prev->next = block->next;
  else
    reclaim_list = block->next;
  if (block->next)
    block->next->prev = block->prev;
}

void reclaim_alloc(void **owner, std::size_t n)
{
  *owner = nullptr;
  if (reserve_exhausted())
    return;
  // The header plus n must fit the size type; a larger n cannot be met anyway.
  if (n > SIZE_MAX - sizeof(reclaim_block))
    return;
  reclaim_block *block = reclaim_block_new(sizeof(reclaim_block), n);
  if (!block)
    return;
  reclaim_link(block, owner);
  *owner = block + 1;
}

// A null pointer is what the owner's variable reads after its block was taken away:
// there is nothing left to release.
void reclaim_free(void *p)
{
  if (!p)
    return;
  reclaim_block *block = static_cast<reclaim_block *>(p) - 1;
  reclaim_unlink(block);
  reclaim_block_free(block);
}

int reclaim_one()
{
  reclaim_block *block = reclaim_list;
  if (!block)
    return 0;
  reclaim_unlink(block);
  reclaim_block_free(block);
  return 1;
}

int memmgr_nop()
{
  return 0;
}

namespace {

// Exists only so that static initialisation takes the reserve.
struct heap_reserve_taker {
  heap_reserve_taker() { heap_reserve_init(); }
} heap_reserve_taker_instance;

}  // namespace

void *operator new(std::size_t size)
{
  return heap_new(size);
}

void *operator new[](std::size_t size)
{
  return heap_new(size);
}

void operator delete(void *p) noexcept
{
  heap_delete(p);
}

void operator delete[](void *p) noexcept
{
  heap_delete(p);
}

// The sized forms that the compiler calls for complete types lead to the same place.
void operator delete(void *p, std::size_t) noexcept
{
  heap_delete(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
  heap_delete(p);
}

#endif
