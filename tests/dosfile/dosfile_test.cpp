// The DOS file calls: paths, case-blind names, the DOS refusals, the write's result.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dosfile_fixture.h"
#include "platform/dos/dosfile.h"
#include "platform/dos/dosprog.h"

namespace {

using DosPath = DosDir;
using DosOpen = DosDir;
using DosCreate = DosDir;
using DosWrite = DosDir;
using DosRemoveRename = DosDir;

// Turns a failed conversion into a text that no table row expects, so a failure shows up as an
// ordinary mismatch beside the path that caused it.
std::string host_of(const std::string &dos)
{
  char host[4096];
  if (dos_host_path(dos.c_str(), host, sizeof host) != 0)
    return "<error>";
  return host;
}

// The result and the count travel separately: the return value is the DOS error code, and the
// bytes accepted go to *written. The length comes from size(), so embedded NULs are written too.
int write_all(int handle, const std::string &bytes, unsigned *written)
{
  return dos_write(handle, bytes.data(), static_cast<unsigned>(bytes.size()), written);
}

TEST_F(DosPath, SeparatorsDriveAndCase)
{
  make_dir("mail");
  make_dir("mail/inbox");
  put("zolmar.cfg", "x");
  put("mail/zolmar.mrl", "x");
  struct path_case {
    std::string dos, host;
  };
  // Each part of a path is looked up on its own. In the row with MAIL/Inbox both directories take
  // their spelling on disk, while the absent X0000.CNM keeps its capitals.
  const path_case cases[] = {
      {"C:ZOLMAR.CFG", "zolmar.cfg"},             // the drive, then the current directory
      {"ZOLMAR.CFG", "zolmar.cfg"},
      {"c:zolmar.cfg", "zolmar.cfg"},
      {".\\ZOLMAR.MRL", "./ZOLMAR.MRL"},          // missing: spelt as given
      {".\\MAIL\\ZOLMAR.MRL", "./mail/zolmar.mrl"},
      {"MAIL/Inbox\\\\X0000.CNM", "mail/inbox/X0000.CNM"},   // both separators, runs of them
      {"mail\\", "mail/"},
      {"NOWHERE\\ZOLMAR.MRL", "NOWHERE/ZOLMAR.MRL"},
      {"..\\x", "../x"},
      {"", ""},
      {"C:", ""},
      {"C:\\", "/"},
  };
  for (const path_case &c : cases)
    EXPECT_EQ(host_of(c.dos), c.host) << c.dos;
  // A drive names the host's one root: C:\TMP\... is /tmp/...
  EXPECT_EQ(host_of(dos_root() + "MAIL\\ZOLMAR.MRL"), root + "/mail/zolmar.mrl");
}

TEST_F(DosPath, ExactSpellingWinsOverAnotherCase)
{
  // Two separate files need a case-sensitive host file system. With both present, a lookup that
  // took the first case-blind match could return the wrong one.
  put("Name.TXT", "upper");
  put("name.txt", "lower");
  EXPECT_EQ(host_of("name.txt"), "name.txt");
  EXPECT_EQ(host_of("Name.TXT"), "Name.TXT");
}

TEST_F(DosPath, TooLongForTheBufferIsAnError)
{
  char host[16];
  // The fill makes the later check of host[0] meaningful: the NUL there can only have come from
  // the call.
  std::memset(host, 'q', sizeof host);
  errno = 0;
  // The result would be /MAIL/ZOLMAR.MRL, 16 characters, which needs 17 bytes with its NUL; the
  // buffer has 16.
  EXPECT_EQ(dos_host_path("C:\\MAIL\\ZOLMAR.MRL", host, sizeof host), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(host[0], '\0');
  // Exactly fitting: 15 characters and the NUL.
  EXPECT_EQ(dos_host_path("C:\\MAIL\\ZOLMAR.MR", host, sizeof host), 0);
  EXPECT_STREQ(host, "/MAIL/ZOLMAR.MR");
  // With size 0 there is no room even for the NUL, so the shortest name fails as well.
  EXPECT_EQ(dos_host_path("x", host, 0), -1);
}

// Every call takes an over-long path as a failure, never as a crash.
TEST_F(DosPath, OverlongPathsFailEverywhere)
{
  std::string longest(9000, 'A');
  const char *p = longest.c_str();
  EXPECT_EQ(dos_open_read(p, DOS_BINARY), -1);
  EXPECT_EQ(dos_creat(p, DOS_BINARY), -1);
  EXPECT_EQ(dos_creatnew(p), -1);
  EXPECT_EQ(dos_remove(p), -1);
  EXPECT_EQ(dos_rename(p, "X"), -1);
  // Made only now, so that the next rename has a valid source and can fail only because of its
  // target.
  put("X", "x");
  EXPECT_EQ(dos_rename("X", p), -1);
  EXPECT_EQ(get("X"), "x");
  dos_find found;
  EXPECT_NE(dos_findfirst(p, DOS_ATTR_ALL, &found), 0);
  // Here the directory part is too long, while the pattern itself is a plain wildcard.
  EXPECT_NE(dos_findfirst((longest + "\\*").c_str(), DOS_ATTR_ALL, &found), 0);
}

TEST_F(DosOpen, FindsTheFileInAnyCaseAndReadsBytesUnchanged)
{
  // The length is given because the text holds a NUL, which would otherwise end it early. The
  // bytes include a lone CR, a lone LF and 0x1A, the DOS end-of-file mark, so any text-mode
  // translation would change the result.
  const std::string bytes = std::string("A=1\r\nB=2\rC=3\n\x1a\0tail", 19);
  put("zolmar.mrl", bytes);
  for (int mode : {DOS_TEXT, DOS_BINARY}) {
    int h = dos_open_read("ZOLMAR.MRL", mode);
    ASSERT_GE(h, 0);
    char buf[64];
    int n = dos_read(h, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), bytes) << mode;
    EXPECT_EQ(dos_read(h, buf, sizeof buf), 0);   // end of file
    EXPECT_EQ(dos_close(h), 0);
  }
}

TEST_F(DosOpen, ReadsInPieces)
{
  put("f", "abcdefg");
  int h = dos_open_read("F", DOS_BINARY);
  ASSERT_GE(h, 0);
  char buf[8] = {};
  EXPECT_EQ(dos_read(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Only three of the seven bytes are left, so a count below the request is a normal result, not
  // an error.
  EXPECT_EQ(dos_read(h, buf, 4), 3);
  EXPECT_EQ(std::string(buf, 3), "efg");
  EXPECT_EQ(dos_read(h, buf, 0), 0);
  dos_close(h);
}

TEST_F(DosOpen, BadNamesFail)
{
  make_dir("adir");
  put("ro", "x", 0444);
  // ADIR is found by the case-blind lookup and refused for being a directory. "" and "C:" both
  // convert to an empty host path.
  for (const char *path : {"MISSING.MRL", "NODIR\\ZOLMAR.MRL", "ADIR", "adir\\", "", "C:"})
    EXPECT_EQ(dos_open_read(path, DOS_BINARY), -1) << path;
  int h = dos_open_read("RO", DOS_BINARY);   // read-only is fine for reading
  EXPECT_GE(h, 0);
  dos_close(h);
}

TEST_F(DosCreate, NewFilesGetExactlyTheGivenName)
{
  int a = dos_creat("ZOLMAR.MRU", DOS_BINARY);
  int b = dos_creatnew("XBB3D0.CNM");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  dos_close(a);
  dos_close(b);
  // No entry matched in any case, so the capitals are kept. names() sorts, which puts X before Z
  // whatever the order of creation.
  EXPECT_EQ(names(), (std::vector<std::string>{"XBB3D0.CNM", "ZOLMAR.MRU"}));
  // Writable, readable files: DOS's "not read-only".
  EXPECT_TRUE(mode_of("ZOLMAR.MRU") & S_IWUSR);
  EXPECT_TRUE(mode_of("XBB3D0.CNM") & S_IWUSR);
  EXPECT_TRUE(mode_of("XBB3D0.CNM") & S_IRUSR);
}

TEST_F(DosCreate, TruncatesAnExistingFileFoundInAnyCase)
{
  put("zolmar.mrl", "old contents");
  int h = dos_creat("ZOLMAR.MRL", DOS_BINARY);
  ASSERT_GE(h, 0);
  unsigned wrote = 0;
  EXPECT_EQ(write_all(h, "new", &wrote), 0);
  dos_close(h);
  EXPECT_EQ(names(), std::vector<std::string>{"zolmar.mrl"});   // reused, not a second file
  // Three bytes replace twelve, so any old tail left by a missing truncation would show.
  EXPECT_EQ(get("zolmar.mrl"), "new");
}

TEST_F(DosCreate, HandlesAreWriteOnly)
{
  // The list is built before the loop starts, so both files are already open when the first handle
  // is tested.
  for (int h : {dos_creat("A", DOS_BINARY), dos_creatnew("B")}) {
    ASSERT_GE(h, 0);
    char c;
    EXPECT_EQ(dos_read(h, &c, 1), -1);
    dos_close(h);
  }
}

TEST_F(DosCreate, RefusedWhereDosRefuses)
{
  make_dir("adir");
  put("ro.mrl", "keep", 0444);
  // One row for each refusal: a directory, a read-only file, a missing parent directory and an
  // empty name.
  for (const char *path : {"ADIR", "RO.MRL", "NODIR\\ZOLMAR.MRL", ""})
    EXPECT_EQ(dos_creat(path, DOS_BINARY), -1) << path;
  EXPECT_EQ(get("ro.mrl"), "keep");   // not truncated, although we may be root
}

TEST_F(DosCreate, ExclusiveCreationFailsWhenTheNameExists)
{
  put("xbb3d0.cnm", "mail");
  make_dir("xbb3d1.cnm");
  struct excl_case {
    const char *path;
    int err;
  };
  const excl_case cases[] = {
      {"xbb3d0.cnm", EEXIST},
      {"XBB3D0.CNM", EEXIST},     // in another case too
      {"XBB3D1.CNM", EEXIST},     // a directory of that name
      {"NOMAIL\\XBB3D2.CNM", ENOENT},
  };
  for (const excl_case &c : cases) {
    // Cleared for each row, so that an EEXIST left by an earlier row cannot satisfy this one.
    errno = 0;
    EXPECT_EQ(dos_creatnew(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_EQ(get("xbb3d0.cnm"), "mail");
}


// A symbolic link where a file is to be made is refused by both calls, whatever it
// points at, and its target is neither written, truncated nor made. A link to a
// directory on the way stays usable: only the file itself is never a link.
TEST_F(DosCreate, NeverThroughASymbolicLink)
{
  make_dir("real");
  make_dir("mail");
  put("real/victim", "someone else's");
  put("mail/zolmar.mrl", "old list");
  ASSERT_EQ(symlink("../real/victim", "mail/ZOLMAR.MRU"), 0);     // to a file
  ASSERT_EQ(symlink("../real/made", "mail/XBB3D0.CNM"), 0);       // to nothing yet
  ASSERT_EQ(symlink("zolmar.mrl", "mail/zolmar.mrx"), 0);         // to the list beside it
  ASSERT_EQ(symlink("mail", "via"), 0);                           // a directory
  for (const char *link : {"mail\\ZOLMAR.MRU", "MAIL\\xbb3d0.cnm", "mail\\ZOLMAR.MRX",
                           "VIA\\ZOLMAR.MRU"}) {
    EXPECT_EQ(dos_creat(link, DOS_BINARY), -1) << link;
    EXPECT_EQ(dos_creatnew(link), -1) << link;
  }
  EXPECT_EQ(get("real/victim"), "someone else's");
  EXPECT_EQ(get("mail/zolmar.mrl"), "old list");
  EXPECT_FALSE(exists("real/made"));
  EXPECT_EQ(names("real"), std::vector<std::string>{"victim"});

  int h = dos_creat("VIA\\ZOLMAR.NEW", DOS_BINARY);
  ASSERT_GE(h, 0);
  dos_close(h);
  EXPECT_TRUE(exists("mail/ZOLMAR.NEW"));
}
TEST_F(DosWrite, ReportsTheCountWritten)
{
  int h = dos_creat("OUT", DOS_BINARY);
  ASSERT_GE(h, 0);
  unsigned wrote = 99;
  EXPECT_EQ(write_all(h, std::string("line one\r\n\0x", 12), &wrote), 0);
  EXPECT_EQ(wrote, 12u);
  EXPECT_EQ(dos_write(h, "", 0, &wrote), 0);
  EXPECT_EQ(wrote, 0u);
  dos_close(h);
  EXPECT_EQ(get("OUT"), std::string("line one\r\n\0x", 12));   // text stays as written
}

TEST_F(DosWrite, DosErrorCodes)
{
  put("in", "x");
  int reader = dos_open_read("IN", DOS_BINARY);
  ASSERT_GE(reader, 0);
  unsigned wrote = 99;
  EXPECT_EQ(write_all(reader, "abc", &wrote), DOS_E_ACCESS);   // not open for writing
  EXPECT_EQ(wrote, 0u);
  dos_close(reader);
  // The refused write above left 0 here, so the marker is set again before the next check.
  wrote = 99;
  // Nothing is opened after the close, so the number cannot have been given to another file.
  EXPECT_EQ(write_all(reader, "abc", &wrote), DOS_E_HANDLE);   // closed handle
  EXPECT_EQ(wrote, 0u);
  EXPECT_EQ(write_all(-1, "abc", &wrote), DOS_E_HANDLE);
  EXPECT_EQ(dos_close(reader), -1);
  EXPECT_EQ(get("in"), "x");
}

// A full disk is no error for the DOS write: the count falls short.
TEST_F(DosWrite, FullDiskGivesAShortCount)
{
  // Writes to /dev/full fail with ENOSPC on Linux. The descriptor from open goes straight to
  // dos_write, so this test relies on DOS handles being host descriptors.
  int h = open("/dev/full", O_WRONLY);
  if (h < 0)
    GTEST_SKIP() << "no /dev/full";
  unsigned wrote = 99;
  // Success with a count of 0 for three bytes: a caller must compare the count with the length, as
  // the result alone does not reveal a full disk.
  EXPECT_EQ(write_all(h, "abc", &wrote), 0);
  EXPECT_EQ(wrote, 0u);
  close(h);
}

TEST_F(DosRemoveRename, RemoveFindsTheFileInAnyCase)
{
  put("zolmar.mrl", "x");
  EXPECT_EQ(dos_remove("ZOLMAR.MRL"), 0);
  EXPECT_FALSE(exists("zolmar.mrl"));
  EXPECT_EQ(dos_remove("ZOLMAR.MRL"), -1);
}

TEST_F(DosRemoveRename, RemoveRefusesDirectoriesAndReadOnlyFiles)
{
  make_dir("adir");
  // POSIX lets a 0444 file be unlinked if its directory is writable, so the refusal has to come
  // from dos_remove itself.
  put("ro", "x", 0444);
  EXPECT_EQ(dos_remove("ADIR"), -1);
  EXPECT_EQ(dos_remove("RO"), -1);
  EXPECT_TRUE(exists("adir"));
  EXPECT_TRUE(exists("ro"));
}

// The update list replaces the list in one step, also when the list's name on disk
// is in another case: one list remains, with the update's contents.
TEST_F(DosRemoveRename, RenameReplacesTheTarget)
{
  struct rename_case {
    const char *existing_target;   // null: none
    const char *result_name;
  };
  // In the last row the target is found as zolmar.mrl and that spelling survives, although the
  // call asked for capitals.
  const rename_case cases[] = {
      {nullptr, "ZOLMAR.MRL"},
      {"ZOLMAR.MRL", "ZOLMAR.MRL"},
      {"zolmar.mrl", "zolmar.mrl"},
  };
  for (const rename_case &c : cases) {
    SCOPED_TRACE(c.existing_target ? c.existing_target : "none");
    // Clears what the previous row left. names() returns its own list, so unlinking during the
    // loop does not disturb it.
    for (const std::string &n : names())
      unlink(n.c_str());
    put("zolmar.mru", "updated");
    if (c.existing_target)
      put(c.existing_target, "old list");
    EXPECT_EQ(dos_rename("ZOLMAR.MRU", "ZOLMAR.MRL"), 0);
    // A single remaining name also proves that the source is gone.
    EXPECT_EQ(names(), std::vector<std::string>{c.result_name});
    EXPECT_EQ(get(c.result_name), "updated");
  }
}

TEST_F(DosRemoveRename, RenameFailuresLeaveBothFilesAlone)
{
  put("list", "old list");
  // A host rename would replace a read-only target, so this refusal too must be made by
  // dos_rename.
  put("ro", "read-only", 0444);
  make_dir("adir");
  put("upd", "update");
  struct fail_case {
    const char *from, *to;
  };
  const fail_case cases[] = {
      {"MISSING", "LIST"},
      {"UPD", "RO"},
      {"UPD", "ADIR"},
      {"UPD", "NODIR\\LIST"},
  };
  for (const fail_case &c : cases)
    EXPECT_EQ(dos_rename(c.from, c.to), -1) << c.from << " " << c.to;
  // Checked after all the rows, so damage done by any one of them is caught.
  EXPECT_EQ(get("list"), "old list");
  EXPECT_EQ(get("ro"), "read-only");
  EXPECT_EQ(get("upd"), "update");
}

TEST(DosTime, IsTheLibrarysClock)
{
  time_t before = std::time(nullptr);
  time_t now = dos_time();
  time_t after = std::time(nullptr);
  // The clock counts whole seconds, so all three readings may be equal.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// The program's path is the running file's, whatever the first argument says: a bare
// name typed at a shell that searched PATH, a relative name, or nothing at all.
TEST(DosProgramPath, IsTheRunningFileNotTheFirstArgument)
{
  char real[4096];
  ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
  const char *firsts[] = {"dosfile_test", "./x/../dosfile_test", "", nullptr};
  for (const char *argv0 : firsts) {
    const char *path = dos_program_path(argv0);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, real) << (argv0 ? argv0 : "(null)");
  }
}

}  // namespace
