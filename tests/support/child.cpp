// child.cpp: forked children with caught output, a sleep() that does not pause, and
// a heap that runs dry on purpose.
#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

unsigned slept_seconds = 0;
// Where exhaust_heap's blocks go, so the calls cannot be dropped as unused results.
void *volatile heap_sink;
long visible_at_sleep = -1;

extern "C" unsigned int sleep(unsigned int seconds)
{
  slept_seconds = seconds;
  struct stat st;
  visible_at_sleep = fstat(1, &st) == 0 ? static_cast<long>(st.st_size) : -1;
  return 0;
}

// An impossible request must reach our allocator as a null from malloc, not end in
// the sanitizer's own report.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1";
}

namespace {

std::string slurp(const char *path)
{
  std::string text;
  if (FILE *f = std::fopen(path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

child_result run_child(void (*body)())
{
  char out_path[] = "/tmp/support_outXXXXXX";
  char err_path[] = "/tmp/support_errXXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close(out_fd);
    close(err_fd);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(out_fd);
  close(err_fd);
  child_result r{};
  waitpid(pid, &r.status, 0);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  return r;
}

bool exited_with(const child_result &r, int code)
{
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

bool killed_by(const child_result &r, int signal)
{
  return WIFSIGNALED(r.status) && WTERMSIG(r.status) == signal;
}

bool exhaust_heap(unsigned long headroom)
{
  unsigned long pages = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1)
      pages = 0;
    std::fclose(f);
  }
  if (!pages)
    return false;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + headroom;
  if (setrlimit(RLIMIT_AS, &lim) != 0)
    return false;
  for (size_t size = 1 << 20; size >= 8; size /= 2)
    for (;;) {
      void *p = std::malloc(size);
      heap_sink = p;
      if (!p)
        break;
    }
  return true;
}
