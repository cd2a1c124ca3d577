// ZOLMAR's allocation operators: the reserve's states, the reclaim list, and what
// happens when the heap runs dry (in children with a limited address space).
#include <gtest/gtest.h>

#if !ZOLMARR

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "child.h"
#include "support/memmgr.h"

namespace {

// Put the state back as static initialisation left it, whatever a test did.
class Memmgr : public ::testing::Test {
protected:
  void TearDown() override
  {
    while (reclaim_one()) {
    }
    set_heap_reserve(heap_reserve_size);
  }
};

// A child ends through abort() where the test wants to look at the state it ended
// in: the handler runs the check and exits with its result instead of dying.
int (*abort_check)();
void on_abort(int)
{
  _exit(abort_check());
}
void check_at_abort(int (*check)())
{
  abort_check = check;
  std::signal(SIGABRT, on_abort);
}

TEST_F(Memmgr, StaticInitialisationTookTheReserve)
{
  EXPECT_EQ(heap_reserve_set, 1);
  EXPECT_NE(heap_reserve, nullptr);
  EXPECT_EQ(reserve_exhausted(), 0);
  EXPECT_EQ(reclaim_list, nullptr);
  EXPECT_EQ(memmgr_nop(), 0);
}

TEST_F(Memmgr, ZeroByteAllocationsAreDistinctInBothForms)
{
  volatile size_t zero = 0;   // volatile: the compiler sees no bytes to touch otherwise
  void *a = ::operator new(zero);
  void *b = ::operator new(zero);
  void *c = ::operator new[](zero);
  void *d = ::operator new[](zero);
  EXPECT_TRUE(a && b && c && d);
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  static_cast<char *>(a)[0] = 1;
  static_cast<char *>(c)[0] = 1;
  ::operator delete(a);
  ::operator delete(b);
  ::operator delete[](c);
  ::operator delete[](d);
}

TEST_F(Memmgr, ReserveStatesAndRetakeOnRelease)
{
  set_heap_reserve(0);
  EXPECT_EQ(reserve_exhausted(), 1);
  // Releasing null retakes nothing, in either form.
  ::operator delete(nullptr);
  ::operator delete[](nullptr);
  EXPECT_EQ(reserve_exhausted(), 1);
  heap_reserve_init();   // already set up: takes nothing
  EXPECT_EQ(heap_reserve, nullptr);
  // The first release of a real block takes the reserve again.
  void *volatile p = ::operator new(16);   // volatile: the pair must not be elided
  ::operator delete(p);
  EXPECT_EQ(reserve_exhausted(), 0);
  EXPECT_NE(heap_reserve, nullptr);
}

TEST_F(Memmgr, ReclaimListLinksNewestFirstAndUnlinks)
{
  void *a = nullptr, *b = nullptr, *c = nullptr;
  reclaim_alloc(&a, 100);
  reclaim_alloc(&b, 0);
  reclaim_alloc(&c, 30);
  ASSERT_TRUE(a && b && c);
  // The owner's bytes lie right behind the header.
  EXPECT_EQ(static_cast<void *>(reclaim_list + 1), c);
  EXPECT_EQ(reclaim_list->owner, &c);
  EXPECT_EQ(reclaim_list->prev, nullptr);
  EXPECT_EQ(static_cast<void *>(reclaim_list->next + 1), b);
  EXPECT_EQ(static_cast<void *>(reclaim_list->next->next + 1), a);
  EXPECT_EQ(reclaim_list->next->next->next, nullptr);
  EXPECT_EQ(reclaim_list->next->prev, reclaim_list);
  static_cast<char *>(a)[99] = 1;

  // Out of the middle: the neighbours close ranks.
  reclaim_free(b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(static_cast<void *>(reclaim_list->next + 1), a);
  EXPECT_EQ(reclaim_list->next->prev, reclaim_list);

  // Taken away newest first, each owner cleared.
  EXPECT_EQ(reclaim_one(), 1);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(reclaim_list->prev, nullptr);
  EXPECT_EQ(reclaim_one(), 1);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(reclaim_list, nullptr);
  EXPECT_EQ(reclaim_one(), 0);
  EXPECT_EQ(reclaim_list, nullptr);
  reclaim_free(nullptr);   // an owner whose block was taken away: nothing to do
}

TEST_F(Memmgr, NoReclaimableBufferWhileTheReserveIsGivenUp)
{
  set_heap_reserve(0);
  int marker;
  void *owner = &marker;
  reclaim_alloc(&owner, 64);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(reclaim_list, nullptr);
}

TEST_F(Memmgr, ReclaimAllocThatCannotBeMetLinksNothing)
{
  int marker;
  void *owner = &marker;
  reclaim_alloc(&owner, SIZE_MAX - 8);
  EXPECT_EQ(owner, nullptr);
  reclaim_alloc(&owner, SIZE_MAX / 2);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(reclaim_list, nullptr);
}

// The all-ones size of an overflowed array count: the reclaimable blocks go, then the
// reserve, then abort; nothing reaches the caller.
TEST_F(Memmgr, ImpossibleSizeSpendsListAndReserveThenAborts)
{
  static void *a, *b, *c;
  child_result r = run_child([] {
    reclaim_alloc(&a, 1000);
    reclaim_alloc(&b, 1000);
    reclaim_alloc(&c, 1000);
    if (!a || !b || !c)
      _exit(90);
    check_at_abort([] {
      if (a || b || c || reclaim_list)
        return 91;
      if (!reserve_exhausted())
        return 92;
      return 77;
    });
    volatile size_t all_ones = SIZE_MAX;
    (void)::operator new[](all_ones);
    _exit(93);   // never: it does not return
  });
  EXPECT_TRUE(exited_with(r, 77)) << r.status;
}

TEST_F(Memmgr, AbortEndsTheProcessWithoutExitHandlers)
{
  child_result r = run_child([] {
    std::atexit([] { std::printf("atexit ran"); });
    volatile size_t all_ones = SIZE_MAX;
    (void)::operator new(all_ones);
    std::printf("returned");
  });
  EXPECT_TRUE(killed_by(r, SIGABRT)) << r.status;
  EXPECT_EQ(r.out, "");
}

// With the reserve held, a request malloc cannot meet frees the reserve and is tried
// once more; the next release takes the reserve again.
TEST_F(Memmgr, DryHeapGivesUpTheReserveAndRetakesIt)
{
  if (SUPPORT_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  child_result r = run_child([] {
    if (!exhaust_heap(1 << 20))
      _exit(97);
    if (std::malloc(2048))
      _exit(10);   // the heap is not dry: the test proves nothing
    if (reserve_exhausted())
      _exit(11);
    char *p = static_cast<char *>(::operator new(2048));
    p[2047] = 1;
    if (!reserve_exhausted())
      _exit(12);
    ::operator delete(p);
    if (reserve_exhausted() || !heap_reserve)
      _exit(13);
    _exit(0);
  });
  EXPECT_TRUE(exited_with(r, 0)) << r.status;
}

// Once the reserve is given up, the next failure aborts at once.
TEST_F(Memmgr, DryHeapWithReserveGivenUpAborts)
{
  if (SUPPORT_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  child_result r = run_child([] {
    if (!exhaust_heap(1 << 20))
      _exit(97);
    char *p = static_cast<char *>(::operator new[](2048));
    p[0] = 1;
    if (!reserve_exhausted())
      _exit(12);
    check_at_abort([] { return reserve_exhausted() ? 77 : 14; });
    (void)::operator new[](3000);
    _exit(15);
  });
  EXPECT_TRUE(exited_with(r, 77)) << r.status;
}

// Reclaimable blocks are taken newest first, one per failed malloc, and the reserve
// stays untouched while any is left.
TEST_F(Memmgr, DryHeapTakesReclaimableBlocksNewestFirst)
{
  if (SUPPORT_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  static void *older, *newer;
  child_result r = run_child([] {
    reclaim_alloc(&older, 8192);
    reclaim_alloc(&newer, 8192);
    if (!older || !newer)
      _exit(90);
    if (!exhaust_heap(1 << 20))
      _exit(97);
    char *p = static_cast<char *>(::operator new(6000));
    p[5999] = 1;
    if (newer || !older)
      _exit(20);
    if (reserve_exhausted())
      _exit(21);
    char *q = static_cast<char *>(::operator new(6000));
    q[5999] = 1;
    if (older || reclaim_list)
      _exit(22);
    if (reserve_exhausted())
      _exit(23);
    // The list is empty now: the next one that does not fit spends the reserve.
    char *s = static_cast<char *>(::operator new(3000));
    s[2999] = 1;
    if (!reserve_exhausted())
      _exit(24);
    _exit(0);
  });
  EXPECT_TRUE(exited_with(r, 0)) << r.status;
}

// A failure before static initialisation reached the unit: the state goes to given
// up, the initialiser then takes nothing, and the next release takes the reserve.
TEST_F(Memmgr, FailureBeforeInitialisationLeavesTheReserveToTheNextRelease)
{
  static void *spare;
  child_result r = run_child([] {
    spare = std::malloc(8192);
    std::free(heap_reserve);
    heap_reserve = nullptr;
    heap_reserve_set = 0;   // as at load
    check_at_abort([] {
      if (!reserve_exhausted())
        return 30;
      heap_reserve_init();
      if (heap_reserve)
        return 31;
      heap_delete(spare);
      return heap_reserve && !reserve_exhausted() ? 77 : 32;
    });
    volatile size_t all_ones = SIZE_MAX;
    (void)::operator new(all_ones);
    _exit(33);
  });
  EXPECT_TRUE(exited_with(r, 77)) << r.status;
}

}  // namespace

#endif
