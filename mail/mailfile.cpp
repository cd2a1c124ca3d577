// mailfile.cpp: the mail file's name and its exclusive creation.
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
  for (int s = 0;; s++) {
    name_pos[suffix_at] = suffixes[s];
    if (!name_taken()) {
      int handle = dos_creatnew(maildir);
      if (handle >= 0)
        return handle;
    }
    if (s == 15) {
      std::printf("Unable to open mail file:  %s .  Sorry.\n", name_pos);
      return mail_file_no_name;
    }
  }
}
