// flow_test.cpp: the phases after STAT in the frame's order, over several runs that
// share one mail directory, as successive sessions would.
#include <strings.h>
#include <algorithm>
#include <functional>
#include "mail/crc16.h"
#include "mail/mrl.h"
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"
#include "tests/phases/phase_fixture.h"

namespace {

const std::string report2 = "+OK\r\n1 alpha\r\n2 beta\r\n.\r\n";
const std::string mail1 = "+OK\r\nSubject: one\r\n\r\nbody one\r\n.\r\n";
const std::string mail2 = "+OK\r\nSubject: two\r\n\r\n..dotted\r\n.\r\n";

class FlowTest : public PhaseTest {
protected:
  // The frame's order: list files, UIDL, list pass, retrieval and replacement when
  // there is new mail, deletion when something is marked. 0 when all completed.
  int phases(long stat_count)
  {
    mrl_stat_count = stat_count;
    long matched = 0, to_delete = 0;
    if (mrl_open() < 0 || uidl_receive() < 0 || mrl_process(&matched, &to_delete) < 0)
      return -1;
    if (stat_count != matched && (retr_new_mail() < 0 || mrl_replace() < 0))
      return -1;
    if (to_delete > 0 && pop3_dele_aged() < 0)
      return -1;
    return 0;
  }

  // One session: the script is fed, the phases run, the files are closed as the
  // session end does. The console is returned.
  std::string session(long stat_count, const std::function<void()> &script, int *result)
  {
    fake::free_store();
    fake::sent.clear();
    messages_skipped = 0;
    script();
    std::string out = console([&] { *result = phases(stat_count); });
    for (int *fd : {&mrl_old_fd, &mrl_out_fd, &mail_fd}) {
      if (*fd >= 0)
        dos_close(*fd);
      *fd = -1;
    }
    return out;
  }

  // A first run that fetches the one message alpha into an empty directory; the list
  // it leaves.
  std::string first_run_with_alpha()
  {
    int r;
    session(1, [] {
      fake::add("+OK\r\n1 alpha\r\n.\r\n");
      fake::add(mail1);
    }, &r);
    EXPECT_EQ(r, 0);
    return read_file("ZOLMAR.MRL");
  }

