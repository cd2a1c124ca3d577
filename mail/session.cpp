// session.cpp: the POP3 session frame: shared session state, the command and reply
// steps over the session channel, and callpos, which runs the phases in order.
#include "mail/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kit/tcpip.h"
#include "mail/mrl.h"
#include "mail/phases.h"
#include "mail/tls.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"

char *work_buf;
char *mrl_buf;
char *rec_buf;
time_t now;
char today[7];
time_t today_t;
dos_int pop3_sock;
sock_addr pop3_addr;
dos_int session_open;
char *name_pos;
const char *crlf = "\r\n";

int mrl_old_fd = -1;
int mrl_out_fd = -1;
int mail_fd = -1;

namespace {

uint32_t real_resolve(const char *host) { return tcpip_resolve(host); }

int real_connect() { return connect(pop3_sock, &pop3_addr, sizeof pop3_addr); }

// Chosen anew at each call, so the switch to TLS after the handshake (and back, when
// an attempt is dropped) needs nothing else.
int real_read(char *buffer, int length) {
  if (tls_active()) return tls_read(buffer, length);
  return s_read(pop3_sock, buffer, length);
}

int real_write(const char *buffer, int length) {
  if (tls_active()) return tls_write(buffer, length);
  return s_write(pop3_sock, buffer, length);
}

// Bytes that came after a status line's CR LF in the read that completed it. They
// belong to whatever the server sends next, so the next reader gets them first.
char kept[work_buf_size];
int kept_pos;
int kept_len;

void keep_back(const char *bytes, int length) {
  memcpy(kept, bytes, length);
  kept_pos = 0;
  kept_len = length;
}

// The status line ends at the first CR LF; its offset past the LF, or 0 when not yet.
int status_line_end(const char *text, int length) {
  for (int i = 0; i + 1 < length; i++)
    if (text[i] == '\r' && text[i + 1] == '\n') return i + 2;
  return 0;
}

int session_init_done = (session_static_init(), 0);

}  // namespace

const session_channel session_chan_default = {real_resolve, real_connect, real_read,
                                              real_write};
session_channel session_chan = session_chan_default;

void session_static_init() { name_pos = maildir + 2; }

int session_read(char *buffer, int length) {
  if (kept_pos < kept_len) {
    int n = kept_len - kept_pos;
    if (n > length) n = length;
    memcpy(buffer, kept + kept_pos, n);
    kept_pos += n;
    return n;
  }
  return session_chan.read(buffer, length);
}

int session_write(const char *buffer, int length) { return session_chan.write(buffer, length); }

void pop3_send(int n) {
  printf("Sending:  %s", work_buf);
  session_write(work_buf, n);
}

int pop3_reply() {
  int fill = 0;
  int end = 0;
  work_buf[0] = '\0';
  while (fill < work_read_max) {
    int n = session_read(work_buf + fill, work_read_max - fill);
    if (n <= 0) break;
    fill += n;
    work_buf[fill] = '\0';
    // Only the new bytes (and the CR before them) can complete the line.
    int from = fill - n > 0 ? fill - n - 1 : 0;
    int at = status_line_end(work_buf + from, fill - from);
    if (at > 0) {
      end = from + at;
      break;
    }
  }
  if (end > 0 && end < fill) {
    keep_back(work_buf + end, fill - end);
    work_buf[end] = '\0';
  }
  printf("Received: %s\n", work_buf);
  return work_buf[0] == '+';
}

int pop3_quit(int check) {
  pop3_send(sprintf(work_buf, "QUIT%s", crlf));
  int good = pop3_reply();
  if (check && !good) {
    puts("(This was an abnormal ending.)");
    return 1;
  }
  return 0;
}

int parse_stat_reply(const char *text, long *count, long *size) {
  const char *p = strchr(text, ' ');
  if (!p) return 0;
  while (*p == ' ') p++;
  *count = atol(p);
  p = strchr(p, ' ');
  if (!p) return 1;
  while (*p == ' ') p++;
  *size = atol(p);
  return 2;
}

