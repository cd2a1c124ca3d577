// capture.h: what a piece of code writes to standard output, whichever way it writes it
// (stdio or the descriptor), for tests that compare console text.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

inline std::string capture_stdout(const std::function<void()> &fn) {
  fflush(stdout);
  char path[] = "/tmp/zolmar-out.XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}
