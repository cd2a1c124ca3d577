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

// The names of one directory, so that a lookup never needs to read it: without this a
// mail directory of thousands of files is read whole for every message fetched (the
// name test and the exclusive creation, again for every suffix taken), and the run
// slows with the square of the directory's size. An inotify watch, placed before the
// directory is read, queues every change made after, by this process or any other, and
// each use applies the queue first; an event it cannot follow drops the copy.
//
// The copy keeps, for each case-folded name, how many entries are so spelt and, while
// there is exactly one, its spelling. An answer comes from the copy only when it is
// the one readdir would give: no entry, or exactly one entry whose spelling is known,
// which is then looked at with stat. Where several entries could answer, which one
// comes first is readdir's order, so the directory is read then.
struct cached_name {
  std::string spelling;    // "" while count is not 1 or the one left is not known
  int count = 0;
};

struct name_cache {
  int wd = -1;             // its inotify watch; -1 while it has none
  bool valid = false;
  std::string dir;         // as opendir gets it
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned long used = 0;  // when last looked at, to pick the copy to give up
  std::unordered_map<std::string, cached_name> names;   // by case-folded name; no "." nor ".."
  bool byte_used[256] = {};  // bytes that occur in some folded name, for '?' lookups
};

// A few directories at once: a path given in another case than on disk has its
// parent's names looked up for every file name too, and with a single copy the two
// directories would keep pushing each other out, the mail directory read whole again
// each time.
constexpr int cache_slots = 4;
name_cache caches[cache_slots];
int notify_fd = -1;        // the inotify instance all copies share; -1 before the first use
bool no_inotify = false;   // the host gives none: every lookup reads the directory
unsigned long use_clock = 0;

void cache_drop(name_cache *c)
{
  if (c->wd >= 0) {
    // Another copy may hold the same watch (the same directory by another name): a
    // watch removed under it would leave it deaf.
    bool shared = false;
    for (const name_cache &other : caches)
      shared |= &other != c && other.wd == c->wd;
    if (!shared)
      inotify_rm_watch(notify_fd, c->wd);
  }
  c->wd = -1;
  c->valid = false;
  c->names.clear();
  std::memset(c->byte_used, 0, sizeof c->byte_used);
}

void cache_add(name_cache *c, const char *spelling)
{
  std::size_t n = std::strlen(spelling);
  std::string key = folded(spelling, n);
  for (char ch : key)
    c->byte_used[static_cast<unsigned char>(ch)] = true;
  cached_name &entry = c->names[key];
  // Two entries cannot share one spelling: the same name again is an entry that both
  // the reading of the directory and an event queued meanwhile have reported.
  if (entry.count == 1 && entry.spelling == spelling)
    return;
  entry.spelling = entry.count == 0 ? std::string(spelling, n) : std::string();
  entry.count++;
}

// False when the copy cannot tell what is left.
bool cache_remove(name_cache *c, const char *spelling)
{
  auto it = c->names.find(folded(spelling, std::strlen(spelling)));
  if (it == c->names.end())
    return true;   // gone before the directory was read
  cached_name &entry = it->second;
  if (entry.count == 1 && !entry.spelling.empty() && entry.spelling != spelling)
    return false;  // the one entry kept is another: an entry was missed at the reading
  if (--entry.count == 0)
    c->names.erase(it);
  else
    entry.spelling.clear();   // which of the others is left is not known
  return true;
}

void cache_apply(name_cache *c, const inotify_event *e)
{
  const uint32_t lost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
  if ((e->mask & lost) || e->len == 0) {
    cache_drop(c);   // includes a change of the directory's own mode
    return;
  }
  if (e->mask & (IN_CREATE | IN_MOVED_TO))
    cache_add(c, e->name);
  else if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) && !cache_remove(c, e->name))
    cache_drop(c);
}

