// mailfile_test.cpp: CRC-16/ARC and the choice and creation of mail file names.
#include <sys/stat.h>
#include <cstring>
#include "mail/crc16.h"
#include "mail/mailfile.h"
#include "mail/session.h"
#include "platform/dos/dosfile.h"
#include "tests/phases/phase_fixture.h"

namespace {

TEST(Crc16, KnownValues)
{
  struct row {
    std::string bytes;
    uint16_t crc;
  } rows[] = {
      {"123456789", 0xBB3D},   // the CRC-16/ARC check value
      {"", 0x0000},
      {"abc", 0x9738},
      {"abc ", 0x0A97},
      {std::string("\0", 1), 0x0000},
      {"\xff", 0x4040},
      {"A", 0x30C0},
  };
  for (auto &r : rows)
    EXPECT_EQ(crc16(r.bytes.data(), static_cast<dos_size>(r.bytes.size())), r.crc) << r.bytes;
}

// A bit-at-a-time reference, to check the table-free form over many inputs.
uint16_t crc_reference(const std::string &s)
{
  unsigned crc = 0;
  for (unsigned char c : s) {
    crc ^= c;
    for (int i = 0; i < 8; i++)
      crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}

TEST(Crc16, AgreesWithTheBitwiseForm)
{
  std::string s;
  for (int i = 0; i < 2000; i++) {
    s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    ASSERT_EQ(crc16(s.data(), static_cast<dos_size>(s.size())), crc_reference(s)) << i;
  }
}

class MailFileTest : public PhaseTest {
protected:
  // open_mail_file on a report line given without its LF and CR, then, when it gave a
  // handle, the handle closed and the file kept under its name; the name at name_pos
  // is returned in *name.
  int open(const std::string &text, std::string *name, std::string *out = nullptr)
  {
    std::string line = "\n" + text + "\r";
    int h = 0;
    std::string printed = console([&] {
      h = open_mail_file(line.c_str());
      if (h >= 0) {
        dos_close(h);
        EXPECT_EQ(mail_file_keep(), 0);
      }
    });
    if (out)
      *out = printed;
    *name = name_pos;
    return h;
  }
};

TEST_F(MailFileTest, NameComesFromTheCrcOfTheUniqueId)
{
  struct row {
    const char *line;
    const char *name;
  } rows[] = {
      {"1 123456789", "XBB3D0.CNM"},
      {"2 ", "X00000.CNM"},          // an empty id
      {"7   abc", "X97380.CNM"},     // the blanks after the first are skipped
      {"8 abc ", "X0A970.CNM"},      // a trailing blank is part of the id
  };
  for (auto &r : rows) {
    std::string name;
    ASSERT_GE(open(r.line, &name), 0) << r.line;
    EXPECT_EQ(name, r.name);
    EXPECT_TRUE(exists(r.name));
  }
}

TEST_F(MailFileTest, SuffixAdvancesPastTakenNames)
{
  std::string name;
  ASSERT_GE(open("1 123456789", &name), 0);
  ASSERT_GE(open("2 123456789", &name), 0);
  EXPECT_EQ(name, "XBB3D1.CNM");
  // Another first letter, a read-only file and a directory all count as taken.
  write_file("ABB3D2.CNM", "x");
  write_file("QBB3D3.CNM", "x");
  chmod(path("QBB3D3.CNM").c_str(), 0444);
  std::filesystem::create_directory(path("XBB3D4.CNM"));
  ASSERT_GE(open("3 123456789", &name), 0);
  EXPECT_EQ(name, "XBB3D5.CNM");
  // The file made is empty and writable.
  EXPECT_EQ(read_file("XBB3D5.CNM"), "");
  EXPECT_FALSE(exists("XBB3D6.CNM"));
  // A hidden entry (a host name beginning with '.') is found by the test as well.
  write_file(".BB3D6.CNM", "x");
  ASSERT_GE(open("4 123456789", &name), 0);
  EXPECT_EQ(name, "XBB3D7.CNM");
}

TEST_F(MailFileTest, AfterNineComesA)
{
  for (char c : std::string("0123456789"))
    write_file(std::string("XBB3D") + c + ".CNM", "");
  std::string name;
  ASSERT_GE(open("1 123456789", &name), 0);
  EXPECT_EQ(name, "XBB3DA.CNM");
}

TEST_F(MailFileTest, AllSixteenTakenFailsNamingTheLast)
{
  for (char c : std::string("0123456789ABCDEF"))
    write_file(std::string("XBB3D") + c + ".CNM", "old");
  std::string name, out;
  EXPECT_EQ(open("1 123456789", &name, &out), mail_file_no_name);
  EXPECT_EQ(out, "Unable to open mail file:  XBB3DF.CNM .  Sorry.\n");
  EXPECT_EQ(read_file("XBB3D0.CNM"), "old");   // nothing is overwritten
}

TEST_F(MailFileTest, MissingDirectoryFailsWithoutMakingIt)
{
  fake::set_maildir(dir_ + "nothere/");
  std::string name, out;
  EXPECT_EQ(open("1 123456789", &name, &out), mail_file_no_name);
  EXPECT_EQ(out, "Unable to open mail file:  XBB3DF.CNM .  Sorry.\n");
  EXPECT_FALSE(exists("nothere"));
}

TEST_F(MailFileTest, NameAppearsOnlyWhenKept)
{
  const char line[] = "\n1 123456789\r";
  int h = open_mail_file(line);
  ASSERT_GE(h, 0);
  EXPECT_STREQ(name_pos, "XBB3D0.CNM");
  unsigned wrote = 0;
  ASSERT_EQ(dos_write(h, "body\r\n", 6, &wrote), 0);
  dos_close(h);
  // Written but not kept: only the temporary file is there.
  EXPECT_EQ(files(), std::vector<std::string>{"ZOLMAR.TMP"});
  ASSERT_EQ(mail_file_keep(), 0);
  EXPECT_EQ(files(), std::vector<std::string>{"XBB3D0.CNM"});
  EXPECT_EQ(read_file("XBB3D0.CNM"), "body\r\n");

  // Discarded: nothing stays.
  h = open_mail_file(line);
  ASSERT_GE(h, 0);
  dos_close(h);
  mail_file_discard();
  EXPECT_EQ(files(), std::vector<std::string>{"XBB3D0.CNM"});
}

TEST_F(MailFileTest, NameTakenMeanwhileGivesTheNextFree)
{
  struct row {
    const char *name;
    std::vector<std::string> taken_meanwhile;   // made after open_mail_file chose
    const char *kept;                           // null: no name left
  } rows[] = {
      {"one_taken", {"XBB3D0.CNM"}, "XBB3D1.CNM"},
      {"other_case", {"xbb3d0.cnm", "XBB3D1.CNM"}, "XBB3D2.CNM"},
      {"all_but_the_last", {"XBB3D0.CNM", "XBB3D1.CNM", "XBB3D2.CNM", "XBB3D3.CNM", "XBB3D4.CNM",
                            "XBB3D5.CNM", "XBB3D6.CNM", "XBB3D7.CNM", "XBB3D8.CNM", "XBB3D9.CNM",
                            "XBB3DA.CNM", "XBB3DB.CNM", "XBB3DC.CNM", "XBB3DD.CNM", "XBB3DE.CNM"},
       "XBB3DF.CNM"},
      {"all", {"XBB3D0.CNM", "XBB3D1.CNM", "XBB3D2.CNM", "XBB3D3.CNM", "XBB3D4.CNM", "XBB3D5.CNM",
               "XBB3D6.CNM", "XBB3D7.CNM", "XBB3D8.CNM", "XBB3D9.CNM", "XBB3DA.CNM", "XBB3DB.CNM",
               "XBB3DC.CNM", "XBB3DD.CNM", "XBB3DE.CNM", "XBB3DF.CNM"},
       nullptr},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    for (auto &f : files())
      std::filesystem::remove(path(f));
    int h = open_mail_file("\n1 123456789\r");
    ASSERT_GE(h, 0);
    dos_close(h);
    for (auto &t : r.taken_meanwhile)
      write_file(t, "theirs");
    int kept = 0;
    std::string out = console([&] { kept = mail_file_keep(); });
    if (r.kept) {
      EXPECT_EQ(kept, 0);
      EXPECT_EQ(out, "");
      EXPECT_STREQ(name_pos, r.kept);
      EXPECT_EQ(read_file(r.kept), "");
    } else {
      EXPECT_EQ(kept, -1);
      EXPECT_EQ(out, "Unable to open mail file:  XBB3DF.CNM .  Sorry.\n");
    }
    EXPECT_FALSE(exists("ZOLMAR.TMP"));
    for (auto &t : r.taken_meanwhile)
      EXPECT_EQ(read_file(t), "theirs");
  }
}

TEST_F(MailFileTest, LeftoverTemporaryIsReplacedNotFollowed)
{
  // A file left by an interrupted run, or a link planted in its place: the new message
  // gets a file of its own and the link's target is not touched.
  const std::string outside = dir_ + "outside";
  write_file("outside", "keep me");
  struct row {
    const char *name;
    bool link;
  } rows[] = {{"leftover_file", false}, {"symlink", true}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(path("ZOLMAR.TMP"));
    if (r.link)
      std::filesystem::create_symlink(outside, path("ZOLMAR.TMP"));
    else
      write_file("ZOLMAR.TMP", "half a message");
    int h = open_mail_file("\n1 abc\r");
    ASSERT_GE(h, 0);
    unsigned wrote = 0;
    dos_write(h, "new\r\n", 5, &wrote);
    dos_close(h);
    ASSERT_EQ(mail_file_keep(), 0);
    EXPECT_EQ(read_file(name_pos), "new\r\n");
    EXPECT_EQ(read_file("outside"), "keep me");
    std::filesystem::remove(path(name_pos));
  }
}

TEST_F(MailFileTest, LineWithoutBlankOrCrIsDamage)
{
  std::string name;
  EXPECT_EQ(open("1abc", &name), mail_file_damaged);
  const char no_cr[] = "\n1 abc";
  EXPECT_EQ(open_mail_file(no_cr), mail_file_damaged);
  EXPECT_TRUE(files().empty());
}

}  // namespace
