// Owned texts and the field cutter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "support/alloc.h"
#include "support/www/htstring.h"

namespace {

const std::string stop_line_88 =
    "zolmar:  breakout( ) called from:  HTSACopy( ).  Program terminating . . .\n";

char *owned(const char *text)
{
  char *p = nullptr;
  HTSACopy(&p, text);
  return p;
}

TEST(HTSACopy, NullSourceReleasesTheDestination)
{
  char *dest = owned("held text");
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(HTSACopy(&dest, nullptr), nullptr);
  EXPECT_EQ(dest, nullptr);
  // Null into null: only the null result.
  EXPECT_EQ(HTSACopy(&dest, nullptr), nullptr);
  EXPECT_EQ(dest, nullptr);
}

TEST(HTSACopy, MakesASeparateCopy)
{
  char source[] = "mail.example";
  char *dest = owned("something else, longer");
  char *result = HTSACopy(&dest, source);
  EXPECT_EQ(result, dest);
  ASSERT_NE(dest, source);
  EXPECT_STREQ(dest, "mail.example");
  EXPECT_STREQ(source, "mail.example");
  dest[0] = 'M';                      // the copy is the destination's own
  EXPECT_STREQ(source, "mail.example");
  EXPECT_EQ(HTSACopy(&dest, ""), dest);
  EXPECT_STREQ(dest, "");
  capfree(dest);
}

// A source inside the destination's own block, past its start, is copied before the
// block is released.
TEST(HTSACopy, SourceInsideTheDestinationBlock)
{
  char *dest = owned("pop.example.net");
  HTSACopy(&dest, dest + 4);
  EXPECT_STREQ(dest, "example.net");
  capfree(dest);
}

TEST(HTSACopy, FatalStops)
{
  struct stop_case {
    void (*body)();
  };
  const stop_case cases[] = {
      {[] {
        char *dest = owned("self");
        HTSACopy(&dest, dest);   // the destination's own block
      }},
      {[] { HTSACopy(nullptr, "x"); }},
      {[] { HTSACopy(nullptr, nullptr); }},
  };
  for (const stop_case &c : cases) {
    child_result r = run_child(c.body);
    EXPECT_TRUE(exited_with(r, 88)) << r.status;
    EXPECT_EQ(r.out, stop_line_88);
  }
}

TEST(HTSACat, AppendsAndCopiesOntoNull)
{
  char *dest = nullptr;
  EXPECT_STREQ(HTSACat(&dest, "abc"), "abc");
  EXPECT_STREQ(HTSACat(&dest, "def"), "abcdef");
  EXPECT_STREQ(dest, "abcdef");
  EXPECT_GE(cap_usable_size(dest), 7u);
  capfree(dest);
}

TEST(HTSACat, NullOrEmptySourceChangesNothing)
{
  char *dest = owned("keep");
  char *before = dest;
  EXPECT_EQ(HTSACat(&dest, nullptr), before);
  EXPECT_EQ(HTSACat(&dest, ""), before);
  EXPECT_EQ(dest, before);
  EXPECT_STREQ(dest, "keep");
  char *none = nullptr;
  EXPECT_EQ(HTSACat(&none, ""), nullptr);
  EXPECT_EQ(HTSACat(&none, nullptr), nullptr);
  capfree(dest);
}

// Appending a text to itself, or a part of itself, reads it before its block goes.
TEST(HTSACat, SourceInsideTheDestinationBlock)
{
  char *dest = owned("abc");
  HTSACat(&dest, dest);
  EXPECT_STREQ(dest, "abcabc");
  HTSACat(&dest, dest + 4);
  EXPECT_STREQ(dest, "abcabcbc");
  capfree(dest);
}

TEST(HTSACat, NullDestinationAddressStops)
{
  child_result r = run_child([] { HTSACat(nullptr, "x"); });
  EXPECT_TRUE(exited_with(r, 88)) << r.status;
  EXPECT_EQ(r.out, "zolmar:  breakout( ) called from:  HTSACat( ).  Program terminating . . .\n");
}

// Each case: the text, the fields in order, and where the cursor ends.
struct field_case {
  std::string text;
  std::vector<std::string> fields;
  size_t cursor_at;
};

const field_case field_cases[] = {
    {"  abc def", {"abc", "def"}, 9},
    {"\"a b\" c", {"a b", "c"}, 7},
    {"\"x\\\"y\" z", {"x\\\"y", "z"}, 8},            // \" kept and does not end the field
    {"\"back\\\\\" q", {"back\\\\", "q"}, 10},        // \\ is taken in whole
    {"\"open to the end", {"open to the end"}, 16},  // no closing quote
    {"\"tail\\", {"tail\\"}, 6},                     // a backslash before the NUL
    {"\tab\x01" "cd\x1f", {"ab", "cd"}, 7},          // control characters are blanks
    {"\xE9t\xE9 \xFF", {"\xE9t\xE9", "\xFF"}, 5},    // bytes above 127 are field characters
    {"one", {"one"}, 3},
    {"word  ", {"word"}, 6},
    {"\"\" x", {"", "x"}, 4},                         // an empty quoted field
    {"   ", {}, 3},
    {"", {}, 0},
};

TEST(NextField, CutsFieldsAndMovesTheCursor)
{
  for (const field_case &c : field_cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char *cursor = text.data();
    std::vector<std::string> got;
    while (char *f = next_field(&cursor)) {
      got.push_back(f);
      ASSERT_LE(got.size(), 10u);
    }
    EXPECT_EQ(got, c.fields);
    EXPECT_EQ(static_cast<size_t>(cursor - text.data()), c.cursor_at);
    EXPECT_EQ(*cursor, '\0');
  }
}

// The byte that ended a field is overwritten, and the cursor sits right behind it.
TEST(NextField, CursorStopsBehindTheFieldsEnd)
{
  char text[] = "ab  \"c d\" e";
  char *cursor = text;
  char *f = next_field(&cursor);
  EXPECT_STREQ(f, "ab");
  EXPECT_EQ(cursor, text + 3);
  EXPECT_EQ(text[2], '\0');
  f = next_field(&cursor);
  EXPECT_STREQ(f, "c d");
  EXPECT_EQ(f, text + 5);
  EXPECT_EQ(cursor, text + 9);
  EXPECT_EQ(text[8], '\0');
}

}  // namespace
