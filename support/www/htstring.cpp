// htstring.cpp: owned texts (HTSACopy, HTSACat) and the field cutter next_field.
#include "support/www/htstring.h"

#include <cstring>

#include "support/alloc.h"
#include "support/console.h"

namespace {

constexpr const char module_name[] = "htstring";

// True when text points into the block at block (of its usable size), so the block
// must outlive the copy.
bool inside_block(const char *text, const char *block)
{
  if (!text || !block)
    return false;
  return text >= block && text < block + cap_usable_size(block);
}

// Owned texts are made with capmalloc, whose sizes are the form's size type; a text
// that does not fit one block cannot be held.
char *text_block(std::size_t n, const char *function)
{
  if (n > static_cast<dos_size>(-1))
    out_of_memory(module_name, function);
  char *p = static_cast<char *>(capmalloc(static_cast<dos_size>(n)));
  if (!p)
    out_of_memory(module_name, function);
  return p;
}

}  // namespace

char *HTSACopy(char **dest, const char *src)
{
  if (!dest)
    breakout("HTSACopy", BREAKOUT_HTSACOPY);
  if (src && src == *dest)
    breakout("HTSACopy", BREAKOUT_HTSACOPY);
  char *old = *dest;
  bool keep_old = inside_block(src, old);
  if (old && !keep_old) {
    capfree(old);
    *dest = nullptr;
  }
  if (!src) {
    *dest = nullptr;
    return nullptr;
  }
  std::size_t len = std::strlen(src);
  char *copy = text_block(len + 1, "HTSACopy");
  std::memcpy(copy, src, len + 1);
  if (keep_old)
    capfree(old);
  *dest = copy;
  return copy;
}

char *HTSACat(char **dest, const char *src)
{
  if (!dest)
    breakout("HTSACat", BREAKOUT_HTSACOPY);
  if (!src || !*src)
    return *dest;
  std::size_t src_len = std::strlen(src);
  char *old = *dest;
  if (!old) {
    char *copy = text_block(src_len + 1, "HTSACat");
    std::memcpy(copy, src, src_len + 1);
    *dest = copy;
    return copy;
  }
  std::size_t old_len = std::strlen(old);
  std::size_t total = old_len + src_len + 1;
  char *joined;
  if (inside_block(src, old)) {
    // caprealloc would release the block src lies in before src is copied.
    joined = text_block(total, "HTSACat");
    std::memcpy(joined, old, old_len);
    std::memcpy(joined + old_len, src, src_len + 1);
    capfree(old);
  } else {
    if (total > static_cast<dos_size>(-1))
      out_of_memory(module_name, "HTSACat");
    joined = static_cast<char *>(caprealloc(old, static_cast<dos_size>(total)));
    if (!joined)
      out_of_memory(module_name, "HTSACat");
    std::memcpy(joined + old_len, src, src_len + 1);
  }
  *dest = joined;
  return joined;
}

char *next_field(char **cursor)
{
  auto blank = [](char c) { return c != '\0' && static_cast<unsigned char>(c) <= 32; };
  char *p = *cursor;
  while (blank(*p))
    p++;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char *start;
  if (*p == '"') {
    start = ++p;
    while (*p && *p != '"') {
      if (*p == '\\' && p[1])
        p++;
      p++;
    }
  } else {
    start = p;
    while (static_cast<unsigned char>(*p) > 32)
      p++;
  }
  if (*p)
    *p++ = '\0';
  *cursor = p;
  return start;
}
