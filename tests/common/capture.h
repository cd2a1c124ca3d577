// capture.h: what a piece of code writes to standard output (or standard error), whichever
// way it writes it (stdio or the descriptor), for tests that compare console text; and the
// same of a child process, for code that ends the process.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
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

// How a child that ran fn ended, and what it printed on standard output.
struct child_outcome {
  int code;          // its exit code; -1 when a signal ended it
  std::string out;
};

// Runs fn in a forked child whose standard output is caught; the child exits 0 when fn
// returns.
inline child_outcome capture_child(const std::function<void()> &fn) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed"};
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    fn();
    exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, text + "(no child)"};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}
