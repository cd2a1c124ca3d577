// mailfile.cpp: the mail file's name, and its temporary file.
#include "mail/mailfile.h"

#include <cstdio>
#include <cstring>
#include "mail/crc16.h"
#include "mail/session.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"

namespace {

constexpr char suffixes[] = "0123456789ABCDEF";
constexpr int suffix_at = 5;
constexpr int suffix_count = 16;
constexpr char temp_name[] = "ZOLMAR.TMP";

char temp_path[sizeof maildir];   // the mail directory's prefix and temp_name

// Any entry that differs only in its first letter counts as taken too: the test
// looks for "?" in its place.
bool name_taken()
{
  dos_find found;
  name_pos[0] = '?';
  int r = dos_findfirst(maildir, DOS_ATTR_ALL, &found);
  name_pos[0] = 'X';
  return r == 0;
}

// From suffix index s on, the first name that no entry takes; -1 when none is left
// (the name at name_pos then has suffix F).
int free_name(int s)
{
  for (; s < suffix_count; s++) {
    name_pos[suffix_at] = suffixes[s];
    if (!name_taken())
      return s;
  }
  return -1;
}

int no_free_name()
{
  name_pos[suffix_at] = suffixes[suffix_count - 1];
  std::printf("Unable to open mail file:  %s .  Sorry.\n", name_pos);
  return mail_file_no_name;
}

}  // namespace

int open_mail_file(const char *line)
{
  const char *p = line + 1;
  while (*p && *p != ' ' && *p != '\r')
    p++;
  if (*p != ' ')
    return mail_file_damaged;
  while (*p == ' ')
    p++;
  const char *uid = p;
  while (*p && *p != '\r')
    p++;
  if (*p != '\r')
    return mail_file_damaged;

  unsigned crc = crc16(uid, static_cast<dos_size>(p - uid));
  // "X%04.4X0.CNM": a 16-bit value always gives exactly four digits, so plain %04X
  // prints the same.
  std::snprintf(name_pos, mail_name_len + 1, "X%04X0.CNM", crc);
  if (free_name(0) < 0)
    return no_free_name();

  std::size_t prefix = static_cast<std::size_t>(name_pos - maildir);
  std::memcpy(temp_path, maildir, prefix);
  std::memcpy(temp_path + prefix, temp_name, sizeof temp_name);
  // A leftover of an interrupted run goes first; the exclusive creation then never
  // writes through whatever else may stand there.
  dos_remove(temp_path);
  int handle = dos_creatnew(temp_path);
  if (handle < 0)
    return no_free_name();
  return handle;
}

int mail_file_keep()
{
  // open_mail_file left one of the suffixes there.
  int s = static_cast<int>(std::strchr(suffixes, name_pos[suffix_at]) - suffixes);
  while (dos_rename_new(temp_path, maildir) != 0) {
    s = free_name(s + 1);
    if (s < 0) {
      mail_file_discard();
      return no_free_name();
    }
  }
  return 0;
}

void mail_file_discard()
{
  dos_remove(temp_path);
}
