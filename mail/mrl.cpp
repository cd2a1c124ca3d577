// mrl.cpp: opening, reading, ageing, matching and rewriting the Mail Received List.
//
// The old list is read one record at a time into mrl_buf: each read takes the rest of
// the current record and the next record's 4-byte header, so the list is never held
// whole. The reads are served from a block of the file, so a long list costs a system
// call per block, not per record. All record handling goes by byte counts; a record is
// parsed only within its own length.
#include "mail/mrl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
int in_place;                            // the update file has taken the list's place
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

// The old list's bytes after those already taken, a block at a time.
constexpr int block_size = 32768;
char block[block_size];
int block_fill, block_at;

// Up to count bytes of the old list, as one read of the file would give them: fewer
// only where the list ends; -1 when the file cannot be read.
int read_old(char *to, int count)
{
  int got = 0;
  while (got < count) {
    if (block_at == block_fill) {
      int n = dos_read(mrl_old_fd, block, block_size);
      if (n < 0)
        return -1;
      if (n == 0)
        break;
      block_fill = n;
      block_at = 0;
    }
    int take = count - got < block_fill - block_at ? count - got : block_fill - block_at;
    std::memcpy(to + got, block + block_at, static_cast<std::size_t>(take));
    block_at += take;
    got += take;
  }
  return got;
}

