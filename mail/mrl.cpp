// mrl.cpp: opening, reading, ageing, matching and rewriting the Mail Received List.
//
// The old list is read one record at a time into mrl_buf: each read takes the rest of
// the current record and the next record's 4-byte header, so a record costs one read
// and one write and the list is never held whole. All record handling goes by byte
// counts; a record is parsed only within its own length.
#include "mail/mrl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include "mail/session.h"
#include "mail/uidl.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"

long mrl_stat_count = 0;

namespace {

constexpr char list_name[] = "ZOLMAR.MRL";
constexpr int update_letter_at = 9;      // ZOLMAR.MRL -> ZOLMAR.MRU
constexpr int header_len = 4;            // "NNN " : length and its blank
constexpr int state_at = 24;
constexpr int date_at = 4;
constexpr int record_min = 25;           // a header field shorter than this is invalid
constexpr long unmatched_floor = 23;     // days an unmatched record is kept at least
constexpr long day = 86400;

int writing_update;
char header[header_len];                 // the next record's first bytes
int header_fill;                         // 4, or 0 when no record follows
int valid, written;

void name_list()
{
  std::memcpy(name_pos, list_name, sizeof list_name);
}

void close_handle(int *handle)
{
  if (*handle >= 0)
    dos_close(*handle);
  *handle = -1;
}

bool write_all(int handle, const char *from, unsigned count)
{
  unsigned wrote = 0;
  return dos_write(handle, from, count, &wrote) == 0 && wrote == count;
}

// The next record into mrl_buf: its length, 0 when the list ended neatly, -1 when the
// record is invalid.
int read_record()
{
  if (header_fill == 0)
    return 0;
  char text[header_len + 1];
  std::memcpy(text, header, header_len);
  text[header_len] = '\0';
  unsigned length = 0;
  char after = 0;
  if (std::sscanf(text, "%u%c", &length, &after) != 2 || length == 0 || after != ' ')
    return -1;
  int rl = static_cast<int>(length);
  if (rl < record_min)
    return -1;

  std::memcpy(mrl_buf, header, header_len);
  header_fill = 0;
  int got = dos_read(mrl_old_fd, mrl_buf + header_len, static_cast<unsigned>(rl));
  if (got != rl && got != rl - header_len)
    return -1;
  mrl_buf[header_len + got] = '\0';
  if (got == rl) {
    std::memcpy(header, mrl_buf + rl, header_len);
    header_fill = header_len;
  }
  mrl_buf[rl] = '\0';
  if (!std::memchr(mrl_buf + state_at, ' ', rl - state_at))
    return -1;
  return rl;
}

// Whether the first eight bytes (or fewer, of a shorter id) are equal: one compare of
// two words where the ids of one server mostly differ (a counter first, then a part
// that is the same for all).
bool same_head(const char *a, const char *b, long len)
{
  if (len < 8)
    return true;
  uint64_t x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}

// The report line whose unique id equals the record's (compared with its CR, so an id
// that is longer or shorter differs), or null.
char *match_line(const char *uid, long uid_len)
{
  if (uid_len < 0 || uid[uid_len] != '\r')
    return nullptr;
  // The walk stays linear, but a line is split only when its last uid_len bytes before
  // the CR are the id and a blank stands before them, which every equal line shows:
  // the split and comparison below still decide, so the first equal line wins as before.
  for (char *line = uidl_first_line(); line;) {
    char *cr = uidl_line_cr(line);
    if (!cr)
      return nullptr;
    if (cr - line - 1 > uid_len && cr[-uid_len - 1] == ' ' && same_head(cr - uid_len, uid, uid_len) &&
        std::memcmp(cr - uid_len, uid, static_cast<std::size_t>(uid_len)) == 0) {
      uidl_fields f;
      if (uidl_split(line, &f) == 0 && f.uid_len == uid_len &&
          std::memcmp(f.uid, uid, static_cast<std::size_t>(uid_len)) == 0)
        return line;
    }
    line = uidl_next_line(cr);
  }
  return nullptr;
}

// Whole days from the record's date to today, rounded down; a date that is not six
// digits converts to -1 and so is very old.
long long age_in_days(const char *date)
{
  long long seconds = static_cast<long long>(today_t) - static_cast<long long>(mmddyy_to_time(date));
  long long days = seconds / day;
  if (seconds % day < 0)
    days--;
  return days;
}

struct ageing {
  bool due;     // old enough to delete its message from the server
  bool stale;   // unmatched and old enough to forget
};

// A record dated after today (a clock set back) counts as recent, and a negative
// RETTIME deletes nothing and forgets nothing: either way no mail can be lost by it.
ageing age_record(const char *record)
{
  ageing a{false, false};
  long long age = age_in_days(record + date_at);
  if (rettime < 0 || age < 0)
    return a;
  long long bound = 2LL * rettime;
  if (bound < unmatched_floor)
    bound = unmatched_floor;
  a.due = age >= rettime;
  a.stale = age >= bound;
  return a;
}

// Matches and ages the record in mrl_buf; writes it unless it is dropped.
int apply_record(int rl, long *matched, long *to_delete)
{
  char *record = mrl_buf;
  const char *blank = static_cast<const char *>(std::memchr(record + state_at, ' ', rl - state_at));
  const char *uid = blank;
  while (uid < record + rl && *uid == ' ')
    uid++;
  long uid_len = static_cast<long>((record + rl - 2) - uid);
  char *line = match_line(uid, uid_len);
  ageing a = age_record(record);
  char state = record[state_at];

  if (!line) {
    if (a.stale)
      return 0;
  } else if (*line == '\n') {
    (*matched)++;
    if (state == 'N' && a.due) {
      *line = 'D';
      record[state_at] = 'D';
      (*to_delete)++;
    } else if (state == 'D') {
      *line = 'D';
      (*to_delete)++;
    } else {
      *line = 'N';
    }
  } else if (state == 'D') {
    *line = 'D';
    (*to_delete)++;
  } else {
    *line = 'N';
  }

  if (!write_all(mrl_out_fd, record, static_cast<unsigned>(rl))) {
    std::printf("A Mail Received %s file write failed. Sorry.\n", "Update");
    close_handle(&mrl_old_fd);
    close_handle(&mrl_out_fd);
    return -1;
  }
  written++;
  return 0;
}

}  // namespace

