// fuzz_mrl.cpp: the list reader on an arbitrary ZOLMAR.MRL.
//
// Input: RETTIME in the first byte, then the list's bytes. Every record written to the
// update file must be a whole record of the old list, in the old order, with at most
// its state byte changed.
#include <cstring>
#include <fstream>
#include <iterator>
#include "mail/mrl.h"
#include "mail/phases.h"
#include "mail/uidl.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"
#include "tests/fuzz/fuzz_common.h"

std::string fuzz::read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  fuzz::begin();
  const std::string list(reinterpret_cast<const char *>(data) + 1, size - 1);
  {
    std::ofstream out(std::string(fuzz::scratch_dir()) + "ZOLMAR.MRL", std::ios::binary);
    out << list;
  }
  rettime = static_cast<dos_int>(static_cast<int8_t>(data[0]));
  fake::add("+OK\r\n1 a\r\n2 abc\r\n3 x y\r\n4 \r\n.\r\n");
  if (uidl_receive() != 0)
    __builtin_trap();
  mrl_stat_count = 4;
  long matched = 0, to_delete = 0;
  int r = mrl_open();
  if (r == 0)
    r = mrl_process(&matched, &to_delete);
  fuzz::check(mrl_old_fd == -1);
  if (mrl_out_fd >= 0)
    dos_close(mrl_out_fd);
  mrl_out_fd = -1;
  fuzz::check(matched >= 0 && matched <= 4);

  const std::string update = fuzz::read_file(std::string(fuzz::scratch_dir()) + "ZOLMAR.MRU");
  size_t from = 0;   // where the old list is searched for the next written record
  for (size_t at = 0; at < update.size();) {
    unsigned length = 0;
    fuzz::check(std::sscanf(update.substr(at, 4).c_str(), "%u", &length) == 1);
    fuzz::check(length >= 25 && at + length <= update.size());
    std::string rec = update.substr(at, length);
    bool found = false;
    for (size_t p = from; p + length <= list.size() && !found; p++) {
      std::string old = list.substr(p, length);
      old[24] = rec[24];
      if (old == rec) {
        found = true;
        from = p + length;
      }
    }
    fuzz::check(found);
    at += length;
  }
  (void)r;
  fake::free_store();
  return 0;
}
