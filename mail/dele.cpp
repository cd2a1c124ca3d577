// dele.cpp: DELE for every report line the list pass marked 'D'.
//
// The commands go out in report order, one at a time, each reply judged before the
// next command; the message numbers are this session's, never the list's.
#include <cstdio>
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/uidl.h"

int pop3_dele_aged()
{
  std::printf("\n");
  int count = 0;
  for (char *line = uidl_first_line(); line;) {
    char *cr = uidl_line_cr(line);
    if (!cr) {
      uidl_report_damage();
      return -1;
    }
    if (*line == 'D') {
      uidl_fields f;
      if (uidl_split(line, &f) < 0) {
        uidl_report_damage();
        return -1;
      }
      int n = std::snprintf(work_buf, work_buf_size, "DELE %.*s%s", f.number_len, f.number, crlf);
      pop3_send(n);
      // A refused DELE ends the session; the ones already accepted are removed at QUIT.
      if (!pop3_reply())
        return -1;
      count++;
    }
    line = uidl_next_line(cr);
  }
  std::printf("%d old mail(s) DELE(ted) from the POP3 server.\n", count);
  session_open = 0;
  return 0;
}
