// config.h: the configuration reader and the program's own settings.
//
// One pass over ZOLMAR.CFG (or TCP.CFG) sets both the TCP/IP kit's settings
// (declared in kit/tcpip.h) and the program's settings below.
//
// A line is NAME = VALUE. Unquoted blanks and TABs vanish wherever they stand, '#' and
// ';' start a comment, double quotes keep blanks, '=', '#' and ';' as characters, and a
// line is applied only when both its name and its value are non-empty. A line ends at
// CR or LF; a last line without a line end is not applied.
#pragma once
#include <cstdint>
#include "support/form.h"

// The program's settings, with their defaults.
extern char pop3host[52];     // at most 49 characters; empty unless configured
extern dos_int pop3port;      // 1..65534, default 110
extern char b64usrid[52];     // stored, read by nothing
extern char b64passw[52];     // stored, read by nothing
extern char maildir[82];      // directory prefix (<= maildir_max chars), names written behind it
extern dos_int pop3sec;       // 0 off (ZOLMAR only)
extern dos_int rettime;       // days, default 90
extern dos_int htmlwid;       // default 0
extern dos_int textwid;       // default 77

// The longest MAILDIR: with the ten characters of a file name written behind it, the
// path still fits maildir's 82 bytes. A longer value is not cut (the cut
// prefix would name another directory, or put the start of every file name in the
// parent): the line leaves maildir as it was and sets maildir_refused, and main stops
// the run before it connects. A later MAILDIR line that fits clears it again.
constexpr int maildir_max = 67;
extern dos_int maildir_refused;   // 1 while the last MAILDIR line was too long

extern const char *config_name;   // base name of the file, "ZOLMAR.CFG"

// The path of the running program (dos_program_path: its full path, as DOS gives it).
// main sets it before the first socket call; null counts as empty, so the search
// then starts with config_name in the current directory. '\' and '/' both separate
// directories in it.
extern const char *cfg_program_path;

// Limits of the reader. A name longer than 79 characters or a value longer than the
// value buffer holds is cut at the buffer's end; the rest of the line up to its end is
// still read (a comment sign there still starts a comment) but not stored.
constexpr int cfg_name_size = 80;                  // 79 characters and the NUL
constexpr int cfg_value_size = ZOLMARR ? 80 : 92;  // 79 / 91 characters and the NUL
// Files open at once through INCLUDE, the first file counted. A file that includes
// itself, directly or through others, stops here with
// "INCLUDE nested too deeply, '<name>' not read\n" instead of recursing without end.
constexpr int cfg_max_depth = 8;

// Reads the configuration: path, or the start-up search when null. The search tries,
// in order, the program's directory followed by config_name, config_name and "TCP.CFG"
// in the current directory, and the program's directory followed by "TCP.CFG"; with a
// path given: the path, config_name, "TCP.CFG", the path again. A candidate built from
// the program's directory that would not fit in 79 characters is passed over.
// 0 when a file was opened and read to its end (a read error counts as the end);
// -1 after "Config file not found\n", no setting touched; -1 also, after the nesting
// message above, when cfg_max_depth files are already open.
int load_config(const char *path);

#if !ZOLMARR
// The buffered byte reader of one open configuration file (ZOLMAR reads its file in
// blocks of 4096 bytes; ZOLMARR reads one byte per read call and has no such record).
struct cfg_reader {
  uint8_t *buffer;   // 4096 bytes from capmalloc, null until the first byte is asked for
  int unread;        // bytes in the buffer not yet delivered
  int pos;           // the next of them
};
constexpr int cfg_block_size = 4096;
// Delivers up to count bytes of file (a dosfile handle) into dest. Returns the number
// delivered; 0 at the end of the file or on a read error, after which the buffer has
// gone back through capfree and reader->buffer is null.
int cfg_read_byte(cfg_reader *reader, int file, uint8_t *dest, int count);
#endif

// Applies one complete name/value line: upper-cases name in place (a to z), applies
// the first key of the table that equals it whole, else hands the line to
// cfg_user_hook when that is set. PRINT prints the value and a line end; INCLUDE reads
// another file (a leading '?' makes it optional: a missing optional file is passed
// over silently, a missing other file prints "Unable to open '<name>'\n").
void cfg_keyword(char *name, char *value);
// Six hardware-address bytes from text into out (hex pairs; ':' skipped anywhere; NUL
// or ',' ends the walk). out is zeroed first, so bytes the text does not give are 0.
// Returns the text after the sixth byte (one ',' skipped), the text after a ',' that
// came before the sixth byte, or null when the text ended before the sixth byte.
const char *parse_hw_addr(const char *text, uint8_t out[6]);
// Adds address to list unless it is 0, already among the first *count, or *count is
// max or more.
void add_unique_server(int *count, int max, uint32_t *list, uint32_t address);
// Makes config_name point at name (not copied).
void set_config_name(const char *name);
