// fake_session.cpp: the scripted server and the session state the phases use.
#include "tests/phases/fake_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "support/config/config.h"

// Plays the POP3 server in memory and holds the session globals the phases work on. Tests queue
// read results in a script; session_read hands them out front first, and session_write logs what
// the client sends. pop3_reply reads through session_read too and parks surplus bytes in kept,
// which the next read serves before the script. Call reset before a scenario, since it allocates
// the buffers and sets the date.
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
int messages_skipped = 0;

char pop3host[52];
dos_int pop3port = 110;
char b64usrid[52];
char b64passw[52];
char maildir[82] = ".\\";
dos_int pop3sec = 0;
dos_int rettime = 90;
dos_int htmlwid = 0;
dos_int textwid = 77;

namespace fake {

std::string sent;

namespace {
std::deque<step> script;
std::string kept;   // bytes after a status line that pop3_reply held back
}  // namespace

void reset(const char *today_mmddyy)
{
  if (!work_buf) {
    // Exactly the sizes the frame allocates, so the sanitizer sees any step outside.
    work_buf = static_cast<char *>(std::malloc(work_buf_size));
    mrl_buf = static_cast<char *>(std::malloc(mrl_buf_size));
    rec_buf = static_cast<char *>(std::malloc(rec_buf_size));
  }
  script.clear();
  kept.clear();
  sent.clear();
  std::snprintf(today, sizeof today, "%s", today_mmddyy);
  today_t = mmddyy_to_time(today);
  session_open = 1;
  mrl_old_fd = mrl_out_fd = mail_fd = -1;
  messages_skipped = 0;
  rettime = 90;
  htmlwid = 0;
  textwid = 77;
}

void add(const std::string &bytes)
{
  script.push_back(step{bytes, false});
}

void add_end()
{
  script.push_back(step{"", true});
}

void add_pieces(const std::string &bytes, size_t piece)
{
  // Five bytes with piece 2 become reads of 2, 2 and 1; piece must be above zero for the loop to
  // advance.
  for (size_t at = 0; at < bytes.size(); at += piece)
    add(bytes.substr(at, piece));
}

void add_split(const std::string &bytes, size_t cut)
{
  // An empty half is not queued, because an entry without bytes would read as 0, just like an end
  // entry.
  if (cut > 0)
    add(bytes.substr(0, cut));
  if (cut < bytes.size())
    add(bytes.substr(cut));
}

size_t pending()
{
  return script.size();
}

void set_maildir(const std::string &dir)
{
  std::snprintf(maildir, sizeof maildir, "%s", dir.c_str());
  // Points at the terminating NUL, so a file name written here completes the path in maildir.
  name_pos = maildir + std::strlen(maildir);
}

void free_store()
{
  char *chunk = cp_uidlr;
  while (chunk) {
    // A chunk's first NUL ends its lines; the next chunk's address follows it.
    char *next;
    // Copied bytewise because the address follows text and may be unaligned; it must be read
    // before the chunk is freed.
    std::memcpy(&next, chunk + std::strlen(chunk) + 1, sizeof next);
    std::free(chunk);
    chunk = next;
  }
  cp_uidlr = nullptr;
}

}  // namespace fake

int session_read(char *buffer, int length)
{
  using fake::kept;
  if (!kept.empty()) {
    int n = static_cast<int>(std::min<size_t>(kept.size(), length));
    std::memcpy(buffer, kept.data(), n);
    kept.erase(0, n);
    return n;
  }
  if (fake::script.empty())
    return 0;
  fake::step &s = fake::script.front();
  // Used up by a single read, so later reads carry on with the entries behind it.
  if (s.end) {
    fake::script.pop_front();
    return 0;
  }
  int n = static_cast<int>(std::min<size_t>(s.bytes.size(), length));
  std::memcpy(buffer, s.bytes.data(), n);
  s.bytes.erase(0, n);
  if (s.bytes.empty())
    fake::script.pop_front();
  return n;
}

int session_write(const char *buffer, int length)
{
  fake::sent.append(buffer, length);
  return length;
}

void pop3_send(int n)
{
  std::printf("Sending:  %s", work_buf);
  session_write(work_buf, n);
}

// As the frame's: reads until the status line is complete, keeps back what follows.
int pop3_reply()
{
  int fill = 0;
  work_buf[0] = '\0';
  while (fill < work_buf_size - 1) {
    int n = session_read(work_buf + fill, work_buf_size - 1 - fill);
    if (n <= 0)
      break;
    fill += n;
    work_buf[fill] = '\0';
    char *end = std::strchr(work_buf, '\n');   // CR LF, or a bare LF
    if (end) {
      int at = static_cast<int>(end - work_buf) + 1;
      fake::kept.assign(work_buf + at, fill - at);
      work_buf[at] = '\0';
      break;
    }
  }
  std::printf("Received: %s\n", work_buf);
  return work_buf[0] == '+';
}

time_t mmddyy_to_time(const char *text)
{
  // A NUL fails the digit test too, so a short string is rejected before anything past its end is
  // read.
  for (int i = 0; i < 6; i++)
    if (text[i] < '0' || text[i] > '9')
      return -1;
  auto two = [text](int at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  struct tm t = {};
  t.tm_mon = two(0) - 1;
  t.tm_mday = two(2);
  t.tm_year = 100 + two(4);
  // Fixed to standard time, so midnights stay whole 24-hour days apart across a summer time
  // change.
  t.tm_isdst = 0;
  return mktime(&t);
}
