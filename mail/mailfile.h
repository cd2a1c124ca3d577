// mailfile.h: naming and exclusive creation of a message's mail file.
//
// The name is "X%04.4X0.CNM" from the CRC-16/ARC of the message's unique id, written
// at name_pos (so maildir holds the whole path); its sixth character, the suffix,
// steps through "0".."9", "A".."F" while a name is taken.
#pragma once

constexpr int mail_name_len = 10;

// What open_mail_file reports instead of a handle.
constexpr int mail_file_damaged = -2;   // the line has no blank, or no CR after its uid
constexpr int mail_file_no_name = -1;   // all 16 names taken; the message is printed

// line is the LF that begins a new report line. Returns the handle of the new file,
// open for writing, with its name left at name_pos; or one of the two codes above.
// A name counts as taken when a find-first (any attribute, any first letter) finds it
// or when the exclusive creation is refused.
int open_mail_file(const char *line);
