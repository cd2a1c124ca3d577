// session.h: what every phase of the POP3 session shares.
//
// The frame (main, callpos, the command/reply steps) owns this state; the phases
// (UIDL report, Mail Received List, retrieval, deletion) use it as given here. All of
// it is global and alive for the whole run. How callpos runs the phases: phases.h.
#pragma once
#include <cstdint>
#include <ctime>
#include "net/socket.h"
#include "support/form.h"

constexpr int work_buf_size = 32768;   // one read asks for at most 32767 bytes
constexpr int work_read_max = work_buf_size - 1;   // room for the NUL that ends the text
constexpr int mrl_buf_size = 1024;
constexpr int rec_buf_size = 1024;
constexpr int user_size = 128;         // main's copy of the user id (127 characters)
constexpr int password_size = 64;      // main's copy of the password (63 characters)

extern char *work_buf;
extern char *mrl_buf;
extern char *rec_buf;
extern time_t now;
extern char today[7];        // MMDDYY
extern time_t today_t;       // today's local midnight
extern dos_int pop3_sock;
extern sock_addr pop3_addr;
extern dos_int session_open;
extern char *name_pos;       // in maildir, right after the directory prefix
extern const char *crlf;

// The session channel's operations. They default to the real ones (tcpip_resolve;
// connect of pop3_sock to pop3_addr; the TLS connection while tls_conn is set, else
// s_read/s_write/s_wait_data on pop3_sock). Only tests put others here, to script a
// server.
struct session_channel {
  uint32_t (*resolve)(const char *host);   // host-order address, 0 when not found
  int (*connect)();                        // 0 connected, negative on failure
  int (*read)(char *buffer, int length);   // count read; 0 or negative: nothing more
  int (*write)(const char *buffer, int length);
  // Waits up to SOCKDELAY seconds until a read would not wait: 1 then, 0 when the time
  // ran out. Unlike a read's time-out this one leaves the connection open. Null: a
  // channel that cannot wait without reading (pop3_reply then reads).
  int (*wait)();
};
extern session_channel session_chan;
extern const session_channel session_chan_default;

// Sends the n bytes of work_buf (a command ending in CR LF), echoing "Sending:  %s".
// The write's result is not examined: a lost connection shows in the next reply.
void pop3_send(int n);
// Reads one reply into work_buf and echoes "Received: %s\n"; 1 when it begins with '+',
// else 0. The first read waits as every read does (SOCKDELAY, then the connection is
// given up). Reads go on until the status line's end has come, or 32767 bytes are
// held, or a read gives nothing more (failure, end), so a reply that arrives in pieces
// is judged whole. The line ends at its first LF: CR LF, or a bare LF from a server
// that leaves out the CR. Once part of the line is held, the wait for the rest keeps
// the connection: when SOCKDELAY passes with no more, what is held is the reply and
// the session goes on. work_buf then holds the status line through its LF, then a NUL;
// any bytes that came after that LF in the same read are kept back and handed out
// first by the next session_read.
int pop3_reply();
// Reads at most length bytes: first the bytes kept back by pop3_reply, if any, else
// through the session channel (TLS or socket). Count read; 0 or negative: nothing more.
int session_read(char *buffer, int length);
// Writes length bytes through the session channel; its result is the channel's.
int session_write(const char *buffer, int length);
// QUIT; with check set, a reply that is not '+' prints "(This was an abnormal ending.)"
// and gives 1; otherwise 0 (with check 0 the reply is echoed and not judged).
int pop3_quit(int check);
// From a reply such as "+OK 3 1200": 0 when it has no blank, 1 when only the count
// follows, 2 with count and size (a trailing blank gives size 0). Numbers by atol.
int parse_stat_reply(const char *text, long *count, long *size);
// Six digits MMDDYY to the local midnight of that day (standard time: dates differ by
// whole days); -1 when a character is not a digit or mktime cannot represent it.
time_t mmddyy_to_time(const char *text);
// The session: 0, 1 or 2 after the greeting was good (QUIT's result plus session_open);
// -1 no host, -8 lookup failed, -16 connect failed, -32 no secure connection, -40 the
// greeting was not '+'.
int callpos(const char *user, const char *password);
// Points name_pos right after the default prefix ".\" of maildir; runs before main.
void session_static_init();
