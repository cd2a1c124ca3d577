// mailfile.h: naming a message's mail file, and making it appear only when whole.
//
// The name is "X%04.4X0.CNM" from the CRC-16/ARC of the message's unique id, written
// at name_pos (so maildir holds the whole path); its sixth character, the suffix,
// steps through "0".."9", "A".."F" while a name is taken. The message is written to
// the temporary file ZOLMAR.TMP in the mail directory, which no mail-file search
// matches, and given its name only once it is whole: a mail reader never sees a
// partial message, and an interrupted one uses up no name. A temporary file left by
// an interrupted run is replaced by the next message.
#pragma once

constexpr int mail_name_len = 10;

// What open_mail_file reports instead of a handle.
constexpr int mail_file_damaged = -2;   // the line has no blank, or no CR after its uid
constexpr int mail_file_no_name = -1;   // no free name; the message is printed

// line is the LF that begins a new report line. Chooses the first free name (left at
// name_pos) and returns the handle of the new temporary file, open for writing; or
// one of the two codes above. A name counts as taken when a find-first (any
// attribute, any first letter) finds it. When the temporary file cannot be created,
// the message names the last candidate, as when every name is taken.
int open_mail_file(const char *line);

// After the temporary file is closed: gives it the chosen name, or the next free one
// when that was taken meanwhile (name_pos then holds the name given). -1 after the
// no-free-name message; the temporary file is removed then.
int mail_file_keep();

// Removes the temporary file of a message that did not complete (closed before).
void mail_file_discard();
