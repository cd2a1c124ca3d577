// capmalloc and its companions, in the form this binary is built for.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#include "child.h"
#include "support/alloc.h"

namespace {

TEST(Capmalloc, ZeroBytesGiveDistinctUsableBlocks)
{
  char *a = static_cast<char *>(capmalloc(0));
  char *b = static_cast<char *>(capmalloc(0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_GE(cap_usable_size(a), 1u);
  a[0] = 'a';
  b[0] = 'b';
  EXPECT_EQ(a[0], 'a');
  capfree(a);
  capfree(b);
  capfree(nullptr);
}

TEST(Capmalloc, UsableSizeCoversTheRequest)
{
  for (dos_size n : {1u, 11u, 12u, 13u, 100u, 4300u, 65535u}) {
    void *p = capmalloc(n);
    EXPECT_GE(cap_usable_size(p), n);
    std::memset(p, 0x5A, cap_usable_size(p));   // every usable byte is the caller's
    capfree(p);
  }
}

#if ZOLMARR
// The far heap gives whole paragraphs less its 4-byte header.
TEST(Capmalloc, FarHeapUsableSizes)
{
  struct size_case {
    dos_size asked;
    size_t usable;
  };
  const size_case cases[] = {{0, 12}, {1, 12}, {11, 12}, {12, 12}, {13, 28},
                             {28, 28}, {29, 44}, {4300, 4300}, {4301, 4316}, {65535, 65548}};
  for (const size_case &c : cases) {
    void *p = capmalloc(c.asked);
    EXPECT_EQ(cap_usable_size(p), c.usable) << c.asked;
    capfree(p);
  }
}
#endif

TEST(Caprealloc, NullBehavesAsCapmalloc)
{
  void *p = caprealloc(nullptr, 20);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(cap_usable_size(p), 20u);
  capfree(p);
}

TEST(Caprealloc, KeepsTheOldStartAndMoves)
{
  struct move_case {
    dos_size to;
    size_t kept;   // bytes of the old text that must arrive
  };
  const move_case cases[] = {{100, 11}, {11, 11}, {4, 4}, {1, 1}};
  for (const move_case &c : cases) {
    char *old = static_cast<char *>(capmalloc(11));
    std::memcpy(old, "0123456789", 11);
    char *fresh = static_cast<char *>(caprealloc(old, c.to));
    ASSERT_NE(fresh, nullptr);
    EXPECT_GE(cap_usable_size(fresh), c.to);
    EXPECT_EQ(std::memcmp(fresh, "0123456789", c.kept), 0) << c.to;
    capfree(fresh);
  }
}

// Growing copies the old block's whole usable size, no more: the bytes past the text
// but inside the block arrive too.
TEST(Caprealloc, CopiesTheUsableSizeOfTheOldBlock)
{
  unsigned char *old = static_cast<unsigned char *>(capmalloc(11));
  size_t usable = cap_usable_size(old);
  for (size_t i = 0; i < usable; i++)
    old[i] = static_cast<unsigned char>(i + 1);
  unsigned char *fresh = static_cast<unsigned char *>(caprealloc(old, 200));
  for (size_t i = 0; i < usable; i++)
    ASSERT_EQ(fresh[i], static_cast<unsigned char>(i + 1)) << i;
  capfree(fresh);
}

TEST(Caprealloc, ToZeroGivesAFreshOneByteBlock)
{
  char *old = static_cast<char *>(capmalloc(50));
  std::memset(old, 'x', 50);
  char *fresh = static_cast<char *>(caprealloc(old, 0));
  ASSERT_NE(fresh, nullptr);
  EXPECT_GE(cap_usable_size(fresh), 1u);
  fresh[0] = 'y';
  capfree(fresh);
}

TEST(Capcalloc, ClearsTheBlock)
{
  // A block of the same size, filled and released first, is likely the one reused.
  unsigned char *dirty = static_cast<unsigned char *>(capmalloc(100));
  std::memset(dirty, 0xAB, 100);
  capfree(dirty);
  unsigned char *p = static_cast<unsigned char *>(capcalloc(10, 10));
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(p[i], 0) << i;
  capfree(p);
}

TEST(Capcalloc, ZeroProductGivesAOneByteBlock)
{
  for (auto [count, size] : {std::pair<dos_size, dos_size>{0, 5}, {5, 0}, {0, 0}}) {
    char *p = static_cast<char *>(capcalloc(count, size));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(cap_usable_size(p), 1u);
    p[0] = 1;
    capfree(p);
  }
}

// A product that does not fit the size type must not come back as a short block.
TEST(Capcalloc, ProductTooLargeEndsTheProgram)
{
  child_result r = run_child([] {
#if ZOLMARR
    capcalloc(300, 300);                 // 90,000 bytes: more than a 16-bit block
#else
    capcalloc(0x10000, 0x10000);         // 2^32: more than a 32-bit size
#endif
    std::printf("returned");
  });
#if ZOLMARR
  EXPECT_TRUE(exited_with(r, 111)) << r.status;
  EXPECT_EQ(r.out, "zolmar:  breakout( ) called from:  capmalloc( ).  Program terminating . . .\n");
#else
  EXPECT_TRUE(killed_by(r, SIGABRT)) << r.status;
  EXPECT_EQ(r.out, "");
#endif
}

#if ZOLMARR
// Real exhaustion: allocate in a limited address space until the run time says no.
TEST(Capmalloc, ExhaustionEndsThroughBreakout)
{
  if (SUPPORT_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  child_result r = run_child([] {
    if (!exhaust_heap(1 << 20))
      _exit(97);
    for (;;)
      capmalloc(65535);
  });
  EXPECT_TRUE(exited_with(r, 111)) << r.status;
  EXPECT_EQ(r.out, "zolmar:  breakout( ) called from:  capmalloc( ).  Program terminating . . .\n");
}
#else
// Real exhaustion: capmalloc never returns empty; the reserve is given up, and when
// even that is spent the process aborts without running its exit handlers.
TEST(Capmalloc, ExhaustionGivesUpTheReserveThenAborts)
{
  if (SUPPORT_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
  child_result r = run_child([] {
    std::atexit([] { std::printf("atexit ran"); });
    if (!exhaust_heap(1 << 20))
      _exit(97);
    // Fits in the freed reserve: comes back although malloc had nothing left.
    char *p = static_cast<char *>(capmalloc(2000));
    p[1999] = 1;
    if (write(1, "got block\n", 10) != 10)
      _exit(98);
    for (;;)
      capmalloc(3000);
  });
  EXPECT_TRUE(killed_by(r, SIGABRT)) << r.status;
  EXPECT_EQ(r.out, "got block\n");   // "atexit ran" never comes: abort runs no handlers
}
#endif

}  // namespace