time_t mmddyy_to_time(const char *text) {
  long key = 0;
  for (int i = 0; i < 6; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    key = key * 10 + (text[i] - '0');
  }
  // mktime looks at the time-zone file on every call, and the list pass converts the
  // date of every record: the dates seen are kept (most records share a few), for as
  // long as TZ names the same zone.
  struct seen { long key; time_t t; };
  static seen dates[256] = {};
  static std::string zone = "\x01";
  const char *tz = getenv("TZ");
  if (zone != (tz ? tz : "")) {
    zone = tz ? tz : "";
    for (seen &d : dates) d = seen{};
  }
  seen &s = dates[key % 256];
  if (s.key == key + 1) return s.t;
  auto two = [text](int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  struct tm t = {};
  t.tm_mon = two(0) - 1;
  t.tm_mday = two(2);
  t.tm_year = 100 + two(4);
  t.tm_isdst = 0;   // always standard time, so two dates differ by whole days
  s = seen{key + 1, mktime(&t)};
  return s.t;
}

namespace {

// The connection step: one connect, or with TLS up to two connect-and-handshake
// attempts. 0 connected (and secure when TLS is wanted), else callpos's result.
int connect_step() {
  for (int second = 0;; second = 1) {
    if (session_chan.connect() < 0) {
      puts("Unable to connect to POP3 host.");
      return -16;
    }
    session_open = 1;
    kept_pos = kept_len = 0;   // nothing of an earlier connection belongs to this one
    if (!tls_wanted() || tls_attempt(second)) return 0;
    if (second) {
      puts("Unable to make a secure connection to your POP3 host.  Sorry.");
      pop3_quit(0);   // through the failed TLS object, as the session channel stands
      return -32;
    }
    s_close(pop3_sock);
    tls_release();
  }
}

// USER and PASS; 1 when both were answered '+'.
int login(const char *user, const char *password) {
  pop3_send(sprintf(work_buf, "USER %s%s", user, crlf));
  if (!pop3_reply()) return 0;
  int n = sprintf(work_buf, "PASS %s%s", password, crlf);
  puts("Sending:  PASS . . .");   // the password itself never reaches the console
  session_write(work_buf, n);
  return pop3_reply();
}

// Everything between the greeting and the session end. Returns when the work is done
// (session_open then 0) or at the first failure (session_open still 1).
void session_work(const char *user, const char *password) {
  if (!login(user, password)) return;
  pop3_send(sprintf(work_buf, "STAT%s", crlf));
  if (!pop3_reply()) return;
  long count = 0, size = 0;
  if (parse_stat_reply(work_buf, &count, &size) < 2) {
    puts("Protocol error on STAT.");
    return;
  }
  if (count == 0) {
    puts("The POP3 server has no mail for you.");
    session_open = 0;
    return;
  }
  long matched = 0, to_delete = 0;
  mrl_stat_count = count;   // the list pass prints how many of them are new
  if (mrl_open() < 0 || uidl_receive() < 0 || mrl_process(&matched, &to_delete) < 0) return;
  if (count != matched && (retr_new_mail() < 0 || mrl_replace() < 0)) return;
  if (to_delete > 0 && pop3_dele_aged() < 0) return;
  session_open = 0;
}

void close_if_open(int *fd) {
  if (*fd >= 0) dos_close(*fd);
  *fd = -1;
}

}  // namespace

int callpos(const char *user, const char *password) {
  tls_release();
  if (pop3host[0] == '\0') {
    puts("No POP3 host name or address present upon call to callpos( ).");
    return -1;
  }
  // Through 16 bits: ZOLMARR holds ports above 32767 in its 16-bit int.
  printf("Opening port:  %u\n", static_cast<unsigned>(static_cast<uint16_t>(pop3port)));
  printf("on POP3 host:  %s . . .\n", pop3host);
  pop3_addr.addr = session_chan.resolve(pop3host);
  if (pop3_addr.addr == 0) {
    puts("DNS lookup failed for POP3 host.");
    return -8;
  }
  int r = connect_step();
  if (r != 0) return r;
  if (!pop3_reply()) {
    puts("POP3 host connected, but have no + response.  Sorry.");
    pop3_quit(0);
    return -40;
  }
  session_work(user, password);
  // The session end: every path after a good greeting comes here.
  putchar('\n');
  close_if_open(&mrl_old_fd);
  close_if_open(&mrl_out_fd);
  close_if_open(&mail_fd);
  return pop3_quit(1) + session_open;
}
