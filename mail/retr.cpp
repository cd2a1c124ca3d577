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

enum { ended = 0, failed = -1, more = 1 };

void unexpected_end()
{
  std::printf("Unexpected end-of-file while receiving the mail file.  Sorry.\n");
}

void not_expected()
{
  std::printf("Don't have the mail file expected.  Sorry.\n");
}

// Echoes the status line (its CR kept, its LF made the end) and judges it.
int status_line(int cr, bool data_follows)
{
  work_buf[cr + 1] = '\0';
  std::printf("Received: %s\n", work_buf);
  if (work_buf[0] != '+') {
    not_expected();
    return failed;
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

// One pass over the complete lines of the buffer, the first of which runs from pos to
// cr. ended at the "." line, more when the rest waits for the next read.
int handle_lines(receipt *r, char *pos, char *cr)
{
  char *end = work_buf + r->fill;
  r->lines = r->passes;
  for (;;) {
    if (*pos == '.') {
      if (pos + 1 == cr)
        return ended;
      if (pos[1] == '.')
        pos++;   // a stuffed dot
    }
    char *next = write_mail_lines(mail_fd, pos, cr, end, &r->wrap);
    if (!next)
      return failed;
    r->lines++;
    if (r->wrap.written - r->mark > retr_progress_step) {
      r->progress++;
      std::printf(" %d", r->progress);
      r->mark += retr_progress_step;
    }
    cr = find_crlf(next, end);
    if (cr) {
      pos = next;
      continue;
    }
    int rest = static_cast<int>(end - next);
    if (rest > 0)
      std::memmove(work_buf, next, rest);
    r->fill = rest;
    work_buf[rest] = '\0';
    r->passes++;
    return more;
  }
}

int receive(receipt *r)
{
  int status_cr = -1;   // the status line's CR, once found
  int look = 0;         // where the search for the CR LF still missing resumes
  for (;;) {
    if (r->fill >= read_max)
      return no_more_data(*r, status_cr);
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
      }
      // The status line is judged once the first line after it is complete.
      cr = search(look, r->fill);
      if (cr < 0) {
        look = resume_at(look, r->fill);
        continue;
      }
      if (status_line(status_cr, true) < 0)
        return failed;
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

int fetch_message(char *line)
{
  int handle = open_mail_file(line);
  if (handle == mail_file_damaged) {
    uidl_report_damage();
    return -1;
  }
  if (handle < 0)
    return -1;
  mail_fd = handle;

  receipt r{};
  r.wrap.width = textwid;

  uidl_fields f;
  uidl_split(line, &f);   // open_mail_file has found the blank and the CR
  int n = std::snprintf(work_buf, work_buf_size, "RETR %.*s%s", f.number_len, f.number, crlf);
  pop3_send(n);

  if (receive(&r) != ended) {
    close_mail_file();
    mail_file_discard();
    return -1;
  }
  if (r.lines == 0)
    std::printf("\n(This mail file is empty.  Sorry.)\n");
  close_mail_file();
  if (mail_file_keep() < 0)
    return -1;
  return mrl_add(line, name_pos);
}

// The files and records written so far reach the disk: once per run, however many
// messages came.
void sync_written()
{
  if (mrl_out_fd >= 0)
    dos_sync_fs(mrl_out_fd);
}

}  // namespace

int retr_new_mail()
{
  if (mrl_in_place() < 0)
    return -1;
  std::printf("\n");
  int files = 0;
  for (char *line = uidl_first_line(); line;) {
    if (*line == '\n') {
      if (fetch_message(line) < 0) {
        sync_written();
        return -1;
      }
      files++;
    }
    char *cr = uidl_line_cr(line);
    if (!cr) {
      uidl_report_damage();
      sync_written();
      return -1;
    }
    line = uidl_next_line(cr);
  }
  sync_written();
  if (mrl_out_fd >= 0)
    dos_close(mrl_out_fd);
  mrl_out_fd = -1;
  std::printf("%d mail (.CNM) file(s) received and written.\n", files);
  return 0;
}
