// wrap.cpp: line wrapping and gathered writes into a mail file.
#include "mail/wrap.h"

#include <cstdio>
#include <cstring>
#include "mail/session.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"

namespace {

bool is_white(unsigned char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_alnum(unsigned char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Widths count bytes and compare unsigned, so a negative width never wraps.
bool longer_than(long length, dos_int width)
{
  return width != 0 && static_cast<unsigned long>(length) > static_cast<dos_uint>(width);
}

// The tag, any case, at p, inside the line (which ends at cr), not followed by a
// letter or digit; the CR itself may follow it.
bool tag_at(const char *p, const char *cr, const char *tag, int len)
{
  if (cr - p < len)
    return false;
  for (int i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 'A' && c <= 'Z')
      c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(tag[i]))
      return false;
  }
  return !is_alnum(static_cast<unsigned char>(p[len]));
}

// Chooses the width of this line and leaves the width for the lines after it. The
// rest of a continued line keeps the width chosen for it.
dos_int scan_tags(const char *line, const char *cr, wrap_state *state)
{
  dos_int line_width = state->width;
  dos_int next = state->width;
  for (const char *p = line; p < cr; p++) {
    if (*p != '<')
      continue;
    if (tag_at(p, cr, "<html", 5)) {
      line_width = htmlwid;
      next = htmlwid;
    } else if (tag_at(p, cr, "</html", 6)) {
      next = textwid;
    }
  }
  state->width = next;
  return state->continued ? state->rest_width : line_width;
}

// The width the first piece of [line, ...) is broken at.
dos_int first_width(const char *line, const char *cr, wrap_state *state)
{
  if (htmlwid != textwid)
    return scan_tags(line, cr, state);
  return state->continued ? state->rest_width : state->width;
}

int put(int handle, const char *from, unsigned count, wrap_state *state)
{
  unsigned wrote = 0;
  int err = dos_write(handle, from, count, &wrote);
  if (err != 0 || wrote != count) {
    std::printf("\nA mail file write failed.  j = %d, wrret = %d.\n", static_cast<int>(count),
               err != 0 ? -1 : static_cast<int>(wrote));
    return -1;
  }
  state->written += wrote;
  return 0;
}

// Writes the pieces of the line at line (ending before end) that are longer than the
// width, the first at w and the others at the width state, each but the first behind
// the CR LF of its break. Returns where the rest begins, with *start at the first byte
// not yet written (the CR LF in front of the rest, or the rest itself); null after a
// failed write.
char *break_pieces(int handle, char *line, char *end, dos_int w, char **start, wrap_state *state)
{
  char *piece = line;   // first character of the rest of the line
  while (longer_than(end - piece, w)) {
    long lowest = w / 4 + 1;
    long b = w;
    for (long off = w; off >= lowest; off--) {
      if (is_white(static_cast<unsigned char>(piece[off]))) {
        b = off;
        break;
      }
    }
    char *rest = piece + b;
    if (put(handle, *start, static_cast<unsigned>(rest - *start), state) < 0)
      return nullptr;
    // The continuation's CR LF goes into the two bytes in front of it, which are on
    // disk already, so it leaves with the continuation in one write. Only a break
    // after the first byte of the buffer has no room there: it gets its own write.
    if (rest - work_buf >= 2) {
      rest[-2] = '\r';
      rest[-1] = '\n';
      *start = rest - 2;
    } else {
      if (put(handle, "\r\n", 2, state) < 0)
        return nullptr;
      *start = rest;
    }
    piece = rest;
    w = state->width;
  }
  return piece;
}

}  // namespace

char *write_line_head(int handle, char *line, char *end, wrap_state *state)
{
  dos_int w = first_width(line, end, state);
  char *start = line;
  char *rest = break_pieces(handle, line, end, w, &start, state);
  if (!rest)
    return nullptr;
  dos_int rest_w = rest == line ? w : state->width;
  state->continued = true;
  state->rest_width = rest_w;
  // With no width, or one the load could not reach, the rest goes now as well.
  if (rest_w == 0 || rest == line) {
    if (put(handle, start, static_cast<unsigned>(end - start), state) < 0)
      return nullptr;
    return end;
  }
  if (start < rest && put(handle, start, static_cast<unsigned>(rest - start), state) < 0)
    return nullptr;
  return rest;
}

char *find_crlf(char *from, char *end)
{
  for (char *p = from; end - p >= 2; p++) {
    p = static_cast<char *>(std::memchr(p, '\r', end - p - 1));
    if (!p)
      return nullptr;
    if (p[1] == '\n')
      return p;
  }
  return nullptr;
}

char *write_mail_lines(int handle, char *line, char *cr, char *end, wrap_state *state)
{
  bool html = htmlwid != textwid;
  dos_int w = first_width(line, cr, state);
  state->continued = false;

  char *start = line;   // where the next write begins
  if (!break_pieces(handle, line, cr, w, &start, state))
    return nullptr;

  // Gather the complete lines that follow and need no handling of their own.
  char *last = cr;
  for (;;) {
    char *next = last + 2;
    if (next >= end || *next == '.')
      break;
    // A line with a '<' in it is left for the tag scan (with html widths set).
    char *ncr = find_crlf(next, end);
    bool tag = html && std::memchr(next, '<', static_cast<std::size_t>((ncr ? ncr : end - 1) - next));
    if (tag || !ncr || longer_than(ncr - next, state->width))
      break;
    last = ncr;
  }

  if (put(handle, start, static_cast<unsigned>(last + 2 - start), state) < 0)
    return nullptr;
  return last + 2;
}
