// wrap.h: the line writer that puts received message lines into a mail file.
//
// Lines longer than the width in force are broken at the last white space near the
// width, with a CR LF inserted; the width is TEXTWID, or HTMLWID between a line that
// opens "<html" and the line that closes it ("</html"). A width of 0 (or a negative
// one, compared unsigned) never wraps. The complete lines after the current one that
// need nothing of their own go out in the same write.
#pragma once
#include <cstdint>
#include "support/form.h"

// What the writer keeps for one message; the receipt sets it up for each message.
struct wrap_state {
  dos_int width;       // wrap width for the next line; TEXTWID when a message starts
  uint32_t written;    // bytes written to the mail file so far
};

// The first CR that is followed by LF in [from, end), or null. A lone CR is text.
char *find_crlf(char *from, char *end);

// Writes the line that starts at line and ends at cr (its CR LF follows, inside
// work_buf), broken as needed, and the complete lines after it up to end (the end of
// the received bytes) that can go unchanged. Works in place: may store CR LF into the
// two bytes in front of a continuation, which have been written already. Returns the
// byte after the last LF written; null after printing the write-failure line.
char *write_mail_lines(int handle, char *line, char *cr, char *end, wrap_state *state);
