// capture.h: what a piece of code writes to standard output (or standard error), whichever
// way it writes it (stdio or the descriptor), for tests that compare console text.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

// What fn writes to descriptor fd, whose stdio stream is stream.
inline std::string capture_fd(int fd_no, FILE *stream, const std::function<void()> &fn) {
  fflush(stream);
  char path[] = "/tmp/zolmar-out.XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(fd_no);
  dup2(fd, fd_no);
  fn();
  fflush(stream);
  dup2(saved, fd_no);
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

inline std::string capture_stdout(const std::function<void()> &fn) { return capture_fd(1, stdout, fn); }
inline std::string capture_stderr(const std::function<void()> &fn) { return capture_fd(2, stderr, fn); }
