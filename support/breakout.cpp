// breakout.cpp: the fatal stop and the out-of-memory report.
#include <cstdlib>
#include <unistd.h>

#include "support/console.h"

namespace {

constexpr unsigned breakout_pause = 15;   // seconds to read the message before DOS returns

}  // namespace

void breakout(const char *where, int code)
{
  con_fprintf(stderr, "zolmar:  breakout( ) called from:  %.60s( ).  Program terminating . . .",
              where ? where : "");
  // The line is not ended until after the pause; flush so it is on the screen meanwhile.
  std::fflush(stdout);
  sleep(breakout_pause);
  con_fprintf(stderr, "\n");
  std::exit(code & 0xFF);
}

void breakout_fwd(const char *where, int code)
{
  breakout(where, code);
}

void out_of_memory(const char *file, const char *function)
{
  con_fprintf(stderr, "zolmar:  %.40s %.40s:  Out of memory.\n", file ? file : "",
              function ? function : "");
  breakout(function, BREAKOUT_NO_MEMORY);
}
