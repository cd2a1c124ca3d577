// dosfile_fixture.cpp: the scratch directory, made fresh for each test.
#include "dosfile_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Gives each test its own empty directory under /tmp and makes it the current one, so that
// relative names in the helpers and in the DOS calls land there. SetUp saves the old current
// directory, and TearDown returns to it before deleting the tree. The helpers work through host
// calls, so they check results independently of the DOS calls.
void DosDir::SetUp()
{
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  previous_cwd = cwd;
  char tmpl[] = "/tmp/dosfileXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root = tmpl;
  ASSERT_EQ(chdir(root.c_str()), 0);
}

void DosDir::TearDown()
{
  ASSERT_EQ(chdir(previous_cwd.c_str()), 0);
  std::string cmd = "rm -rf '" + root + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

void DosDir::put(const std::string &name, const std::string &bytes, unsigned mode)
{
  {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(f) << name;
    f << bytes;
  }
  // Set once the stream has closed: a 0444 file can still be filled first, and the umask does not
  // alter the bits.
  ASSERT_EQ(chmod(name.c_str(), mode), 0);
}

std::string DosDir::get(const std::string &name)
{
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool DosDir::exists(const std::string &name)
{
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as existing.
  return lstat(name.c_str(), &st) == 0;
}

unsigned DosDir::mode_of(const std::string &name)
{
  struct stat st;
  // A missing file gives 0, the same as a file with no mode bits.
  return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void DosDir::make_dir(const std::string &name)
{
  ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name;
}

std::vector<std::string> DosDir::names(const std::string &dir)
{
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string DosDir::dos_root()
{
  std::string dos = "C:";
  for (char c : root)
    dos += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return dos + "\\";
}
