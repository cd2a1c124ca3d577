// wrap.h: the line writer that puts received message lines into a mail file.
//
// Lines longer than the width in force are broken at the last white space near the
// width, with a CR LF inserted; the width is TEXTWID, or HTMLWID between a line that
// opens "<html" and the line that closes it ("</html"). A width of 0 (or a negative
// one, compared unsigned) never wraps. The complete lines after the current one that
// need nothing of their own go out in the same write. A line longer than the receive
// buffer reaches the file whole, in pieces; its tags are looked at as each load of it
// arrives, so a tag in a later load sets the width from there on.
#pragma once
#include <cstdint>
#include "support/form.h"

// What the writer keeps for one message; the receipt sets it up for each message
// (zero, then width = TEXTWID).
struct wrap_state {
  dos_int width;       // wrap width for the next line; TEXTWID when a message starts
  uint32_t written;    // bytes written to the mail file so far
  bool continued;      // the current line began in an earlier buffer load
  dos_int rest_width;  // while continued: the width for the rest of the line
};

// The first CR that is followed by LF in [from, end), or null. A lone CR is text.
char *find_crlf(char *from, char *end);

// Writes the line that starts at line and ends at cr (its CR LF follows, inside
// work_buf), broken as needed, and the complete lines after it up to end (the end of
// the received bytes) that can go unchanged. Works in place: may store CR LF into the
// two bytes in front of a continuation, which have been written already. Returns the
// byte after the last LF written; null after printing the write-failure line.
// When the line continues from an earlier load (state->continued), line is where its
// unwritten rest begins, and that rest is broken as it would have been in one piece.
char *write_mail_lines(int handle, char *line, char *cr, char *end, wrap_state *state);

// A line longer than the buffer: its CR LF is not in [line, end) yet. Writes what can
// be written of it now, broken as the whole line would be: every piece whose break
// the bytes at hand decide (a break needs the width and one more byte). Returns where
// the unwritten rest begins (at most the width from the end; the caller keeps it for
// the next load) and marks the line continued; null after the write-failure line.
// A width above the buffer cannot be kept to: such a load is written unbroken, and the
// break rule starts afresh with the next load.
char *write_line_head(int handle, char *line, char *end, wrap_state *state);