// Reads the queued changes into the copies; one that events were lost for is dropped.
void cache_update()
{
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t got = read(notify_fd, events, sizeof events);
    if (got <= 0)
      return;   // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < got;) {
      const inotify_event *e = reinterpret_cast<const inotify_event *>(events + at);
      for (name_cache &c : caches) {
        if (!c.valid)
          continue;
        if (e->mask & IN_Q_OVERFLOW)
          cache_drop(&c);
        else if (e->wd == c.wd)
          cache_apply(&c, e);   // a watch dropped before says nothing of a new one
      }
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
  }
}

bool is_dots(const char *name)
{
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void cache_load(name_cache *c, const char *dir, const struct stat &st)
{
  cache_drop(c);
  if (notify_fd < 0 && !no_inotify) {
    notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    no_inotify = notify_fd < 0;
  }
  if (no_inotify)
    return;
  c->wd = inotify_add_watch(notify_fd, dir,
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (c->wd < 0)
    return;
  DIR *d = opendir(dir);
  if (!d) {
    cache_drop(c);
    return;
  }
  while (dirent *e = readdir(d))
    if (!is_dots(e->d_name))
      cache_add(c, e->d_name);
  closedir(d);
  c->dir = dir;
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  c->valid = true;
}

// The copy of directory dir, brought up to date, or null when there is none to trust.
name_cache *cache_of(const char *dir)
{
  if (no_inotify)
    return nullptr;
  if (notify_fd >= 0)
    cache_update();
  struct stat st;
  name_cache *c = nullptr;
  for (name_cache &slot : caches)
    if (slot.valid && slot.dir == dir)
      c = &slot;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (c)
      cache_drop(c);
    return nullptr;
  }
  if (!c || c->dev != st.st_dev || c->ino != st.st_ino) {
    if (!c) {
      // The copy unused longest makes room (an empty one first).
      c = &caches[0];
      for (name_cache &slot : caches)
        if (!slot.valid ? c->valid : (c->valid && slot.used < c->used))
          c = &slot;
    }
    cache_load(c, dir, st);
  }
  c->used = ++use_clock;
  return c->valid ? c : nullptr;
}

// What the copy of a directory says of the entries that match a name or pattern.
enum cached_answer {
  CACHE_UNKNOWN,   // no copy, or more than one entry matches: read the directory
  CACHE_NONE,      // surely no entry matches
  CACHE_ONE,       // exactly one entry matches, and its spelling is known
};

struct match_count {
  int count = 0;
  const std::string *spelling = nullptr;
};

void count_match(const cached_name &entry, match_count *m)
{
  m->count += entry.count;
  m->spelling = &entry.spelling;
}

void count_key(const name_cache *c, const std::string &key, match_count *m)
{
  auto it = c->names.find(key);
  if (it != c->names.end())
    count_match(it->second, m);
}

// The entries of directory dir that match pattern (n bytes, wildcards allowed). When
// the answer is CACHE_ONE the one entry's spelling is in spelling.
cached_answer cached_matches(const char *dir, const char *pattern, std::size_t n,
                             std::string *spelling)
{
  name_cache *c = cache_of(dir);
  if (!c)
    return CACHE_UNKNOWN;
  std::string key = folded(pattern, n);
  std::size_t stars = 0, marks = 0, mark_at = 0;
  for (std::size_t i = 0; i < n; i++) {
    stars += key[i] == '*';
    if (key[i] == '?') {
      marks++;
      mark_at = i;
    }
  }
  match_count m;
  if (stars == 0 && marks == 0) {
    count_key(c, key, &m);
  } else if (stars == 0 && marks == 1) {
    // A '?' stands for one byte: look up each one that occurs in a name at all, which
    // is a few dozen lookups where walking the names would be thousands.
    for (int b = 1; b < 256 && m.count < 2; b++) {
      if (!c->byte_used[b])
        continue;
      key[mark_at] = static_cast<char>(b);
      count_key(c, key, &m);
    }
  } else {
    std::string nul_ended(pattern, n);
    for (const auto &entry : c->names) {
      if (wild_match(nul_ended.c_str(), entry.first.c_str()))
        count_match(entry.second, &m);
      if (m.count >= 2)
        break;
    }
  }
  if (m.count == 0)
    return CACHE_NONE;
  if (m.count > 1 || m.spelling->empty())
    return CACHE_UNKNOWN;
  *spelling = *m.spelling;
  return CACHE_ONE;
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
  if (n + 1 > spelling_size || std::memchr(component, '\0', n) != nullptr)
    return false;
  if (len > 0 && static_cast<std::size_t>(len) < sizeof exact && lstat(exact, &st) == 0) {
    std::memcpy(spelling, component, n);
    spelling[n] = '\0';
    return true;
  }
  // A component with wildcards is a name like any other here: it is looked up as
  // spelt, not matched.
  bool plain = std::memchr(component, '*', n) == nullptr && std::memchr(component, '?', n) == nullptr;
  std::string only;
  cached_answer a = plain ? cached_matches(*dir ? dir : ".", component, n, &only) : CACHE_UNKNOWN;
  if (a == CACHE_NONE)
    return false;
  if (a == CACHE_ONE && only.size() == n) {
    std::memcpy(spelling, only.data(), n);
    spelling[n] = '\0';
    return true;
  }
  DIR *d = opendir(*dir ? dir : ".");
  if (!d)
    return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    if (std::strlen(e->d_name) != n || strncasecmp(e->d_name, component, n) != 0)
      continue;
    bool exact_here = std::strncmp(e->d_name, component, n) == 0;
    if (!found || exact_here)
      std::memcpy(spelling, e->d_name, n + 1);
    found = true;
    if (exact_here)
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

// Fills *found (when given) for the entry name of directory dir and reports whether
// the attribute mask lets it be found: 1 found, 0 kept out, -1 no longer there.
int report_entry(const char *dir, const char *name, unsigned attrib, dos_find *found)
{
  char full[2048];
  int n = std::snprintf(full, sizeof full, "%s%s", *dir ? dir : "./", name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof full)
    return -1;
  struct stat st;
  if (stat(full, &st) != 0 && lstat(full, &st) != 0)
    return -1;
  // Attributes that keep an entry out unless the caller asked for them.
  const unsigned selective = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
  unsigned a = entry_attrib(name, st);
  if (a & selective & ~attrib)
    return 0;
  if (found) {
    found->attrib = static_cast<uint8_t>(a);
    found->size = static_cast<uint32_t>(st.st_size);
    pack_time(st.st_mtime, found);
    std::size_t len = std::strlen(name);
    if (len > sizeof found->name - 1)
      len = sizeof found->name - 1;
    std::memcpy(found->name, name, len);
    found->name[len] = '\0';
  }
  return 1;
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

  std::string only;
  switch (*pattern ? cached_matches(*dir ? dir : ".", pattern, std::strlen(pattern), &only)
                   : CACHE_UNKNOWN) {
  case CACHE_NONE:
    return DOS_E_NO_MORE_FILES;
  case CACHE_ONE:
    switch (report_entry(dir, only.c_str(), attrib, found)) {
    case 1:
      return 0;
    case 0:
      return DOS_E_NO_MORE_FILES;
    default:
      break;   // gone meanwhile: the directory says what is left
    }
    break;
  case CACHE_UNKNOWN:
    break;
  }
  DIR *d = opendir(*dir ? dir : ".");
  if (!d)
    return DOS_E_PATH_NOT_FOUND;
  int result = DOS_E_NO_MORE_FILES;
  while (dirent *e = readdir(d)) {
    if (!*pattern || is_dots(e->d_name) || !wild_match(pattern, e->d_name))
      continue;
    if (report_entry(dir, e->d_name, attrib, found) == 1) {
      result = 0;
      break;
    }
  }
  closedir(d);
  return result;
}
