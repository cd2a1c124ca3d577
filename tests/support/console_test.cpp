// Console output: both standard streams end on standard output, in order; other
// streams are left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child.h"
#include "support/console.h"

namespace {

TEST(Console, StderrTextLandsOnStdoutBetweenItsNeighbours)
{
  child_result r = run_child([] {
    std::printf("before\n");
    con_fprintf(stderr, "middle %d\n", 42);
    std::printf("after\n");
    con_fprintf(stdout, "%s-%c\n", "end", 'x');
  });
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "before\nmiddle 42\nafter\nend-x\n");
  EXPECT_EQ(r.err, "");
}

TEST(Console, PercentSignsInTextArePrintedAsThey)
{
  static int result;
  child_result r = run_child([] {
    result = con_outs("100% done %d %s %%\n");
    std::printf("[%d]", result);
  });
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "100% done %d %s %%\n[10]");
}

TEST(Console, OtherStreamsGoToTheirFile)
{
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  static FILE *file;
  file = f;
  child_result r = run_child([] {
    con_fprintf(file, "to file %d\n", 7);
    con_fputs("line\n", file);
    con_fputc('Z', file);
    std::fflush(file);
  });
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "");
  std::rewind(f);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  EXPECT_EQ(std::string(buf, n), "to file 7\nline\nZ");
  std::fclose(f);
}

TEST(Console, ResultsForAFile)
{
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(con_fprintf(f, "%05d", 12), 5);   // vfprintf's count
  EXPECT_GE(con_fputs("abc", f), 0);          // fputs: non-negative on success
  EXPECT_EQ(con_fputc(0x141, f), 0x41);       // putc gives the byte written
  std::fclose(f);
}

TEST(Console, HexBytes)
{
  struct hex_case {
    int byte;
    const char *shown;
  };
  static const hex_case cases[] = {{0, "00"}, {10, "0A"}, {171, "AB"}, {255, "FF"}, {0x1C3, "C3"}};
  static int results[5];
  child_result r = run_child([] {
    for (int i = 0; i < 5; i++) {
      results[i] = con_outhex(cases[i].byte);
      std::printf("|");
    }
    for (int v : results)
      std::printf("%d", v);
  });
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "00|0A|AB|FF|C3|11111");
}

// Results for the standard streams: the formatted length; for fputs the text's last
// character as a signed char; for fputc the argument unchanged.
TEST(Console, ResultsForStandardStreams)
{
  static int got[8];
  child_result r = run_child([] {
    got[0] = con_fprintf(stderr, "%s=%d", "ab", 123);
    got[1] = con_printf("%3s", "x");
    got[2] = con_fputs("xy", stdout);
    got[3] = con_fputs("\xE9", stderr);    // a byte above 127: negative as signed char
    got[4] = con_fputs("", stdout);        // no last character: its NUL stands in
    got[5] = con_fputc(0x141, stdout);     // prints 'A', gives back 0x141
    got[6] = con_fputc('\n', stderr);
    for (int i = 0; i < 7; i++)
      std::printf("[%d]", got[i]);
  });
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "ab=123  xxy\xE9" "A\n[6][3][121][-23][0][321][10]");
}

// A formatted text longer than the 1023 characters the buffer holds is cut there.
TEST(Console, OverlongTextIsCutAtTheBuffer)
{
  static int n, last;
  child_result r = run_child([] {
    static char text[2001];
    std::memset(text, 'q', 2000);
    text[1999] = 'z';
    n = con_fprintf(stderr, "%s", text);
    last = con_outs(text);
    std::printf("|%d|%d", n, last);
  });
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, std::string(1023, 'q') + std::string(1023, 'q') + "|1023|122");
}

}  // namespace
