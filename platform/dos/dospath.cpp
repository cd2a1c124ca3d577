// dospath.cpp: DOS paths on the host's file system, and the find-first search.
//
// DOS names are case-blind and the host's are not: every component of a DOS path is
// looked up in its directory without regard to case, so ZOLMAR.MRL finds zolmar.mrl.
#include "platform/dos/dosfile.h"

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

bool is_separator(char c)
{
  return c == '\\' || c == '/';
}

// The host path built so far, bounded by the caller's buffer.
struct path_out {
  char *text;
  std::size_t size;
  std::size_t len;
};

bool append(path_out *out, const char *from, std::size_t n)
{
  if (out->len + n + 1 > out->size)
    return false;
  std::memcpy(out->text + out->len, from, n);
  out->len += n;
  out->text[out->len] = '\0';
  return true;
}

// The spelling on disk of the component (n bytes) in directory dir ("" for the
// current one): the exact one when it exists, else the first that differs only in
// case, else none (false).
bool find_spelling(const char *dir, const char *component, std::size_t n, char *spelling,
                   std::size_t spelling_size)
{
  DIR *d = opendir(*dir ? dir : ".");
  if (!d)
    return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    if (std::strlen(e->d_name) != n || strncasecmp(e->d_name, component, n) != 0)
      continue;
    if (n + 1 > spelling_size)
      break;
    std::memcpy(spelling, e->d_name, n + 1);
    found = true;
    if (std::strncmp(e->d_name, component, n) == 0)
      break;
  }
  closedir(d);
  return found;
}

// Case-blind match of name against a pattern with '?' (one character) and '*' (any
// run), by the usual backtracking over the last '*'.
bool wild_match(const char *pattern, const char *name)
{
  const char *star = nullptr;
  const char *resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' ||
               std::tolower(static_cast<unsigned char>(*pattern)) ==
                   std::tolower(static_cast<unsigned char>(*name))) {
      pattern++;
      name++;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*')
    pattern++;
  return *pattern == '\0';
}

unsigned entry_attrib(const char *name, const struct stat &st)
{
  unsigned a = 0;
  if (S_ISDIR(st.st_mode))
    a |= DOS_ATTR_DIRECTORY;
  else if (S_ISREG(st.st_mode))
    a |= DOS_ATTR_ARCHIVE;
  else
    a |= DOS_ATTR_SYSTEM;
  if (!(st.st_mode & S_IWUSR))
    a |= DOS_ATTR_READONLY;
  if (name[0] == '.')
    a |= DOS_ATTR_HIDDEN;
  return a;
}

void pack_time(time_t t, dos_find *found)
{
  struct tm tm {};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900 - 1980;
  if (year < 0)
    year = 0;   // DOS dates begin in 1980
  if (year > 127)
    year = 127;
  found->date = static_cast<uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  found->time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

}  // namespace

int dos_host_path(const char *path, char *host, std::size_t size)
{
  if (!host || size == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  host[0] = '\0';
  path_out out{host, size, 0};
  const char *p = path ? path : "";
  if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
    p += 2;   // the host's one drive
  bool ok = true;
  if (is_separator(*p)) {
    ok = append(&out, "/", 1);
    while (is_separator(*p))
      p++;
  }
  while (ok && *p) {
    const char *start = p;
    while (*p && !is_separator(*p))
      p++;
    std::size_t n = static_cast<std::size_t>(p - start);
    char spelling[256];
    const char *use = start;
    bool dots = (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.');
    if (!dots && find_spelling(host, start, n, spelling, sizeof spelling))
      use = spelling;
    ok = append(&out, use, n);
    if (ok && is_separator(*p)) {
      ok = append(&out, "/", 1);
      while (is_separator(*p))
        p++;
    }
  }
  if (!ok) {
    host[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int dos_findfirst(const char *path, unsigned attrib, dos_find *found)
{
  const char *p = path ? path : "";
  const char *pattern = p;
  if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
    pattern = p + 2;
  for (const char *q = pattern; *q; q++)
    if (is_separator(*q))
      pattern = q + 1;

  // The directory part, with its separator, keeps the drive for dos_host_path.
  char dir_dos[1024];
  std::size_t dir_len = static_cast<std::size_t>(pattern - p);
  if (dir_len >= sizeof dir_dos)
    return DOS_E_PATH_NOT_FOUND;
  std::memcpy(dir_dos, p, dir_len);
  dir_dos[dir_len] = '\0';
  char dir[1024];
  if (dos_host_path(dir_dos, dir, sizeof dir) != 0)
    return DOS_E_PATH_NOT_FOUND;

  DIR *d = opendir(*dir ? dir : ".");
  if (!d)
    return DOS_E_PATH_NOT_FOUND;
  // Attributes that keep an entry out unless the caller asked for them.
  const unsigned selective = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
  int result = DOS_E_NO_MORE_FILES;
  while (dirent *e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
      continue;
    if (!*pattern || !wild_match(pattern, e->d_name))
      continue;
    char full[2048];
    int n = std::snprintf(full, sizeof full, "%s%s", *dir ? dir : "./", e->d_name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof full)
      continue;
    struct stat st;
    if (stat(full, &st) != 0 && lstat(full, &st) != 0)
      continue;
    unsigned a = entry_attrib(e->d_name, st);
    if (a & selective & ~attrib)
      continue;
    if (found) {
      found->attrib = static_cast<uint8_t>(a);
      found->size = static_cast<uint32_t>(st.st_size);
      pack_time(st.st_mtime, found);
      std::size_t len = std::strlen(e->d_name);
      if (len > sizeof found->name - 1)
        len = sizeof found->name - 1;
      std::memcpy(found->name, e->d_name, len);
      found->name[len] = '\0';
    }
    result = 0;
    break;
  }
  closedir(d);
  return result;
}
