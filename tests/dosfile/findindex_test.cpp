// The find-first and the spelling of path components answer from a kept copy of the
// directory's names. Whatever the directory goes through, by this process or another,
// each answer must be the one a reading of the directory gives: the first entry in
// readdir's order that matches and that the attribute mask lets through, with its
// attributes as they are now.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "dosfile_fixture.h"
#include "platform/dos/dosfile.h"

namespace {

class DosFindIndex : public DosDir {
protected:
  void through_every_change(const std::string &dos_dir);
};

// What a reading of host directory dir says: the first entry that matches pattern (no
// '[' in it) and passes mask, with its attribute byte; "" when none does.
std::string readdir_first(const std::string &dir, const std::string &pattern, unsigned mask,
                          unsigned *attrib)
{
  DIR *d = opendir(dir.c_str());
  if (!d)
    return "?no directory";
  std::string result;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." ||
        fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0)
      continue;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0 && lstat((dir + "/" + name).c_str(), &st) != 0)
      continue;
    unsigned a = S_ISDIR(st.st_mode) ? DOS_ATTR_DIRECTORY
                 : S_ISREG(st.st_mode) ? DOS_ATTR_ARCHIVE
                                       : DOS_ATTR_SYSTEM;
    if (!(st.st_mode & S_IWUSR))
      a |= DOS_ATTR_READONLY;
    if (name[0] == '.')
      a |= DOS_ATTR_HIDDEN;
    if (a & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY) & ~mask)
      continue;
    *attrib = a;
    result = name.substr(0, 12);
    break;
  }
  closedir(d);
  return result;
}

// The spelling a reading of dir gives for name: the exact one if present, else the
// first that differs in case, else the name as given.
std::string readdir_spelling(const std::string &dir, const std::string &name)
{
  DIR *d = opendir(dir.c_str());
  if (!d)
    return name;
  std::string result = name;
  bool any = false;
  while (dirent *e = readdir(d)) {
    if (name == e->d_name) {
      result = name;
      break;
    }
    if (!any && strcasecmp(name.c_str(), e->d_name) == 0) {
      result = e->d_name;
      any = true;
    }
  }
  closedir(d);
  return result;
}

