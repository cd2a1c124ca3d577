// uidl.cpp: receipt of the UIDL report into the chunk store, and the walk over it.
//
// The report is read into work_buf in place: each read appends at the fill point,
// complete lines are copied into one chunk per pass, and only the unfinished last
// line is moved to the buffer's start. All searches go by byte counts, so a NUL the
// server sends neither hides the bytes after it nor shortens the moved rest.
#include "mail/uidl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/wrap.h"

char *cp_uidlr = nullptr;

namespace {

constexpr int read_max = work_buf_size - 1;   // room for the terminating NUL

// Where the address of the next chunk goes: null means cp_uidlr itself, else the
// (unaligned) pointer bytes behind the last chunk's NUL.
char *next_link;

int store_chunk(const char *from, int len)
{
  if (len <= 0)
    return 0;   // nothing to hold: every line of the pass was passed over
  char *chunk = static_cast<char *>(std::malloc(len + 1 + sizeof(char *)));
  if (!chunk) {
    std::printf("The UIDL report is too long to hold in memory.  Sorry.\n");
    return -1;
  }
  std::memcpy(chunk, from, len);
  chunk[len] = '\0';
  char *none = nullptr;
  std::memcpy(chunk + len + 1, &none, sizeof none);
  if (next_link)
    std::memcpy(next_link, &chunk, sizeof chunk);
  else
    cp_uidlr = chunk;
  next_link = chunk + len + 1;
  return 0;
}

// The report ends with the line "." : LF . CR LF at a line's start.
bool is_end_line(int at, int fill)
{
  return fill - at >= 4 && std::memcmp(work_buf + at, "\n.\r\n", 4) == 0;
}

// A line the store can hold: short enough, with a blank, and without the bytes the
// walk relies on (a NUL ends a chunk, the first CR ends a line).
bool line_fits(int lf, int cr)
{
  if (cr - lf + 1 > uidl_line_max)
    return false;
  bool blank = false;
  for (int i = lf + 1; i < cr; i++) {
    if (work_buf[i] == ' ')
      blank = true;
    else if (work_buf[i] == '\0' || work_buf[i] == '\r')
      return false;
  }
  return blank;
}

// Echoes the status line (its CR kept) and judges it. cr is its CR.
int status_line(int cr)
{
  work_buf[cr + 1] = '\0';
  std::printf("Received: %s\n", work_buf);
  work_buf[cr + 1] = '\n';
  if (work_buf[0] != '+') {
    std::printf("Don't have the UIDL report required.  Sorry.\n");
    return -1;
  }
  std::printf("\n");
  return 0;
}

void unexpected_end()
{
  std::printf("Unexpected end-of-file while reading the UIDL report.  Sorry.\n");
}

int data_ended(bool status_seen, int status_cr)
{
  if (status_seen) {
    unexpected_end();
    return -1;
  }
  if (status_cr >= 0) {
    if (status_line(status_cr) == 0)
      unexpected_end();
    return -1;
  }
  std::printf("Received: %s\n", work_buf);
  if (work_buf[0] == '+') {
    std::printf("\n");
    unexpected_end();
  } else {
    std::printf("Don't have the UIDL report required.  Sorry.\n");
  }
  return -1;
}

int complete()
{
  if (!cp_uidlr) {
    std::printf("cp_uidlr is (still) empty, after receiving a UIDL report!\n");
    return -1;
  }
  return 0;
}

int search(int from, int fill)
{
  char *cr = find_crlf(work_buf + from, work_buf + fill);
  return cr ? static_cast<int>(cr - work_buf) : -1;
}

// A failed search over [from, fill) can resume at fill - 1: only a CR there may still
// get its LF from the next read.
int resume_at(int from, int fill)
{
  return fill - 1 > from ? fill - 1 : from;
}

}  // namespace

int uidl_receive()
{
  int n = std::sprintf(work_buf, "UIDL%s", crlf);
  pop3_send(n);

  int fill = 0;
  bool status_seen = false;
  int lines = 0;        // report lines met, stored or passed over
  int status_cr = -1;   // the status line's CR, once found
  int look = 0;         // where the search for the CR LF still missing resumes
  cp_uidlr = nullptr;
  next_link = nullptr;

  for (;;) {
    if (fill >= read_max)
      return data_ended(status_seen, status_cr);
    work_buf[fill] = '\0';
    int got = session_read(work_buf + fill, read_max - fill);
    if (got <= 0)
      return data_ended(status_seen, status_cr);
    fill += got;
    work_buf[fill] = '\0';

    int line, cr;
    if (!status_seen) {
      if (status_cr < 0) {
        status_cr = search(look, fill);
        if (status_cr < 0) {
          look = resume_at(look, fill);
          continue;
        }
        look = status_cr + 1;
      }
      // The status line is judged only once the line after it is complete.
      cr = search(look, fill);
      if (cr < 0) {
        look = resume_at(look, fill);
        continue;
      }
      if (status_line(status_cr) < 0)
        return -1;
      status_seen = true;
      line = status_cr + 1;
    } else {
      cr = search(look, fill);
      if (cr < 0) {
        look = resume_at(look, fill);
        continue;
      }
      line = 0;   // the carried line begins with its LF
    }

    if (is_end_line(line, fill)) {
      if (lines == 0) {
        std::printf("The UIDL report is empty.  Sorry.\n");
        return -1;
      }
      return complete();
    }

    int first = line;   // the lines from here on go into the next chunk
    for (;;) {
      lines++;
      if (!line_fits(line, cr)) {
        // Every run would meet this line again: its message is passed over, and the
        // lines before and after it are stored as usual.
        std::printf("Received a UIDL report line lacking a space or too long.  Sorry.\n");
        messages_skipped++;
        if (store_chunk(work_buf + first, line - first) < 0)
          return -1;
        first = cr + 1;
      }
      int next = search(cr + 1, fill);
      if (next < 0) {
        if (store_chunk(work_buf + first, cr + 1 - first) < 0)
          return -1;
        int rest = cr + 1;
        std::memmove(work_buf, work_buf + rest, fill - rest);
        fill -= rest;
        work_buf[fill] = '\0';
        look = resume_at(0, fill);
        break;
      }
      if (is_end_line(cr + 1, fill)) {
        if (store_chunk(work_buf + first, cr + 1 - first) < 0)
          return -1;
        return complete();
      }
      line = cr + 1;
      cr = next;
    }
  }
}

static char *line_at(char *p)
{
  while (p && *p == '\0') {
    char *next;
    std::memcpy(&next, p + 1, sizeof next);
    p = next;
  }
  return p;
}

char *uidl_first_line()
{
  return line_at(cp_uidlr);
}

char *uidl_line_cr(char *line)
{
  // strchr stops at the chunk's NUL as well, and finds nothing then.
  return std::strchr(line + 1, '\r');
}

char *uidl_next_line(char *cr)
{
  return line_at(cr + 1);
}

int uidl_split(char *line, uidl_fields *f)
{
  char *cr = uidl_line_cr(line);
  if (!cr)
    return -1;
  char *blank = static_cast<char *>(std::memchr(line + 1, ' ', cr - (line + 1)));
  if (!blank)
    return -1;
  f->number = line + 1;
  f->number_len = static_cast<int>(blank - f->number);
  char *uid = blank;
  while (uid < cr && *uid == ' ')
    uid++;
  f->uid = uid;
  f->uid_len = static_cast<int>(cr - uid);
  f->cr = cr;
  return 0;
}

void uidl_report_damage()
{
  std::printf("Apparent heap corruption found while processing the UIDL report.  Sorry.\n");
}
