// dosprog.cpp: the program's own path from the host's kernel.
#include "platform/dos/dosprog.h"

#include <climits>
#include <unistd.h>

const char *dos_program_path(const char *argv0)
{
  static char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // A result that fills the buffer may be cut: then it is not the path either.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof path))
    return argv0;
  path[n] = '\0';
  return path;
}