int mrl_open()
{
  writing_update = 0;
  header_fill = 0;
  valid = 0;
  written = 0;
  mrl_old_fd = -1;
  mrl_out_fd = -1;

  name_list();
  int old = dos_open_read(maildir, DOS_BINARY);
  if (old >= 0) {
    int got = dos_read(old, header, header_len);
    if (got == header_len) {
      name_pos[update_letter_at] = 'U';
      int out = dos_creat(maildir, DOS_BINARY);
      if (out < 0) {
        std::printf("Unable to open %s for output.\n", maildir);
        dos_close(old);
        return -1;
      }
      header_fill = header_len;
      mrl_old_fd = old;
      mrl_out_fd = out;
      writing_update = 1;
      return 0;
    }
    if (got > 0)
      std::printf("I/O error in initial read of Mail Received List (.MRL) file.\n");
    dos_close(old);
  }

  name_list();
  int out = dos_creat(maildir, DOS_BINARY);
  if (out < 0) {
    std::printf("Unable to open %s for output.\n", maildir);
    return -1;
  }
  mrl_out_fd = out;
  return 0;
}

int mrl_process(long *matched, long *to_delete)
{
  *matched = 0;
  *to_delete = 0;
  bool neat = true;
  if (mrl_old_fd >= 0) {
    std::printf("Processing your Mail Received List (.MRL) file. . . .\n");
    for (;;) {
      int rl = read_record();
      if (rl == 0)
        break;
      if (rl < 0) {
        neat = false;
        break;
      }
      valid++;
      if (apply_record(rl, matched, to_delete) < 0)
        return -1;
    }
    close_handle(&mrl_old_fd);
  }
  std::printf("%d valid .MRL file records processed.\n", valid);
  std::printf("(The .MRL file %s neatly.)\n", neat ? "ended" : "did not end");
  std::printf("You have %ld new mail(s) waiting.\n", mrl_stat_count - *matched);
  std::printf("And, %ld old mail(s) to be DELE(ted) from the POP3 server.\n", *to_delete);
  return 0;
}

int mrl_add(const char *line, const char *name)
{
  const char *cr = line + 1;
  while (*cr && *cr != '\r')
    cr++;
  int text_len = static_cast<int>(cr - (line + 1));
  int rl = text_len + 27;
  int n = std::snprintf(rec_buf, rec_buf_size, "%03d %s %.10s   ", rl, today, name);
  if (n != state_at || rl + 1 > rec_buf_size)
    return -1;   // the store never holds a line this long
  rec_buf[state_at] = 'N';
  std::memcpy(rec_buf + state_at + 1, line + 1, text_len);
  rec_buf[rl - 2] = '\r';
  rec_buf[rl - 1] = '\n';
  rec_buf[rl] = '\0';
  std::printf("\n%s\n", rec_buf);
  if (!write_all(mrl_out_fd, rec_buf, static_cast<unsigned>(rl))) {
    std::printf("A Mail Received %s file write failed.  Sorry.\n", writing_update ? "Update" : "List");
    close_handle(&mrl_out_fd);
    return -1;
  }
  written++;
  return 0;
}

int mrl_replace()
{
  if (writing_update) {
    name_list();
    std::strcpy(rec_buf, maildir);
    name_pos[update_letter_at] = 'U';
    // One rename that replaces the list: there is never a moment without a list, and a
    // failed rename leaves the old list whole.
    if (dos_rename(maildir, rec_buf) != 0) {
      std::printf("Unable to update %s .  Sorry.\n", rec_buf);
      return -1;
    }
  }
  std::printf("%d records written to the%sMail Received List (.MRL) file.\n", written,
             writing_update ? " updated " : " ");
  return 0;
}