// Runs change in a child process, so the change is surely not the program's own.
void by_another_process(const std::function<void()> &change)
{
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    change();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void must(bool ok)
{
  if (!ok)
    _exit(1);
}

// Every pattern and mask of the table against a reading of the directory, twice: the
// first answer may load the copy, the second comes from it. dos_dir names the host's
// directory "mail" in any case.
void expect_as_readdir(const std::string &dos_dir, const std::string &what)
{
  const char *patterns[] = {
      "?BB3D0.CNM", "XBB3D0.CNM", "xbb3d0.cnm", "?BB3D1.CNM", "?XHID0.CNM", ".XHID0.CNM",
      "?RO000.CNM", "XRO000.CNM", "?DIR00.CNM", "XDIR00.CNM", "?FIFO0.CNM", "*.CNM",
      "X*",         "?BB3D?.CNM", "*",          "?",          "??",         "ZOLMAR.MRL",
  };
  const unsigned masks[] = {0, DOS_ATTR_HIDDEN, DOS_ATTR_DIRECTORY, DOS_ATTR_SYSTEM,
                            DOS_ATTR_ALL};
  for (int twice = 0; twice < 2; twice++) {
    for (const char *pattern : patterns) {
      for (unsigned mask : masks) {
        unsigned want_attrib = 0;
        std::string want = readdir_first("mail", pattern, mask, &want_attrib);
        dos_find found{};
        int r = dos_findfirst((dos_dir + pattern).c_str(), mask, &found);
        std::string got = r == 0 ? found.name : r == DOS_E_NO_MORE_FILES ? "" : "?error";
        EXPECT_EQ(got, want) << what << ": " << pattern << " mask " << mask;
        if (r == 0 && got == want) {
          EXPECT_EQ(found.attrib, want_attrib) << what << ": " << pattern << " mask " << mask;
        }
      }
    }
    for (const char *name : {"XBB3D0.CNM", "Xbb3d0.cnm", "XRO000.CNM", "XDIR00.CNM"}) {
      char host[1024];
      ASSERT_EQ(dos_host_path((dos_dir + name).c_str(), host, sizeof host), 0);
      EXPECT_EQ(std::string(host), "mail/" + readdir_spelling("mail", name)) << what << ": " << name;
    }
  }
}

void DosFindIndex::through_every_change(const std::string &dos_dir)
{
  make_dir("mail");
  struct step {
    const char *what;
    std::function<void()> change;
  };
  const step steps[] = {
      {"empty", [] {}},
      {"one file", [this] { put("mail/XBB3D0.CNM", "a"); }},
      {"a second spelling", [this] { put("mail/xbb3d0.cnm", "bb"); }},
      {"a third spelling", [this] { put("mail/Xbb3d0.CNM", "ccc"); }},
      {"one spelling removed by another process",
       [] { by_another_process([] { must(unlink("mail/xbb3d0.cnm") == 0); }); }},
      {"another removed", [] { ASSERT_EQ(unlink("mail/XBB3D0.CNM"), 0); }},
      {"renamed to another case by another process",
       [] { by_another_process([] { must(rename("mail/Xbb3d0.CNM", "mail/xBB3D0.cnm") == 0); }); }},
      {"the program's own file beside it",
       [&dos_dir] {
         int h = dos_creatnew((dos_dir + "ABB3D0.CNM").c_str());
         ASSERT_GE(h, 0);
         dos_close(h);
       }},
      {"the one spelling left removed", [] { ASSERT_EQ(unlink("mail/xBB3D0.cnm"), 0); }},
      {"hidden, read-only, directory and system entries",
       [this] {
         put("mail/.xhid0.cnm", "h");
         put("mail/XRO000.CNM", "r", 0444);
         ASSERT_EQ(mkdir("mail/xdir00.cnm", 0755), 0);
         ASSERT_EQ(mkfifo("mail/XFIFO0.CNM", 0644), 0);
       }},
      {"read-only made writable and a directory made a file behind its back",
       [] {
         by_another_process([] {
           must(chmod("mail/XRO000.CNM", 0644) == 0);
           must(rmdir("mail/xdir00.cnm") == 0);
           must(std::system("echo x > mail/XDIR00.CNM") == 0);
         });
       }},
      {"a file and a directory that differ in the first letter",
       [] { ASSERT_EQ(mkdir("mail/QBB3D0.CNM", 0755), 0); }},
      {"a name moved in over another",
       [this] {
         put("other", "moved");
         ASSERT_EQ(rename("other", "mail/xro000.cnm"), 0);
       }},
      {"directory replaced by another of the same name",
       [this] {
         by_another_process([] { must(rename("mail", "old") == 0); });
         make_dir("mail");
         put("mail/xbb3d0.cnm", "new");
       }},
      {"directory replaced while it was being looked at",
       [this] {
         ASSERT_EQ(rename("mail", "old2"), 0);
         ASSERT_EQ(rename("old", "mail"), 0);
         put("mail/XBB3D1.CNM", "1");
       }},
  };
  for (const step &s : steps) {
    s.change();
    expect_as_readdir(dos_dir, s.what);
  }
}

TEST_F(DosFindIndex, AnswersAsTheDirectoryThroughEveryChange)
{
  through_every_change("mail\\");
}

// Named in another case than on disk, the directory is itself looked up in its parent
// for every name: both copies must follow the changes.
TEST_F(DosFindIndex, AnswersAsTheDirectoryNamedInAnotherCase)
{
  through_every_change("MAIL\\");
}

// The name test and exclusive creation of each new message, as the mail-file naming
// makes them, in a directory that already holds many names: every suffix taken must be
// seen, whether the program took it or another process did, in another first letter
// and case.
std::string take_mail_name()
{
  for (char c : std::string("0123456789ABCDEF")) {
    std::string tail = std::string("BB3D") + c + ".CNM";
    if (dos_findfirst(("mail\\?" + tail).c_str(), DOS_ATTR_ALL, nullptr) == 0)
      continue;
    int h = dos_creatnew(("mail\\X" + tail).c_str());
    if (h < 0)
      continue;
    dos_close(h);
    return "X" + tail;
  }
  return "";
}

TEST_F(DosFindIndex, SuffixesStepOverEveryTakenName)
{
  make_dir("mail");
  for (int i = 0; i < 300; i++)
    put("mail/X" + std::to_string(1000 + i) + "0.CNM", "");
  const std::string suffixes = "0123456789ABCDEF";
  std::size_t next = 0;
  for (int round = 0; next < suffixes.size(); round++) {
    if (round % 3 == 1) {
      std::string theirs = std::string("mail/qbb3d") +
                           static_cast<char>(std::tolower(suffixes[next])) + ".cnm";
      by_another_process([&theirs] {
        int fd = open(theirs.c_str(), O_CREAT | O_WRONLY, 0644);
        must(fd >= 0);
        close(fd);
      });
      next++;
      continue;
    }
    EXPECT_EQ(take_mail_name(), std::string("XBB3D") + suffixes[next] + ".CNM");
    next++;
  }
  EXPECT_EQ(take_mail_name(), "");
}

}  // namespace
