// dospath.cpp: DOS paths on the host's file system, and the find-first search.
//
// DOS names are case-blind and the host's are not: every component of a DOS path is
// looked up in its directory without regard to case, so ZOLMAR.MRL finds zolmar.mrl.
#include "platform/dos/dosfile.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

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

bool wild_match(const char *pattern, const char *name);

std::string folded(const char *name, std::size_t n)
{
  std::string s(name, n);
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The names of one directory, so that a lookup that finds nothing need not read the
// directory again: without it a mail directory of thousands of files is read whole
// twice for every message fetched (the name test and the exclusive creation), and the
// run slows with the square of the directory's size. An inotify watch, placed before
// the directory is read, queues every change made after, by this process or any
// other, and each use applies the queue first; an event it cannot follow drops the
// copy. The copy only ever answers "nothing of that name": a lookup that may find
// something reads the directory itself, so which entry is reported, and its
// attributes, are exactly what readdir gives.
struct name_cache {
  int fd = -1;             // the inotify instance; -1 before the first use
  bool no_inotify = false; // the host gives none: every lookup reads the directory
  int wd = -1;
  bool valid = false;
  std::string dir;         // as opendir gets it
  dev_t dev = 0;
  ino_t ino = 0;
  std::unordered_map<std::string, int> names;   // case-folded name: entries so spelt
};

name_cache cache;

void cache_drop()
{
  if (cache.wd >= 0)
    inotify_rm_watch(cache.fd, cache.wd);
  cache.wd = -1;
  cache.valid = false;
  cache.names.clear();
}

void cache_apply(const inotify_event *e)
{
  if (e->wd != cache.wd)
    return;   // a watch dropped before: its events say nothing of this one
  const uint32_t lost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
  if ((e->mask & lost) || e->len == 0) {
    cache_drop();   // includes a change of the directory's own mode
    return;
  }
  std::string name = folded(e->name, std::strlen(e->name));
  if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
    cache.names[name]++;
  } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
    auto it = cache.names.find(name);
    if (it != cache.names.end() && --it->second == 0)
      cache.names.erase(it);
  }
}

// Reads the queued changes into the copy.
void cache_update()
{
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t got = read(cache.fd, events, sizeof events);
    if (got <= 0)
      return;   // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < got;) {
      const inotify_event *e = reinterpret_cast<const inotify_event *>(events + at);
      if (cache.valid)
        cache_apply(e);
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
  }
}

void cache_load(const char *dir, const struct stat &st)
{
  cache_drop();
  if (cache.fd < 0 && !cache.no_inotify) {
    cache.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    cache.no_inotify = cache.fd < 0;
  }
  if (cache.no_inotify)
    return;
  cache.wd = inotify_add_watch(cache.fd, dir,
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (cache.wd < 0)
    return;
  DIR *d = opendir(dir);
  if (!d) {
    cache_drop();
    return;
  }
  while (dirent *e = readdir(d))
    cache.names[folded(e->d_name, std::strlen(e->d_name))]++;
  closedir(d);
  cache.dir = dir;
  cache.dev = st.st_dev;
  cache.ino = st.st_ino;
  cache.valid = true;
}

// The copy of directory dir, brought up to date, or null when there is none to trust.
name_cache *cache_of(const char *dir)
{
  if (cache.no_inotify)
    return nullptr;
  if (cache.fd >= 0)
    cache_update();
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    cache_drop();
    return nullptr;
  }
  if (!cache.valid || cache.dir != dir || cache.dev != st.st_dev || cache.ino != st.st_ino)
    cache_load(dir, st);
  return cache.valid ? &cache : nullptr;
}

// True only when directory dir surely holds no entry named component (n bytes) in
// any case.
bool surely_no_spelling(const char *dir, const char *component, std::size_t n)
{
  name_cache *c = cache_of(dir);
  return c && c->names.find(folded(component, n)) == c->names.end();
}

// True only when directory dir surely holds no entry that matches pattern.
bool surely_no_match(const char *dir, const char *pattern)
{
  name_cache *c = cache_of(dir);
  if (!c)
    return false;
  for (const auto &entry : c->names)
    if (wild_match(pattern, entry.first.c_str()))
      return false;
  return true;
}

// The spelling on disk of the component (n bytes) in directory dir ("" for the
// current one): the exact one when it exists, else the first that differs only in
// case, else none (false).
bool find_spelling(const char *dir, const char *component, std::size_t n, char *spelling,
                   std::size_t spelling_size)
{
  // The exact spelling is the answer whenever it exists, which it mostly does: no
  // need to read the directory to learn so.
  char exact[PATH_MAX];
  int len = std::snprintf(exact, sizeof exact, "%s%.*s", dir, static_cast<int>(n), component);
  struct stat st;
  if (n + 1 <= spelling_size && len > 0 && static_cast<std::size_t>(len) < sizeof exact &&
      std::memchr(component, '\0', n) == nullptr && lstat(exact, &st) == 0) {
    std::memcpy(spelling, component, n);
    spelling[n] = '\0';
    return true;
  }
  if (surely_no_spelling(*dir ? dir : ".", component, n))
    return false;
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

  if (*pattern && surely_no_match(*dir ? dir : ".", pattern))
    return DOS_E_NO_MORE_FILES;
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
