// session.h: what every phase of the POP3 session shares.
//
// The frame (main, callpos, the command/reply steps) owns this state; the phases
// (UIDL report, Mail Received List, retrieval, deletion) use it as given here. All of
// it is global and alive for the whole run.
#pragma once
#include <cstdint>
#include <ctime>
#include "net/socket.h"
#include "support/form.h"

constexpr int work_buf_size = 32768;   // one read asks for at most 32767 bytes
constexpr int mrl_buf_size = 1024;
constexpr int rec_buf_size = 1024;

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

// Sends the n bytes of work_buf (a command ending in CR LF), echoing "Sending:  %s".
void pop3_send(int n);
// Reads one reply into work_buf, echoes "Received: %s\n"; 1 when it begins with '+'.
int pop3_reply();
// Reads at most length bytes through the session channel (TLS or socket).
int session_read(char *buffer, int length);
// Writes length bytes through the session channel.
int session_write(const char *buffer, int length);
// QUIT; with check set, a reply that is not '+' prints the abnormal-ending line and gives 1.
int pop3_quit(int check);
int parse_stat_reply(const char *text, long *count, long *size);
time_t mmddyy_to_time(const char *text);
int callpos(const char *user, const char *password);
