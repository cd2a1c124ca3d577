// The DOS find-first: wildcards, case, the attribute mask and what it reports.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "dosfile_fixture.h"
#include "platform/dos/dosfile.h"

namespace {

using DosFindFirst = DosDir;

// The name find-first reports for pattern with mask, or "" when it reports none.
std::string first(const std::string &pattern, unsigned mask)
{
  dos_find found{};
  if (dos_findfirst(pattern.c_str(), mask, &found) != 0)
    return "";
  return found.name;
}

TEST_F(DosFindFirst, WildcardsMatchWithoutRegardToCase)
{
  make_dir("mail");
  put("mail/xbb3d0.cnm", "m");
  struct match_case {
    std::string pattern;
    bool found;
  };
  const match_case cases[] = {
      {"MAIL\\?BB3D0.CNM", true},     // the mail-file existence test
      {"mail/XBB3D0.CNM", true},
      {"MAIL\\XBB3D0.CNM", true},
      {"MAIL\\?BB3D1.CNM", false},
      {"MAIL\\??BB3D0.CNM", false},   // '?' is exactly one character
      {"MAIL\\*.CNM", true},
      {"MAIL\\X*0.CNM", true},
      {"MAIL\\*", true},
      {"MAIL\\*D0.CN", false},
      {"MAIL\\X*1.CNM", false},
      {"MAIL\\*.*", true},
      {".\\MAIL\\?BB3D0.CNM", true},
      {"C:MAIL\\?BB3D0.CNM", true},
      {"?BB3D0.CNM", false},          // not in the current directory
      {"MAIL\\", false},              // no name to look for
  };
  for (const match_case &c : cases)
    EXPECT_EQ(first(c.pattern, DOS_ATTR_ALL), c.found ? "xbb3d0.cnm" : "") << c.pattern;
  EXPECT_EQ(first(dos_root() + "MAIL\\?BB3D0.CNM", DOS_ATTR_ALL), "xbb3d0.cnm");
}

// Mask 0x17 finds every kind of entry; hidden, system and directory entries need
// their bit; read-only files are always found.
TEST_F(DosFindFirst, AttributeMask)
{
  make_dir("xdir0.cnm");
  put("xro00.cnm", "r", 0444);
  put(".xhid0.cnm", "h");
  ASSERT_EQ(mkfifo("xfifo.cnm", 0644), 0);
  put("xplain.cnm", "p");
  struct mask_case {
    const char *pattern;
    unsigned mask;
    bool found;
  };
  const mask_case cases[] = {
      {"XDIR0.CNM", DOS_ATTR_ALL, true},
      {"XDIR0.CNM", 0, false},
      {"XDIR0.CNM", DOS_ATTR_DIRECTORY, true},
      {"XRO00.CNM", DOS_ATTR_ALL, true},
      {"XRO00.CNM", 0, true},
      {".XHID0.CNM", DOS_ATTR_ALL, true},
      {".XHID0.CNM", 0, false},
      {".XHID0.CNM", DOS_ATTR_HIDDEN, true},
      {"XFIFO.CNM", DOS_ATTR_ALL, true},
      {"XFIFO.CNM", DOS_ATTR_DIRECTORY, false},
      {"XFIFO.CNM", DOS_ATTR_SYSTEM, true},
      {"XPLAIN.CNM", 0, true},
  };
  for (const mask_case &c : cases)
    EXPECT_EQ(!first(c.pattern, c.mask).empty(), c.found) << c.pattern << " mask " << c.mask;
  // With the mask that leaves directories out, a wildcard goes on to a file.
  EXPECT_EQ(first("XDIR*", 0), "");
  EXPECT_EQ(first("X*0.CNM", 0), "xro00.cnm");
}

TEST_F(DosFindFirst, ReportsAttributesSizeDateAndTime)
{
  const char *old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  put("zolmar.mrl", std::string(1234, 'r'), 0444);
  make_dir("sub");
  // 2024-03-05 13:45:31 UTC; DOS keeps the seconds in 2-second steps.
  utimbuf when{1709646331, 1709646331};
  ASSERT_EQ(utime("zolmar.mrl", &when), 0);

  dos_find found{};
  ASSERT_EQ(dos_findfirst("ZOLMAR.MRL", DOS_ATTR_ALL, &found), 0);
  EXPECT_STREQ(found.name, "zolmar.mrl");
  EXPECT_EQ(found.size, 1234u);
  EXPECT_EQ(found.attrib, DOS_ATTR_READONLY | DOS_ATTR_ARCHIVE);
  EXPECT_EQ(found.date, (44 << 9) | (3 << 5) | 5);
  EXPECT_EQ(found.time, (13 << 11) | (45 << 5) | 15);

  ASSERT_EQ(dos_findfirst("SUB", DOS_ATTR_ALL, &found), 0);
  EXPECT_EQ(found.attrib & DOS_ATTR_DIRECTORY, DOS_ATTR_DIRECTORY);

  // The local time follows TZ.
  setenv("TZ", "XST-2", 1);
  tzset();
  ASSERT_EQ(dos_findfirst("ZOLMAR.MRL", DOS_ATTR_ALL, &found), 0);
  EXPECT_EQ(found.time, (15 << 11) | (45 << 5) | 15);

  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(DosFindFirst, LongNamesAreCutToTheRecord)
{
  put("a-rather-long-host-name.txt", "x");
  EXPECT_EQ(first("A-RATHER*", DOS_ATTR_ALL), "a-rather-lon");
}

TEST_F(DosFindFirst, ResultCodes)
{
  put("here.txt", "x");
  dos_find found{};
  EXPECT_EQ(dos_findfirst("NODIR\\*.TXT", DOS_ATTR_ALL, &found), DOS_E_PATH_NOT_FOUND);
  EXPECT_EQ(dos_findfirst("HERE.TXT\\*", DOS_ATTR_ALL, &found), DOS_E_PATH_NOT_FOUND);
  EXPECT_EQ(dos_findfirst("*.CNM", DOS_ATTR_ALL, &found), DOS_E_NO_MORE_FILES);
  EXPECT_EQ(dos_findfirst("", DOS_ATTR_ALL, &found), DOS_E_NO_MORE_FILES);
  EXPECT_EQ(dos_findfirst("HERE.TXT", DOS_ATTR_ALL, nullptr), 0);
}

// A lookup that found nothing is remembered, so every later change of the directory,
// by the program or behind its back, must show in the next answer: names that come,
// go, move, change case; the directory removed and made again under the same name;
// another directory behind the same relative name after a change of directory. The
// directory is named as spelt on disk, so that nothing else is looked up in between.
TEST_F(DosFindFirst, LookupsFollowEveryChangeOfTheDirectory)
{
  make_dir("mail");
  make_dir("other");
  ASSERT_EQ(mkdir("other/mail", 0755), 0);
  auto host_spelling = [](const char *dos) {
    char host[1024];
    return dos_host_path(dos, host, sizeof host) == 0 ? std::string(host) : std::string("?");
  };
  struct step {
    const char *what;
    std::function<void()> change;
    const char *pattern;
    const char *found;      // "" for none
    const char *spelt;      // what dos_host_path gives for mail\\XBB3D0.CNM
  };
  const step steps[] = {
      {"empty", [] {}, "mail\\?BB3D0.CNM", "", "mail/XBB3D0.CNM"},
      {"made by another process", [this] { put("mail/xbb3d0.cnm", "m"); },
       "mail\\?BB3D0.CNM", "xbb3d0.cnm", "mail/xbb3d0.cnm"},
      {"renamed", [] { ASSERT_EQ(rename("mail/xbb3d0.cnm", "mail/abb3d1.cnm"), 0); },
       "mail\\?BB3D0.CNM", "", "mail/XBB3D0.CNM"},
      {"found under the new name", [] {}, "mail\\?BB3D1.CNM", "abb3d1.cnm", "mail/XBB3D0.CNM"},
      {"removed", [] { ASSERT_EQ(unlink("mail/abb3d1.cnm"), 0); }, "mail\\?BB3D1.CNM", "",
       "mail/XBB3D0.CNM"},
      {"made by the program",
       [] {
         int h = dos_creatnew("mail\\XBB3D0.CNM");
         ASSERT_GE(h, 0);
         dos_close(h);
       },
       "mail\\?bb3d0.cnm", "XBB3D0.CNM", "mail/XBB3D0.CNM"},
      {"removed by the program", [] { ASSERT_EQ(dos_remove("mail\\XBB3D0.CNM"), 0); },
       "mail\\?BB3D0.CNM", "", "mail/XBB3D0.CNM"},
      {"moved in from another directory",
       [this] {
         put("other/Xbb3d0.cnm", "o");
         ASSERT_EQ(rename("other/Xbb3d0.cnm", "mail/Xbb3d0.cnm"), 0);
       },
       "mail\\?BB3D0.CNM", "Xbb3d0.cnm", "mail/Xbb3d0.cnm"},
      {"moved out", [] { ASSERT_EQ(rename("mail/Xbb3d0.cnm", "other/Xbb3d0.cnm"), 0); },
       "mail\\*.CNM", "", "mail/XBB3D0.CNM"},
      {"directory made again with a file",
       [this] {
         ASSERT_EQ(rmdir("mail"), 0);
         make_dir("mail");
         put("mail/xbb3d0.cnm", "n");
       },
       "mail\\?BB3D0.CNM", "xbb3d0.cnm", "mail/xbb3d0.cnm"},
      {"directory made again empty",
       [this] {
         ASSERT_EQ(unlink("mail/xbb3d0.cnm"), 0);
         ASSERT_EQ(rmdir("mail"), 0);
         make_dir("mail");
       },
       "mail\\?BB3D0.CNM", "", "mail/XBB3D0.CNM"},
      {"another current directory",
       [this] {
         put("other/mail/XBB3D0.cnm", "x");
         ASSERT_EQ(chdir("other"), 0);
       },
       "mail\\?BB3D0.CNM", "XBB3D0.cnm", "mail/XBB3D0.cnm"},
      {"back again", [this] { ASSERT_EQ(chdir(root.c_str()), 0); }, "mail\\?BB3D0.CNM", "",
       "mail/XBB3D0.CNM"},
      {"directory gone", [] { ASSERT_EQ(rmdir("mail"), 0); }, "mail\\?BB3D0.CNM", nullptr,
       "mail/XBB3D0.CNM"},
  };
  for (const step &s : steps) {
    s.change();
    // Twice: the first answer may come from reading the directory, the second from
    // what was kept of it.
    for (int twice = 0; twice < 2; twice++) {
      dos_find found{};
      int r = dos_findfirst(s.pattern, DOS_ATTR_ALL, &found);
      if (!s.found)
        EXPECT_EQ(r, DOS_E_PATH_NOT_FOUND) << s.what;
      else if (!*s.found)
        EXPECT_EQ(r, DOS_E_NO_MORE_FILES) << s.what;
      else {
        EXPECT_EQ(r, 0) << s.what;
        EXPECT_STREQ(r == 0 ? found.name : "", s.found) << s.what;
      }
      EXPECT_EQ(host_spelling("mail\\XBB3D0.CNM"), s.spelt) << s.what;
    }
  }
}

// The exclusive creation refuses a name that another process made in another case
// after the program last looked.
TEST_F(DosFindFirst, ExclusiveCreationSeesANameMadeBehindItsBack)
{
  make_dir("mail");
  EXPECT_EQ(dos_findfirst("mail\\?BB3D0.CNM", DOS_ATTR_ALL, nullptr), DOS_E_NO_MORE_FILES);
  put("mail/xbb3d0.cnm", "theirs");
  EXPECT_EQ(dos_creatnew("mail\\XBB3D0.CNM"), -1);
  EXPECT_EQ(get("mail/xbb3d0.cnm"), "theirs");
  EXPECT_EQ(names("mail"), std::vector<std::string>{"xbb3d0.cnm"});
}

}  // namespace
