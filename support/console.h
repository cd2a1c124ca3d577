// console.h: console output, the fatal stop and the out-of-memory report.
//
// Everything addressed to stdout or stderr goes to standard output, in the order it
// was produced, so the console log reads as one stream. The TCP/IP kit, the socket
// layer, the configuration reader and the packet-driver interface print through here.
// Standard output is line-buffered from before main, also on a file or a pipe, so the
// log holds every finished line whatever ends the run.
#pragma once
#include <cstdio>

// Formatted output. For stdout/stderr: formats into a 1024-byte buffer of this call
// and writes it to standard output; returns the formatted length. Other streams go
// to vfprintf unchanged and return its result.
int con_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// For a standard stream: -1 when con_fprintf gave -1, else the text's last character.
int con_fputs(const char *text, FILE *stream);
// For a standard stream: -1 when con_fprintf gave -1, else the character.
int con_fputc(int character, FILE *stream);
int con_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// con_fputs of text on stderr.
int con_outs(const char *text);
// The byte's low eight bits as two upper-case hex digits.
int con_outhex(int byte);

// The codes of the fatal stop; the exit status is the code's low eight bits.
enum breakout_code {
  BREAKOUT_CONNECT = 32,
  BREAKOUT_S_READ = 33,
  BREAKOUT_S_WRITE = 34,
  BREAKOUT_S_CLOSE = 39,
  BREAKOUT_KIT = 41,
  BREAKOUT_KIT_FINWAIT = 42,
  BREAKOUT_PKT_SEND = 48,
  BREAKOUT_HTSACOPY = 88,
  BREAKOUT_NO_MEMORY = 111,
};

// Prints the breakout line naming where (first 60 characters), pauses 15 seconds,
// ends the line and exits with code & 0xFF through exit(), so atexit handlers run.
[[noreturn]] void breakout(const char *where, int code);
[[noreturn]] void breakout_fwd(const char *where, int code);
// Prints the out-of-memory line, then breakout(function, 111).
[[noreturn]] void out_of_memory(const char *file, const char *function);