  static std::string name_for(const std::string &uid, char suffix = '0')
  {
    char s[16];
    std::snprintf(s, sizeof s, "X%04X%c.CNM", crc16(uid.data(), static_cast<dos_size>(uid.size())), suffix);
    return s;
  }
};

TEST_F(FlowTest, FirstRunThenNothingNewThenAgeing)
{
  int r;
  std::string out = session(2, [] {
    fake::add(report2);
    fake::add(mail1);
    fake::add(mail2);
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(fake::sent, "UIDL\r\nRETR 1\r\nRETR 2\r\n");
  const std::string list = read_file("ZOLMAR.MRL");
  EXPECT_EQ(list, "034 122026 " + name_for("alpha") + "   N1 alpha\r\n033 122026 " + name_for("beta") +
                      "   N2 beta\r\n");
  EXPECT_NE(out.find("2 records written to the Mail Received List (.MRL) file.\n"), std::string::npos);
  EXPECT_EQ(read_file(name_for("beta")), "Subject: two\r\n\r\n.dotted\r\n");

  // The next run finds nothing new: no RETR, no replacement, the list unchanged.
  out = session(2, [] { fake::add(report2); }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(fake::sent, "UIDL\r\n");
  EXPECT_EQ(out.find("records written"), std::string::npos);
  EXPECT_EQ(read_file("ZOLMAR.MRL"), list);

  // Ninety days on, both are due: DELE for both, the list stays as it was and the
  // update file beside it says 'D'.
  fake::reset("032027");
  out = session(2, [] {
    fake::add(report2);
    fake::add("+OK\r\n");
    fake::add("+OK\r\n");
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(fake::sent, "UIDL\r\nDELE 1\r\nDELE 2\r\n");
  EXPECT_EQ(read_file("ZOLMAR.MRL"), list);
  std::string marked = list;
  marked[24] = 'D';
  marked[24 + 34] = 'D';
  EXPECT_EQ(read_file("ZOLMAR.MRU"), marked);
  EXPECT_NE(out.find("And, 2 old mail(s) to be DELE(ted) from the POP3 server.\n"), std::string::npos);
}

TEST_F(FlowTest, DropInTheMiddleLeavesNoPartOfTheMessage)
{
  int r;
  const std::string list = first_run_with_alpha();

  // A second message arrives; the connection drops while it is being received.
  std::string out = session(2, [] {
    fake::add(report2);
    fake::add("+OK\r\nSubject: two\r\n\r\nhalf of it");
    fake::add_end();
  }, &r);
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("\nUnexpected end-of-file while receiving the mail file.  Sorry.\n"), std::string::npos);
  EXPECT_EQ(files(), (std::vector<std::string>{name_for("alpha"), "ZOLMAR.MRL"}));
  EXPECT_EQ(read_file("ZOLMAR.MRL"), list);

  // The next run fetches it again, under the name it would have had.
  out = session(2, [] {
    fake::add(report2);
    fake::add(mail2);
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(read_file(name_for("beta")), "Subject: two\r\n\r\n.dotted\r\n");
  EXPECT_EQ(read_file("ZOLMAR.MRL"), list + "033 122026 " + name_for("beta") + "   N2 beta\r\n");
  EXPECT_NE(out.find("2 records written to the updated Mail Received List (.MRL) file.\n"), std::string::npos);
  EXPECT_FALSE(exists("ZOLMAR.MRU"));
}

TEST_F(FlowTest, IdListedTwiceIsFetchedOncePerListing)
{
  const std::string report = "+OK\r\n1 same\r\n2 other\r\n3 same\r\n.\r\n";
  int r;
  std::string out = session(3, [&] {
    fake::add(report);
    fake::add(mail1);
    fake::add(mail2);
    fake::add(mail1);
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(fake::sent, "UIDL\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\n");
  EXPECT_TRUE(exists(name_for("same", '1')));
  const std::vector<std::string> after_first = files();

  // Each record takes a listing of its own, so the runs after fetch nothing.
  for (int run = 0; run < 3; run++) {
    out = session(3, [&] { fake::add(report); }, &r);
    ASSERT_EQ(r, 0) << out;
    EXPECT_EQ(fake::sent, "UIDL\r\n");
    EXPECT_NE(out.find("You have 0 new mail(s) waiting.\n"), std::string::npos) << out;
  }
  std::vector<std::string> now = files();
  now.erase(std::remove(now.begin(), now.end(), "ZOLMAR.MRU"), now.end());
  EXPECT_EQ(now, after_first);
}

TEST_F(FlowTest, RunCutShortLeavesAListOfEveryMessageFetched)
{
  int r;
  const std::string alpha = first_run_with_alpha();

  // With an old list, the second message completes and the third is cut: the list
  // names the first two, so the next run asks only for the third.
  const std::string report3 = "+OK\r\n1 alpha\r\n2 beta\r\n3 gamma\r\n.\r\n";
  std::string out = session(3, [&] {
    fake::add(report3);
    fake::add(mail2);
    fake::add("+OK\r\nSubject: three\r\n");
    fake::add_end();
  }, &r);
  EXPECT_EQ(r, -1);
  const std::string beta = "033 122026 " + name_for("beta") + "   N2 beta\r\n";
  EXPECT_EQ(read_file("ZOLMAR.MRL"), alpha + beta);
  EXPECT_FALSE(exists("ZOLMAR.MRU"));

  out = session(3, [&] {
    fake::add(report3);
    fake::add(mail1);
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(fake::sent, "UIDL\r\nRETR 3\r\n");
  EXPECT_EQ(read_file("ZOLMAR.MRL"), alpha + beta + "034 122026 " + name_for("gamma") + "   N3 gamma\r\n");
  EXPECT_NE(out.find("\n3 records written to the updated Mail Received List (.MRL) file.\n"), std::string::npos);
}

TEST_F(FlowTest, UpdateThatCannotTakeTheListsPlaceSendsNoRetr)
{
  const std::string list = "034 122026 " + name_for("alpha") + "   N1 alpha\r\n";
  write_file("ZOLMAR.MRL", list);
  mrl_stat_count = 2;
  long matched = 0, to_delete = 0;
  fake::add(report2);
  std::string out = console([&] {
    ASSERT_EQ(mrl_open(), 0);
    ASSERT_EQ(uidl_receive(), 0);
    ASSERT_EQ(mrl_process(&matched, &to_delete), 0);
    std::filesystem::remove(path("ZOLMAR.MRU"));   // gone before it is renamed
    EXPECT_EQ(retr_new_mail(), -1);
  });
  EXPECT_NE(out.find("\nUnable to update " + dir_ + "ZOLMAR.MRL .  Sorry.\n"), std::string::npos) << out;
  EXPECT_EQ(fake::sent, "UIDL\r\n");
  EXPECT_EQ(read_file("ZOLMAR.MRL"), list);
}

TEST_F(FlowTest, SeventeenIdsOfOneCrcFetchSixteenAndDoNotGrow)
{
  // Seventeen ids whose names share one CRC: sixteen names exist, so the seventeenth
  // is reported and passed over in every run, and the others are not fetched again.
  std::vector<std::vector<int>> by_crc(65536);
  std::vector<int> ids;
  for (int i = 0; ids.empty(); i++) {
    std::string id = "id" + std::to_string(i);
    auto &same = by_crc[crc16(id.data(), static_cast<dos_size>(id.size()))];
    same.push_back(i);
    if (same.size() == 17)
      ids = same;
  }
  std::string report = "+OK\r\n";
  for (int n = 0; n < 17; n++)
    report += std::to_string(n + 1) + " id" + std::to_string(ids[n]) + "\r\n";
  report += ".\r\n";
  const std::string last = "id" + std::to_string(ids[16]);

  int r;
  std::string out = session(17, [&] {
    fake::add(report);
    for (int n = 0; n < 16; n++)
      fake::add("+OK\r\nmessage " + std::to_string(n) + "\r\n.\r\n");
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(messages_skipped, 1);
  EXPECT_NE(out.find("Unable to open mail file:  " + name_for(last, 'F') + " .  Sorry.\n"), std::string::npos);
  EXPECT_NE(out.find("16 mail (.CNM) file(s) received and written.\n"), std::string::npos);
  const std::vector<std::string> first = files();
  EXPECT_EQ(first.size(), 17u);   // sixteen mail files and the list

  for (int run = 0; run < 20; run++) {
    out = session(17, [&] { fake::add(report); }, &r);
    ASSERT_EQ(r, 0) << out;
    ASSERT_EQ(fake::sent, "UIDL\r\n");
    ASSERT_EQ(messages_skipped, 1);
    ASSERT_EQ(files(), first) << "run " << run;
  }
}

TEST_F(FlowTest, ReportLineThatCannotBeStoredDoesNotStopTheOthers)
{
  // A lone CR and a NUL in report lines: those two messages are passed over in every
  // run, the others fetched once.
  const std::string report =
      std::string("+OK\r\n1 a\rb\r\n2 beta\r\n3 nul\0x\r\n4 delta\r\n.\r\n", 41);
  int r;
  std::string out = session(4, [&] {
    fake::add(report);
    fake::add(mail1);
    fake::add(mail2);
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(messages_skipped, 2);
  EXPECT_EQ(fake::sent, "UIDL\r\nRETR 2\r\nRETR 4\r\n");
  const std::vector<std::string> first = files();
  EXPECT_EQ(first, (std::vector<std::string>{name_for("beta"), name_for("delta"), "ZOLMAR.MRL"}));

  for (int run = 0; run < 3; run++) {
    out = session(4, [&] { fake::add(report); }, &r);
    ASSERT_EQ(r, 0) << out;
    EXPECT_EQ(fake::sent, "UIDL\r\n");
    EXPECT_EQ(messages_skipped, 2);
    EXPECT_EQ(files(), first);
  }
}

TEST_F(FlowTest, UidlSplitAtEveryByteGivesTheSameFilesAndList)
{
  const std::string report = "+OK 2 messages\r\n1 alpha\r\n2 beta\r\n.\r\n";
  std::string want_list, want1, want2;
  for (size_t cut = 0; cut <= report.size(); cut++) {
    for (auto &f : files())
      std::filesystem::remove(path(f));
    int r;
    std::string out = session(2, [&] {
      fake::add_split(report, cut);
      fake::add(mail1);
      fake::add(mail2);
    }, &r);
    ASSERT_EQ(r, 0) << "cut " << cut << "\n" << out;
    if (cut == 0) {
      want_list = read_file("ZOLMAR.MRL");
      want1 = read_file(name_for("alpha"));
      want2 = read_file(name_for("beta"));
    }
    ASSERT_EQ(read_file("ZOLMAR.MRL"), want_list) << cut;
    ASSERT_EQ(read_file(name_for("alpha")), want1) << cut;
    ASSERT_EQ(read_file(name_for("beta")), want2) << cut;
  }
}

TEST_F(FlowTest, ListNamedInOtherCaseIsReplacedNotDoubled)
{
  // DOS names match without regard to case: a list written as zolmar.mrl is the list.
  const std::string old = "034 122026 " + name_for("alpha") + "   N1 alpha\r\n";
  write_file("zolmar.mrl", old);
  int r;
  std::string out = session(2, [] {
    fake::add(report2);
    fake::add(mail2);
  }, &r);
  ASSERT_EQ(r, 0) << out;
  EXPECT_EQ(fake::sent, "UIDL\r\nRETR 2\r\n");
  std::vector<std::string> lists;
  for (auto &f : files())
    if (f.size() == 10 && strncasecmp(f.c_str(), "ZOLMAR.MR", 9) == 0)
      lists.push_back(f);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(read_file(lists[0]), old + "033 122026 " + name_for("beta") + "   N2 beta\r\n");
}

TEST_F(FlowTest, RefusedUidlTouchesNoList)
{
  const std::string list = "034 122026 X00000.CNM   N1 alpha\r\n";
  write_file("ZOLMAR.MRL", list);
  int r;
  std::string out = session(1, [] {
    fake::add("-ERR not now\r\n");
    fake::add_end();
  }, &r);
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("Received: -ERR not now\r\nDon't have the UIDL report required.  Sorry.\n"), std::string::npos);
  EXPECT_EQ(read_file("ZOLMAR.MRL"), list);
  EXPECT_EQ(fake::sent, "UIDL\r\n");
}

}  // namespace
