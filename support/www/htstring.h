// htstring.h: texts owned by a char pointer variable, and a field cutter.
//
// An owned text is null or a NUL-terminated text in a capmalloc block that belongs to
// that variable alone. The fatal stops go through breakout (support/console.h).
#pragma once

// Makes *dest a fresh copy of src (null when src is null) and returns it; the old
// block is released. dest null, or src equal to *dest, ends the program through
// breakout("HTSACopy", 88). A src inside *dest's block at another place is copied
// before the block goes.
char *HTSACopy(char **dest, const char *src);
// Appends src to *dest and returns the new text. A null or empty src changes nothing.
// dest null ends the program through breakout("HTSACat", 88). src may lie inside
// *dest's block (it is copied before the old block goes).
char *HTSACat(char **dest, const char *src);
// Cuts the next field from the text at *cursor: blanks (codes 1 to 32) are skipped; a
// field is a run of non-blanks, or the text between double quotes (a backslash takes
// the next character in, so \" does not end it; backslashes are kept). The byte that
// ends the field becomes NUL and *cursor moves past it (or stays on the text's NUL).
// Returns the field, or null when only blanks are left.
char *next_field(char **cursor);
