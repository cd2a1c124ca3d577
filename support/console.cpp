// console.cpp: console output, the fatal stop and the out-of-memory report.
//
// Text for stdout and stderr is formatted into a buffer of the call's own and written
// through stdout's FILE, so both streams come out on standard output in the order the
// calls were made, and the fatal paths need no heap to format their lines.
#include "support/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace {

// A console log on a file or a pipe is the user's record of the run: with the C
// library's full buffering, a run killed or aborted takes its last 4 KB of lines with
// it. Line buffering writes each line as it ends; a terminal has it already. This runs
// before the program's other start-up code (which may print), as setvbuf must precede
// any output on the stream.
__attribute__((constructor(101))) void con_line_buffered()
{
  if (!isatty(fileno(stdout)))
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

constexpr int con_buf_size = 1024;   // 1023 characters and the NUL

bool is_standard(FILE *stream)
{
  return stream == stdout || stream == stderr;
}

// Formats into a local buffer and writes it unchanged to standard output, so a '%'
// in the text stays a '%'. A text longer than 1023 characters is cut there: the
// count returned is what went into the buffer.
int con_vformat(const char *format, va_list args)
{
  char buf[con_buf_size];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  if (n < 0)
    return -1;
  if (n > con_buf_size - 1)
    n = con_buf_size - 1;
  std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  return n;
}

}  // namespace

int con_fprintf(FILE *stream, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int n = is_standard(stream) ? con_vformat(format, args) : std::vfprintf(stream, format, args);
  va_end(args);
  return n;
}

int con_printf(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int n = con_vformat(format, args);
  va_end(args);
  return n;
}

int con_fputs(const char *text, FILE *stream)
{
  if (!is_standard(stream))
    return std::fputs(text, stream);
  if (con_fprintf(stream, "%s", text) == -1)
    return -1;
  // An empty text has no last character; its NUL stands in for it.
  size_t len = std::strlen(text);
  return len ? static_cast<int>(static_cast<signed char>(text[len - 1])) : 0;
}

int con_fputc(int character, FILE *stream)
{
  if (!is_standard(stream))
    return putc(character, stream);
  if (con_fprintf(stream, "%c", character) == -1)
    return -1;
  return character;
}

int con_outs(const char *text)
{
  return con_fputs(text, stderr);
}

int con_outhex(int byte)
{
  static const char digits[] = "0123456789ABCDEF";
  con_fprintf(stderr, "%c", digits[(byte >> 4) & 0xF]);
  return con_fprintf(stderr, "%c", digits[byte & 0xF]);
}
