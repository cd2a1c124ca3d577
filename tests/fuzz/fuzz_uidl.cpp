// fuzz_uidl.cpp: the UIDL receipt on arbitrary server bytes, cut into reads of a size
// the first byte picks. Every stored line must be one the walk can follow.
#include <cstring>
#include "mail/uidl.h"
#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  fuzz::begin();
  fake::add_pieces(std::string(reinterpret_cast<const char *>(data) + 1, size - 1), data[0] % 97 + 1);
  int r = uidl_receive();
  size_t lines = 0;
  for (char *line = uidl_first_line(); line;) {
    fuzz::check(*line == '\n');
    uidl_fields f;
    fuzz::check(uidl_split(line, &f) == 0);
    fuzz::check(f.cr - line + 1 <= uidl_line_max);
    lines++;
    line = uidl_next_line(f.cr);
  }
  fuzz::check(r != 0 || lines > 0);
  fake::free_store();
  return 0;
}
