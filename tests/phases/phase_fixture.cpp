// phase_fixture.cpp: the per-test mail directory and helpers over the store.
#include "tests/phases/phase_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include "mail/phases.h"
#include "mail/uidl.h"
#include "platform/dos/dosfile.h"

void PhaseTest::SetUp()
{
  // Starts from a blank server and store state, because the fake's script, its log of sent
  // commands and the chunk store are globals that outlive a test object.
  fake::reset();
  // mkdtemp overwrites the six X's in place, so the template must be a writable array. The slash
  // appended to the result lets path() simply concatenate.
  char tmpl[] = "/tmp/zphaseXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = std::string(tmpl) + "/";
  fake::set_maildir(dir_);
}

void PhaseTest::TearDown()
{
  // These descriptors are globals. Closing them before the directory goes and setting them to -1
  // keeps the next test from closing a number that has since been reused.
  for (int *fd : {&mrl_old_fd, &mrl_out_fd, &mail_fd}) {
    if (*fd >= 0)
      dos_close(*fd);
    *fd = -1;
  }
  fake::free_store();
  std::filesystem::remove_all(dir_);
}

std::string PhaseTest::read_file(const std::string &name) const
{
  std::ifstream in(path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PhaseTest::write_file(const std::string &name, const std::string &bytes) const
{
  std::ofstream out(path(name), std::ios::binary);
  out << bytes;
}

bool PhaseTest::exists(const std::string &name) const
{
  return std::filesystem::exists(path(name));
}

std::vector<std::string> PhaseTest::files() const
{
  std::vector<std::string> names;
  for (auto &e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int PhaseTest::store(const std::string &report)
{
  fake::add(report);
  int r = 0;
  console([&] { r = uidl_receive(); });
  // Drops the UIDL command from the log, so that a later check of fake::sent sees just what the
  // retrieval phase sent.
  fake::sent.clear();
  return r;
}

std::vector<std::string> PhaseTest::stored_lines()
{
  std::vector<std::string> lines;
  for (char *line = uidl_first_line(); line;) {
    char *cr = uidl_line_cr(line);
    if (!cr)
      break;
    // The end iterator is one past the CR, so the stored string includes it.
    lines.emplace_back(line, cr + 1);
    line = uidl_next_line(cr);
  }
  return lines;
}

std::string report_of(const std::vector<std::string> &lines)
{
  std::string r = "+OK\r\n";
  for (auto &l : lines)
    r += l + "\r\n";
  return r + ".\r\n";
}