bool is_space(char c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The record length in a header, read as "%u" followed by one blank: leading white
// space, an optional sign, digits. False when the header does not hold that.
bool header_length(const char *text, unsigned *length)
{
  int i = 0;
  while (i < header_len && is_space(text[i]))
    i++;
  bool negative = i < header_len && text[i] == '-';
  if (i < header_len && (text[i] == '+' || text[i] == '-'))
    i++;
  int digits_at = i;
  unsigned value = 0;
  while (i < header_len && text[i] >= '0' && text[i] <= '9')
    value = value * 10 + static_cast<unsigned>(text[i++] - '0');
  if (i == digits_at || i == header_len || text[i] != ' ')
    return false;
  *length = negative ? 0u - value : value;
  return true;
}

// The next record into mrl_buf: its length, 0 when the list ended neatly, -1 when the
// record is invalid.
int read_record()
{
  if (header_fill == 0)
    return 0;
  unsigned length = 0;
  if (!header_length(header, &length) || length == 0)
    return -1;
  int rl = static_cast<int>(length);
  if (rl < record_min)
    return -1;

  std::memcpy(mrl_buf, header, header_len);
  header_fill = 0;
  int got = read_old(mrl_buf + header_len, rl);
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

// The report's lines by unique id, built once per list pass, so that a record costs a
// hash and a compare instead of a walk over the whole report. Lines with one id are
// chained in report order.
struct id_entry {
  char *line;
  const char *uid;
  int uid_len;
  uint32_t hash;
  int next;     // the next line with this id, -1 after the last
  int tail;     // in a chain's first entry: its last entry
  int cursor;   // in a chain's first entry: where an unmatched line may still be
};

struct id_index {
  id_entry *entries;   // null: no index, the matching walks the report
  int *slots;          // open addressing: a chain's first entry, -1 empty
  uint32_t mask;
};

id_index report_ids;

uint32_t id_hash(const char *uid, long len)
{
  uint32_t h = 2166136261u;   // FNV-1a
  for (long i = 0; i < len; i++)
    h = (h ^ static_cast<unsigned char>(uid[i])) * 16777619u;
  return h;
}

bool same_id(const id_entry &e, const char *uid, long len, uint32_t hash)
{
  return e.hash == hash && e.uid_len == len && std::memcmp(e.uid, uid, static_cast<std::size_t>(len)) == 0;
}

// The slot of the chain for this id: its first entry, or the empty slot it would take.
int *slot_of(const char *uid, long len, uint32_t hash)
{
  for (uint32_t at = hash & report_ids.mask;; at = (at + 1) & report_ids.mask) {
    int *slot = &report_ids.slots[at];
    if (*slot < 0 || same_id(report_ids.entries[*slot], uid, len, hash))
      return slot;
  }
}

// Builds the index over the stored report. Without memory for it the matching walks
// the report instead, with the same results.
void index_build()
{
  long lines = 0;
  for (char *line = uidl_first_line(); line;) {
    char *cr = uidl_line_cr(line);
    if (!cr)
      break;
    lines++;
    line = uidl_next_line(cr);
  }
  uint32_t size = 16;
  while (size < 2 * static_cast<uint64_t>(lines) && size < (1u << 30))
    size *= 2;
  report_ids.entries = static_cast<id_entry *>(std::malloc(sizeof(id_entry) * static_cast<std::size_t>(lines + 1)));
  report_ids.slots = static_cast<int *>(std::malloc(sizeof(int) * size));
  if (!report_ids.entries || !report_ids.slots || size < 2 * static_cast<uint64_t>(lines)) {
    std::free(report_ids.entries);
    std::free(report_ids.slots);
    report_ids.entries = nullptr;
    report_ids.slots = nullptr;
    return;
  }
  report_ids.mask = size - 1;
  for (uint32_t i = 0; i < size; i++)
    report_ids.slots[i] = -1;
  int n = 0;
  for (char *line = uidl_first_line(); line && n < lines;) {
    uidl_fields f;
    if (uidl_split(line, &f) == 0) {
      id_entry &e = report_ids.entries[n];
      e = id_entry{line, f.uid, f.uid_len, id_hash(f.uid, f.uid_len), -1, n, n};
      int *slot = slot_of(f.uid, f.uid_len, e.hash);
      if (*slot < 0) {
        *slot = n;
      } else {
        id_entry &first = report_ids.entries[*slot];
        report_ids.entries[first.tail].next = n;
        first.tail = n;
      }
      n++;
    }
    char *cr = uidl_line_cr(line);
    line = cr ? uidl_next_line(cr) : nullptr;
  }
}

void index_free()
{
  std::free(report_ids.entries);
  std::free(report_ids.slots);
  report_ids.entries = nullptr;
  report_ids.slots = nullptr;
}

// The report line for a record whose unique id is uid (uid_len bytes, its CR behind
// them): the first line with that id that no earlier record matched (still new), so an
// id listed twice is matched once per record; when every such line is matched already,
// the first of them. Null when no line has the id. The CR makes an id that is longer
// or shorter differ.
char *match_line(const char *uid, long uid_len)
{
  if (uid_len < 0 || uid[uid_len] != '\r')
    return nullptr;
  if (report_ids.entries) {
    int *slot = slot_of(uid, uid_len, id_hash(uid, uid_len));
    if (*slot < 0)
      return nullptr;
    id_entry &first = report_ids.entries[*slot];
    // Lines of a chain only ever leave the new state, so the search resumes where the
    // last one stopped.
    int i = first.cursor;
    while (i >= 0 && *report_ids.entries[i].line != '\n')
      i = report_ids.entries[i].next;
    first.cursor = i < 0 ? first.tail : i;
    return i >= 0 ? report_ids.entries[i].line : first.line;
  }
  char *equal = nullptr;
  for (char *line = uidl_first_line(); line;) {
    uidl_fields f;
    if (uidl_split(line, &f) < 0)
      return equal;
    if (f.uid_len == uid_len && std::memcmp(f.uid, uid, static_cast<std::size_t>(uid_len)) == 0) {
      if (*line == '\n')
        return line;
      if (!equal)
        equal = line;
    }
    line = uidl_next_line(f.cr);
  }
  return equal;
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

// The kept records go to the update file in few writes: they are gathered in
// work_buf, which lies idle between the UIDL report and the first RETR.
int gathered;

int kept_write_failed()
{
  std::printf("A Mail Received %s file write failed. Sorry.\n", "Update");
  close_handle(&mrl_old_fd);
  close_handle(&mrl_out_fd);
  return -1;
}

int flush_kept()
{
  int n = gathered;
  gathered = 0;
  if (n > 0 && !write_all(mrl_out_fd, work_buf, static_cast<unsigned>(n)))
    return kept_write_failed();
  return 0;
}

int gather(const char *record, int rl)
{
  if (gathered + rl > work_buf_size && flush_kept() < 0)
    return -1;
  std::memcpy(work_buf + gathered, record, static_cast<std::size_t>(rl));
  gathered += rl;
  return 0;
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

  if (gather(record, rl) < 0)
    return -1;
  written++;
  return 0;
}

}  // namespace

int mrl_open()
{
  writing_update = 0;
  in_place = 0;
  header_fill = 0;
  block_fill = 0;
  block_at = 0;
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
    index_build();
    gathered = 0;
    int r = 0;
    for (;;) {
      int rl = read_record();
      if (rl == 0)
        break;
      if (rl < 0) {
        neat = false;
        break;
      }
      valid++;
      r = apply_record(rl, matched, to_delete);
      if (r < 0)
        break;
    }
    index_free();
    if (r < 0 || flush_kept() < 0)
      return -1;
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

namespace {

// Renames the update file over the list.
int update_list()
{
  name_list();
  std::strcpy(rec_buf, maildir);
  name_pos[update_letter_at] = 'U';
  if (dos_rename(maildir, rec_buf) != 0) {
    std::printf("Unable to update %s .  Sorry.\n", rec_buf);
    return -1;
  }
  in_place = 1;
  return 0;
}

}  // namespace

int mrl_in_place()
{
  if (!writing_update || in_place)
    return 0;
  // The kept records reach the disk before the list is theirs.
  if (mrl_out_fd >= 0)
    dos_sync_fs(mrl_out_fd);
  return update_list();
}

int mrl_replace()
{
  if (writing_update && !in_place && update_list() < 0)
    return -1;
  std::printf("%d records written to the%sMail Received List (.MRL) file.\n", written,
             writing_update ? " updated " : " ");
  return 0;
}
