// retr.cpp: RETR of each new message into its mail file.
//
// The reply is received in place in work_buf: each read appends at the fill point and
// asks for all the free room (at most 32767 bytes in all); complete lines go to the
// file straight from the buffer and only the unfinished last line is moved to its
// start. Everything goes by byte counts, so NUL bytes in a message reach its file.
#include "mail/retr.h"

#include <cstdio>
#include <cstring>
#include "mail/mailfile.h"
#include "mail/mrl.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "mail/wrap.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"

namespace {

constexpr int read_max = work_buf_size - 1;   // room for the terminating NUL

// The receipt state of one message.
struct receipt {
  int fill;             // bytes held in work_buf
  int passes;           // buffer loads worked through; 0 until the status line is handled
  int lines;            // line-writer calls (starts each pass at passes); 0: no line
  wrap_state wrap;      // width state and bytes written
  int progress;         // last progress number printed
  uint32_t mark;        // bytes written when it was printed
};

enum { ended = 0, failed = -1, more = 1, refused = 2 };

void unexpected_end()
{
  std::printf("Unexpected end-of-file while receiving the mail file.  Sorry.\n");
}

void not_expected()
{
  std::printf("Don't have the mail file expected.  Sorry.\n");
}

// Echoes the status line (its CR kept, its LF made the end) and judges it. refused
// when the server said "-": that message is passed over and the session goes on.
int status_line(int cr, bool data_follows)
{
  work_buf[cr + 1] = '\0';
  std::printf("Received: %s\n", work_buf);
  if (work_buf[0] != '+') {
    not_expected();
    return work_buf[0] == '-' ? refused : failed;
  }
  if (!data_follows) {
    unexpected_end();
    return failed;
  }
  std::printf("Writing mail file:  %s . . . ", name_pos);
  return 0;
}

int no_more_data(const receipt &r, int status_cr)
{
  if (r.passes > 0) {
    std::printf("\n");
    unexpected_end();
    return failed;
  }
  if (status_cr >= 0)
    return status_line(status_cr, false);
  std::printf("Received: %s\n", work_buf);
  if (work_buf[0] == '+')
    unexpected_end();
  else
    not_expected();
  return failed;
}

int search(int from, int fill)
{
  char *cr = find_crlf(work_buf + from, work_buf + fill);
  return cr ? static_cast<int>(cr - work_buf) : -1;
}

int resume_at(int from, int fill)
{
  return fill - 1 > from ? fill - 1 : from;
}

// After each call of the line writer.
void progress(receipt *r)
{
  r->lines++;
  if (r->wrap.written - r->mark > retr_progress_step) {
    r->progress++;
    std::printf(" %d", r->progress);
    r->mark += retr_progress_step;
  }
}

// The unwritten rest from next on goes to the buffer's start for the next load.
int keep_rest(receipt *r, char *next)
{
  int rest = static_cast<int>(work_buf + r->fill - next);
  if (rest > 0)
    std::memmove(work_buf, next, rest);
  r->fill = rest;
  work_buf[rest] = '\0';
  r->passes++;
  return more;
}

// A line's first byte: the "." line ends the message, a stuffed dot is dropped. The
// rest of a line continued from an earlier load is no line start.
int line_start(const receipt &r, char **pos, const char *cr)
{
  if (r.wrap.continued || **pos != '.')
    return more;
  if (*pos + 1 == cr)
    return ended;
  if ((*pos)[1] == '.')
    (*pos)++;   // a stuffed dot
  return more;
}

// One pass over the complete lines of the buffer, the first of which runs from pos to
// cr. ended at the "." line, more when the rest waits for the next read.
int handle_lines(receipt *r, char *pos, char *cr)
{
  char *end = work_buf + r->fill;
  r->lines = r->passes;
  for (;;) {
    if (line_start(*r, &pos, cr) == ended)
      return ended;
    char *next = write_mail_lines(mail_fd, pos, cr, end, &r->wrap);
    if (!next)
      return failed;
    progress(r);
    cr = find_crlf(next, end);
    if (!cr)
      return keep_rest(r, next);
    pos = next;
  }
}

// The buffer is full and holds no line end: a line longer than the buffer, which
// goes to the file in pieces. pos is where its unwritten part begins.
int handle_long_line(receipt *r, char *pos)
{
  char *end = work_buf + r->fill;
  if (end[-1] == '\r')
    end--;   // its LF may be the next byte to come
  r->lines = r->passes;
  line_start(*r, &pos, end);   // the line is too long to be the "." line
  char *next = write_line_head(mail_fd, pos, end, &r->wrap);
  if (!next)
    return failed;
  progress(r);
  return keep_rest(r, next);
}

int receive(receipt *r)
{
  int status_cr = -1;   // the status line's CR, once found
  int look = 0;         // where the search for the CR LF still missing resumes
  for (;;) {
    if (r->fill >= read_max) {
      // Without a line end in the whole buffer the line is longer than it. Once the
      // status line is there, it is written in pieces.
      if (r->passes == 0 && status_cr < 0)
        return no_more_data(*r, status_cr);
      char *pos = work_buf;
      if (r->passes == 0) {
        int st = status_line(status_cr, true);
        if (st != 0)
          return st;
        pos = work_buf + status_cr + 2;
      }
      if (handle_long_line(r, pos) == failed)
        return failed;
      look = resume_at(0, r->fill);
      continue;
    }
    work_buf[r->fill] = '\0';
    int got = session_read(work_buf + r->fill, read_max - r->fill);
    if (got <= 0)
      return no_more_data(*r, status_cr);
    r->fill += got;
    work_buf[r->fill] = '\0';

    int cr;
    char *pos;
    if (r->passes > 0) {
      cr = search(look, r->fill);
      if (cr < 0) {
        look = resume_at(look, r->fill);
        continue;
      }
      pos = work_buf;
    } else {
      if (status_cr < 0) {
        status_cr = search(look, r->fill);
        if (status_cr < 0) {
          look = resume_at(look, r->fill);
          continue;
        }
        look = status_cr + 1;
        // A refusal is one line (RFC 1939): waiting for more would only run into the
        // time-out, after which the connection is of no more use.
        if (work_buf[0] == '-')
          return status_line(status_cr, false);
      }
      // The status line is judged once the first line after it is complete.
      cr = search(look, r->fill);
      if (cr < 0) {
        look = resume_at(look, r->fill);
        continue;
      }
      int st = status_line(status_cr, true);
      if (st != 0)
        return st;
      pos = work_buf + status_cr + 2;
    }

    int h = handle_lines(r, pos, work_buf + cr);
    if (h != more)
      return h;
    look = resume_at(0, r->fill);
  }
}

void close_mail_file()
{
  if (mail_fd >= 0)
    dos_close(mail_fd);
  mail_fd = -1;
}

// 0 fetched, 1 passed over (its failure printed), -1 failed.
int fetch_message(char *line)
{
  int handle = open_mail_file(line);
  if (handle == mail_file_damaged) {
    uidl_report_damage();
    return -1;
  }
  if (handle < 0)
    return 1;   // no free name: the next run would find none either
  mail_fd = handle;

  receipt r{};
  r.wrap.width = textwid;

  uidl_fields f;
  uidl_split(line, &f);   // open_mail_file has found the blank and the CR
  int n = std::snprintf(work_buf, work_buf_size, "RETR %.*s%s", f.number_len, f.number, crlf);
  pop3_send(n);

  int got = receive(&r);
  if (got != ended) {
    close_mail_file();
    mail_file_discard();
    return got == refused ? 1 : -1;
  }
  if (r.lines == 0)
    std::printf("\n(This mail file is empty.  Sorry.)\n");
  int kept = mail_file_keep(mail_fd);
  close_mail_file();
  if (kept < 0)
    return 1;
  return mrl_add(line, name_pos);
}

// Fetches every message still new in the report: the count of files received, or -1
// after a failure that ends the session.
int fetch_new()
{
  int files = 0;
  for (char *line = uidl_first_line(); line;) {
    if (*line == '\n') {
      int got = fetch_message(line);
      if (got < 0)
        return -1;
      if (got > 0)
        messages_skipped++;
      else
        files++;
    }
    char *cr = uidl_line_cr(line);
    if (!cr) {
      uidl_report_damage();
      return -1;
    }
    line = uidl_next_line(cr);
  }
  return files;
}

}  // namespace

int retr_new_mail()
{
  if (mrl_in_place() < 0)
    return -1;
  std::printf("\n");
  int files = fetch_new();
  // The files and records written so far reach the disk: once per run, however many
  // messages came, and also after a failure.
  if (mrl_out_fd >= 0)
    dos_sync_fs(mrl_out_fd);
  if (files < 0)
    return -1;
  if (mrl_out_fd >= 0)
    dos_close(mrl_out_fd);
  mrl_out_fd = -1;
  std::printf("%d mail (.CNM) file(s) received and written.\n", files);
  return 0;
}
