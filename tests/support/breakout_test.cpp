// The fatal stop: its line, the pause, the exit code's low eight bits, and a normal
// exit (atexit handlers run, open files are flushed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "child.h"
#include "support/console.h"

namespace {

const std::string line_head = "zolmar:  breakout( ) called from:  ";
const std::string line_tail = "( ).  Program terminating . . .";

// Written by the child's atexit handler: how long the stop paused and how much of
// its line was already on standard output then.
void report_at_exit()
{
  std::printf("[slept %u, visible %ld]", slept_seconds, visible_at_sleep);
}

struct stop_case {
  const char *where;
  int code;
  bool forward;            // through breakout_fwd
  int status;
  std::string shown;       // the where text as printed
};

const std::string seventy(70, 'w');

const stop_case stop_cases[] = {
    {"pkt_send", 48, false, 48, "pkt_send"},
    {"s_read", 300, false, 44, "s_read"},               // only the low eight bits reach DOS
    {"capmalloc", 111, true, 111, "capmalloc"},
    {"tcp_handler", 256, false, 0, "tcp_handler"},
    {seventy.c_str(), 41, false, 41, std::string(60, 'w')},   // cut to 60
    {"", 88, false, 88, ""},
};

const stop_case *current;

TEST(Breakout, PrintsPausesAndExitsWithTheLowByte)
{
  for (const stop_case &c : stop_cases) {
    SCOPED_TRACE(c.shown + " " + std::to_string(c.code));
    current = &c;
    child_result r = run_child([] {
      std::atexit(report_at_exit);
      if (current->forward)
        breakout_fwd(current->where, current->code);
      breakout(current->where, current->code);
    });
    std::string line = line_head + c.shown + line_tail;
    EXPECT_TRUE(exited_with(r, c.status)) << r.status;
    // The line is on the screen during the pause; its end comes only after it.
    EXPECT_EQ(r.out, line + "\n[slept 15, visible " + std::to_string(line.size()) + "]");
    EXPECT_EQ(r.err, "");
  }
}

// The normal exit closes the files the C library holds, flushing what they buffered.
TEST(Breakout, FlushesOpenFilesOnTheWayOut)
{
  static char path[] = "/tmp/support_flushXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  child_result r = run_child([] {
    FILE *f = std::fopen(path, "w");
    std::fputs("pending bytes", f);
    breakout("connect", 32);
  });
  EXPECT_TRUE(exited_with(r, 32));
  FILE *f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  unlink(path);
  EXPECT_EQ(std::string(buf, n), "pending bytes");
}

TEST(Breakout, OutOfMemoryNamesModuleAndFunction)
{
  struct oom_case {
    const char *file, *function;
    std::string line;
    std::string where;
  };
  static const std::string forty_five(45, 'f');
  static const oom_case cases[] = {
      {"htstring", "HTSACat", "zolmar:  htstring HTSACat:  Out of memory.\n", "HTSACat"},
      {"htstring", "HTSACopy", "zolmar:  htstring HTSACopy:  Out of memory.\n", "HTSACopy"},
      {forty_five.c_str(), forty_five.c_str(),
       "zolmar:  " + std::string(40, 'f') + " " + std::string(40, 'f') + ":  Out of memory.\n",
       forty_five},
  };
  static const oom_case *c;
  for (const oom_case &each : cases) {
    c = &each;
    child_result r = run_child([] { out_of_memory(c->file, c->function); });
    EXPECT_TRUE(exited_with(r, 111)) << r.status;
    EXPECT_EQ(r.out, c->line + line_head + c->where + line_tail + "\n");
  }
}

}  // namespace
