// fuzz_common.h: what the fuzz targets share: a quiet console and a scratch mail
// directory that is emptied after every input.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include "tests/phases/fake_session.h"

namespace fuzz {

// The mail directory of this process (made once), with a trailing '/'. Kept in a plain
// array so the exit handler that removes it never meets a destroyed string.
inline const char *scratch_dir()
{
  static char dir[32];
  if (!dir[0]) {
    std::snprintf(dir, sizeof dir, "/tmp/zfuzzXXXXXX");
    if (!mkdtemp(dir))
      std::abort();
    std::strcat(dir, "/");
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
  }
  return dir;
}

// Called at the start of every input: silences the phases' console output once, resets
// the scripted server and points maildir at an empty scratch directory.
inline void begin()
{
  static bool quiet = [] {
    return std::freopen("/dev/null", "w", stdout) != nullptr;
  }();
  (void)quiet;
  fake::reset();
  const char *dir = scratch_dir();
  for (auto &e : std::filesystem::directory_iterator(dir))
    std::filesystem::remove_all(e.path());
  fake::set_maildir(dir);
}

std::string read_file(const std::string &path);

inline void check(bool ok)
{
  if (!ok)
    __builtin_trap();
}

}  // namespace fuzz
