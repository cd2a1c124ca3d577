// dosfile_fixture.h: a scratch directory the test runs in, and small file helpers.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

class DosDir : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Host-side helpers, relative to the scratch directory.
  void put(const std::string &name, const std::string &bytes, unsigned mode = 0644);
  std::string get(const std::string &name);
  bool exists(const std::string &name);
  unsigned mode_of(const std::string &name);
  void make_dir(const std::string &name);
  // The names in a directory, sorted.
  std::vector<std::string> names(const std::string &dir = ".");
  // The scratch directory as a DOS path with a drive: C:\TMP\DOSFILE...\ .
  std::string dos_root();

  std::string root;      // absolute host path, no trailing '/'

private:
  std::string previous_cwd;
};
