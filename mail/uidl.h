// uidl.h: the UIDL report store and its walk.
//
// The report of the one UIDL command of a session is kept for the rest of the run in
// cp_uidlr: a chain of chunks, each the bytes of one or more complete report lines,
// a NUL, and the address of the next chunk (host pointer width, unaligned; null in
// the last chunk). A stored line is LF, the line's text (message number, blanks,
// unique id) and its CR; its first byte is its state:
//   LF  new: no list record matches it, fetch the message
//   'N' a list record matches it: keep the message on the server
//   'D' a list record matches it and is old enough: delete the message
// The receipt leaves every line new; the list pass sets 'N' and 'D'. Chunks are never
// freed.
#pragma once

// Longest stored line, from its LF through its CR (so a list record stays below 1000).
constexpr int uidl_line_max = 965;

extern char *cp_uidlr;

// Sends UIDL, receives the report through the session channel into work_buf and
// stores its lines in cp_uidlr (which it starts afresh). A line the store cannot hold
// (too long, no blank, a NUL or a lone CR in it) is reported and passed over, counted
// in messages_skipped (phases.h); the lines around it are stored. 0 when the report
// ended with its "." line and at least one line was stored; -1 after printing why not.
// Chunks stored before a failure stay linked.
int uidl_receive();

// The walk. A line is addressed by its state byte.
// First line of the store, or null when nothing is stored.
char *uidl_first_line();
// The CR that ends the line, or null when the chunk ends first (a damaged store).
char *uidl_line_cr(char *line);
// The line after the one whose CR is at cr, or null at the end of the store.
char *uidl_next_line(char *cr);

// A stored line's fields: the message number runs from the byte after the state byte
// to the first blank; the unique id from after that blank and the blanks that follow
// it to the CR.
struct uidl_fields {
  char *number;
  int number_len;
  char *uid;
  int uid_len;
  char *cr;
};
// 0 with f filled; -1 when the line has no CR, or no blank before its CR.
int uidl_split(char *line, uidl_fields *f);

// Prints the line that reports a store the walk cannot follow.
void uidl_report_damage();
