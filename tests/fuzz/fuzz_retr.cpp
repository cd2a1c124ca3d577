// fuzz_retr.cpp: the RETR receipt and the line writer on arbitrary server bytes.
//
// Input: TEXTWID, HTMLWID and the read size in the first three bytes, then what the
// server sends after "RETR 1" (and "RETR 2"). Without wrapping, the first mail file
// must be exactly the message's lines with the byte-stuffing undone.
#include <cstring>
#include <fstream>
#include <iterator>
#include "mail/crc16.h"
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"
#include "tests/fuzz/fuzz_common.h"

std::string fuzz::read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// What the first message's file must hold when nothing is wrapped, or false when the
// stream holds no complete message.
bool unstuffed(const std::string &s, std::string *body)
{
  size_t at = s.find("\r\n");
  if (at == std::string::npos || s[0] != '+')
    return false;
  at += 2;
  body->clear();
  for (;;) {
    size_t end = s.find("\r\n", at);
    if (end == std::string::npos)
      return false;
    std::string line = s.substr(at, end - at);
    if (line == ".")
      return true;
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.')
      line.erase(0, 1);
    *body += line + "\r\n";
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3)
    return 0;
  fuzz::begin();
  fake::add("+OK\r\n1 first\r\n2 second\r\n.\r\n");
  if (uidl_receive() != 0 || mrl_open() != 0)
    __builtin_trap();
  textwid = static_cast<dos_int>(static_cast<int8_t>(data[0]) % 40);
  htmlwid = static_cast<dos_int>(static_cast<int8_t>(data[1]) % 40);
  const std::string stream(reinterpret_cast<const char *>(data) + 3, size - 3);
  fake::add_pieces(stream, data[2] % 200 + 1);
  int r = retr_new_mail();
  for (int *fd : {&mrl_old_fd, &mrl_out_fd, &mail_fd}) {
    if (*fd >= 0)
      dos_close(*fd);
    *fd = -1;
  }
  std::string body;
  if (textwid == 0 && htmlwid == 0 && unstuffed(stream, &body) && stream.size() <= 30000) {
    char name[16];
    std::snprintf(name, sizeof name, "X%04X0.CNM", crc16("first", 5));
    fuzz::check(fuzz::read_file(std::string(fuzz::scratch_dir()) + name) == body);
  }
  (void)r;
  fake::free_store();
  return 0;
}
