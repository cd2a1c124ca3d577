// mrl_test.cpp: the Mail Received List: opening, the list pass, new records, replacement.
#include <sys/stat.h>
#include <cstring>
#include <ctime>
#include "mail/mrl.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"
#include "tests/phases/phase_fixture.h"

namespace {

// The date n days before today (today is 12/20/26 in every test), as MMDDYY.
std::string days_ago(int n)
{
  struct tm t = {};
  t.tm_mon = 11;
  t.tm_mday = 20 - n;
  t.tm_year = 126;
  t.tm_isdst = 0;
  mktime(&t);
  char s[40];
  std::snprintf(s, sizeof s, "%02d%02d%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100);
  return s;
}

// One record laid out byte for byte: length, date, name, three blanks, state, text.
std::string record(const std::string &date, char state, const std::string &text,
                   const std::string &name = "X1A2B0.CNM")
{
  char head[32];
  std::snprintf(head, sizeof head, "%03d %s %s   ", static_cast<int>(text.size() + 27), date.c_str(),
                name.c_str());
  return std::string(head) + state + text + "\r\n";
}

class MrlTest : public PhaseTest {
protected:
  struct pass {
    int result;
    long matched, to_delete;
    std::string console;
    std::string output;   // the output list after the pass
  };

  // Stores the report, runs mrl_open and mrl_process, closes the output list.
  pass run(const std::vector<std::string> &report, long stat_count = -1, bool keep_open = false)
  {
    pass p{};
    EXPECT_EQ(store(report_of(report)), 0);
    mrl_stat_count = stat_count >= 0 ? stat_count : static_cast<long>(report.size());
    p.console = console([&] {
      p.result = mrl_open();
      if (p.result == 0)
        p.result = mrl_process(&p.matched, &p.to_delete);
    });
    EXPECT_EQ(mrl_old_fd, -1);
    bool update = exists("ZOLMAR.MRU");
    if (keep_open)
      return p;
    if (mrl_out_fd >= 0)
      dos_close(mrl_out_fd);
    mrl_out_fd = -1;
    p.output = read_file(update ? "ZOLMAR.MRU" : "ZOLMAR.MRL");
    return p;
  }

  static std::string states()
  {
    std::string s;
    for (auto &l : stored_lines())
      s += l[0] == '\n' ? '-' : l[0];
    return s;
  }
};

TEST_F(MrlTest, RecordLayoutByteForByte)
{
  // Message 3 with id abc123, fetched today into X1A2B0.CNM: 35 bytes.
  ASSERT_EQ(store(report_of({"3 abc123"})), 0);
  ASSERT_EQ(mrl_open(), 0);
  std::strcpy(name_pos, "X1A2B0.CNM");
  std::string out = console([] { EXPECT_EQ(mrl_add(uidl_first_line(), name_pos), 0); });
  const std::string want = "035 122026 X1A2B0.CNM   N3 abc123\r\n";
  EXPECT_EQ(out, "\n" + want + "\n");
  EXPECT_EQ(record("122026", 'N', "3 abc123"), want);
  out = console([] { EXPECT_EQ(mrl_replace(), 0); });
  EXPECT_EQ(out, "1 records written to the Mail Received List (.MRL) file.\n");
  dos_close(mrl_out_fd);
  mrl_out_fd = -1;
  EXPECT_EQ(read_file("ZOLMAR.MRL"), want);
}

TEST_F(MrlTest, NoListCountsEveryMessageAsNew)
{
  pass p = run({"1 a", "2 b"});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.console,
            "0 valid .MRL file records processed.\n(The .MRL file ended neatly.)\n"
            "You have 2 new mail(s) waiting.\nAnd, 0 old mail(s) to be DELE(ted) from the POP3 server.\n");
  EXPECT_EQ(states(), "--");
  EXPECT_TRUE(exists("ZOLMAR.MRL"));
  EXPECT_FALSE(exists("ZOLMAR.MRU"));
}

TEST_F(MrlTest, ShortOrEmptyListIsReplacedByANewOne)
{
  struct row {
    std::string bytes;
    bool message;
  } rows[] = {{"0", true}, {"03", true}, {"035", true}, {"", false}};
  for (auto &r : rows) {
    write_file("ZOLMAR.MRL", r.bytes);
    std::string out = console([] { EXPECT_EQ(mrl_open(), 0); });
    EXPECT_EQ(out.find("I/O error in initial read of Mail Received List (.MRL) file.\n") == 0, r.message)
        << r.bytes.size();
    EXPECT_EQ(mrl_old_fd, -1);
    dos_close(mrl_out_fd);
    mrl_out_fd = -1;
    EXPECT_EQ(read_file("ZOLMAR.MRL"), "");
    EXPECT_FALSE(exists("ZOLMAR.MRU"));
  }
}

TEST_F(MrlTest, OutputListThatCannotBeCreated)
{
  // A directory in the update file's place: its creation fails, the list stays.
  write_file("ZOLMAR.MRL", record("122026", 'N', "1 a"));
  std::filesystem::create_directory(path("ZOLMAR.MRU"));
  std::string out = console([] { EXPECT_EQ(mrl_open(), -1); });
  EXPECT_EQ(out, "Unable to open " + dir_ + "ZOLMAR.MRU for output.\n");
  EXPECT_EQ(mrl_old_fd, -1);
  EXPECT_EQ(mrl_out_fd, -1);

  std::filesystem::remove(path("ZOLMAR.MRU"));
  std::filesystem::remove(path("ZOLMAR.MRL"));
  std::filesystem::create_directory(path("ZOLMAR.MRL"));
  out = console([] { EXPECT_EQ(mrl_open(), -1); });
  EXPECT_EQ(out, "Unable to open " + dir_ + "ZOLMAR.MRL for output.\n");
}

// One record against a report holding "1 uid" (when listed): what the pass makes of it.
struct ageing_case {
  const char *name;
  char state;            // the record's state byte
  std::string date;      // the record's date
  int rettime;
  bool listed;           // the report lists the record's id
  char line_after;       // '-' new, 'N', 'D'; ignored when not listed
  char written_state;    // state in the output list; 0: the record is dropped
  long matched, to_delete;
};

// Test names and failure reports show the case by its name.
void PrintTo(const ageing_case &c, std::ostream *os)
{
  *os << c.name;
}

class MrlAgeing : public MrlTest, public ::testing::WithParamInterface<ageing_case> {};

TEST_P(MrlAgeing, OneRecord)
{
  const ageing_case &c = GetParam();
  write_file("ZOLMAR.MRL", record(c.date, c.state, "9 uid"));
  rettime = static_cast<dos_int>(c.rettime);
  pass p = run(c.listed ? std::vector<std::string>{"1 uid"} : std::vector<std::string>{"1 other"});
  ASSERT_EQ(p.result, 0) << p.console;
  if (c.listed)
    EXPECT_EQ(states(), std::string(1, c.line_after));
  else
    EXPECT_EQ(states(), "-");
  EXPECT_EQ(p.output, c.written_state ? record(c.date, c.written_state, "9 uid") : "");
  EXPECT_EQ(p.matched, c.matched);
  EXPECT_EQ(p.to_delete, c.to_delete);
  EXPECT_NE(p.console.find("1 valid .MRL file records processed.\n(The .MRL file ended neatly.)\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MrlAgeing,
    ::testing::Values(
        ageing_case{"recent_keeps", 'N', days_ago(89), 90, true, 'N', 'N', 1, 0},
        ageing_case{"due_on_the_day", 'N', days_ago(90), 90, true, 'D', 'D', 1, 1},
        ageing_case{"rettime_zero_same_day", 'N', days_ago(0), 0, true, 'D', 'D', 1, 1},
        ageing_case{"marked_stays_marked", 'D', days_ago(1), 90, true, 'D', 'D', 1, 1},
        ageing_case{"other_state_keeps", 'Q', days_ago(400), 90, true, 'N', 'Q', 1, 0},
        ageing_case{"bad_date_is_very_old", 'N', "ab1226", 90, true, 'D', 'D', 1, 1},
        ageing_case{"unmatched_kept_below_bound", 'N', days_ago(179), 90, false, 0, 'N', 0, 0},
        ageing_case{"unmatched_dropped_at_bound", 'D', days_ago(180), 90, false, 0, 0, 0, 0},
        ageing_case{"small_rettime_bound_23_kept", 'N', days_ago(22), 5, false, 0, 'N', 0, 0},
        ageing_case{"small_rettime_bound_23_dropped", 'N', days_ago(23), 5, false, 0, 0, 0, 0},
        // A clock set back: a record dated after today is recent, never old.
        ageing_case{"future_matched_stays", 'N', days_ago(-30), 0, true, 'N', 'N', 1, 0},
        ageing_case{"future_unmatched_kept", 'N', days_ago(-400), 0, false, 0, 'N', 0, 0},
        // A negative RETTIME deletes nothing and forgets nothing.
        ageing_case{"negative_rettime_keeps", 'N', days_ago(5000), -1, true, 'N', 'N', 1, 0},
        ageing_case{"negative_rettime_forgets_nothing", 'N', days_ago(5000), -30, false, 0, 'N', 0, 0},
        ageing_case{"negative_rettime_marked_stays", 'D', days_ago(5000), -1, true, 'D', 'D', 1, 1}),
    [](const ::testing::TestParamInfo<ageing_case> &i) { return std::string(i.param.name); });

TEST_F(MrlTest, IdsCompareExactlyIncludingLength)
{
  write_file("ZOLMAR.MRL", record(days_ago(1), 'N', "1 abc") + record(days_ago(1), 'N', "2  ABC") +
                               record(days_ago(1), 'N', "3 ab"));
  pass p = run({"1 abcd", "2 abc", "3 Abc", "4 ab "});
  EXPECT_EQ(states(), "-N--");
  EXPECT_EQ(p.matched, 1);
  EXPECT_NE(p.console.find("3 valid .MRL file records processed.\n(The .MRL file ended neatly.)"), std::string::npos);
}

TEST_F(MrlTest, InvalidRecordEndsThePassKeepingTheOnesBefore)
{
  const std::string good = record(days_ago(1), 'N', "1 a");
  const std::string second = record(days_ago(1), 'N', "2 b");
  struct row {
    const char *name;
    std::string bad;   // follows the good record
  } rows[] = {
      {"length_24", "024 122026 X1A2B0.CNM   N"},
      {"length_zero", "000 " + second.substr(4)},
      {"no_blank_after_length", "035x" + second.substr(4)},
      {"not_a_number", "abc " + second.substr(4)},
      {"negative_length", "-35 " + second.substr(4)},
      {"length_past_the_end", "099 " + second.substr(4)},
      {"length_short_of_the_record", "029 " + second.substr(4)},
      {"one_stray_byte", second + "x"},
      {"three_stray_bytes", second + "xyz"},
      {"no_blank_in_text", "030 122026 X1A2B0.CNM   Nabc\r\n"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    fake::free_store();
    fake::reset();
    std::filesystem::remove(path("ZOLMAR.MRU"));
    write_file("ZOLMAR.MRL", good + r.bad);
    pass p = run({"1 a", "2 b"});
    ASSERT_EQ(p.result, 0);
    EXPECT_NE(p.console.find("(The .MRL file did not end neatly.)\n"), std::string::npos) << p.console;
    EXPECT_EQ(p.output, good);
    EXPECT_EQ(states(), "N-");   // the message behind the bad record counts as new
    EXPECT_EQ(p.matched, 1);
    EXPECT_NE(p.console.find("You have 1 new mail(s) waiting.\n"), std::string::npos);
    EXPECT_EQ(read_file("ZOLMAR.MRL"), good + r.bad);   // the list itself is untouched
  }
}

// The length field has always been read as a number followed by a blank, so a list
// written with a space or a sign before the digits reads as it did.
TEST_F(MrlTest, LengthFieldWrittenOtherWays)
{
  const std::string first = record(days_ago(1), 'N', "1 abc");
  const std::string second = record(days_ago(1), 'N', "2 b");
  for (const char *head : {" 32 ", "+32 ", "\t32 ", "\v32 "}) {
    SCOPED_TRACE(head);
    fake::free_store();
    fake::reset();
    std::filesystem::remove(path("ZOLMAR.MRU"));
    write_file("ZOLMAR.MRL", head + first.substr(4) + second);
    pass p = run({"1 abc", "2 b"});
    ASSERT_EQ(p.result, 0);
    EXPECT_NE(p.console.find("2 valid .MRL file records processed.\n(The .MRL file ended neatly.)\n"),
              std::string::npos) << p.console;
    EXPECT_EQ(p.output, head + first.substr(4) + second);
    EXPECT_EQ(p.matched, 2);
  }
}

// A list of many file blocks: records that cross the blocks' edges read whole, in order,
// and a list cut inside its last record ends the pass there.
TEST_F(MrlTest, ListOfManyBlocks)
{
  std::string list;
  std::vector<std::string> report;
  for (int i = 0; i < 600; i++) {
    std::string text = std::to_string(i + 1) + " id" + std::to_string(i) + std::string(i * 37 % 700, 'q');
    list += record(days_ago(1), 'N', text);
    report.push_back(text);
  }
  ASSERT_GT(list.size(), 4 * 32768u);
  struct row {
    const char *name;
    std::size_t cut;   // bytes cut from the list's end
    long valid;
  } rows[] = {{"whole", 0, 600}, {"last_record_cut", 5, 599}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    fake::free_store();
    fake::reset();
    std::filesystem::remove(path("ZOLMAR.MRU"));
    write_file("ZOLMAR.MRL", list.substr(0, list.size() - r.cut));
    pass p = run(report);
    ASSERT_EQ(p.result, 0);
    std::string kept = list.substr(0, list.rfind("\r\n", list.size() - 3) + 2);
    EXPECT_EQ(p.output, r.cut ? kept : list);
    EXPECT_NE(p.console.find(std::to_string(r.valid) + " valid .MRL file records processed.\n(The .MRL file " +
                             (r.cut ? "did not end" : "ended") + " neatly.)\n"),
              std::string::npos) << p.console;
    EXPECT_EQ(p.matched, r.valid);
  }
}

TEST_F(MrlTest, DuplicateRecordsAndDuplicateLines)
{
  // First record decides as usual; a second one with the same id can only set the
  // line to 'D' (its own state 'D') or back to 'N'. Both records are written.
  struct row {
    char first, second;
    std::string first_date;
    char line;
    long to_delete;
  } rows[] = {
      {'N', 'D', days_ago(1), 'D', 1},
      {'D', 'N', days_ago(1), 'N', 1},
      {'N', 'N', days_ago(100), 'N', 1},   // the first set 'D', the second puts 'N' back
      {'D', 'D', days_ago(1), 'D', 2},
  };
  for (auto &r : rows) {
    fake::free_store();
    fake::reset();
    const std::string list = record(r.first_date, r.first, "1 same") + record(days_ago(1), r.second, "5 same");
    write_file("ZOLMAR.MRL", list);
    pass p = run({"1 same"});
    EXPECT_EQ(states(), std::string(1, r.line)) << r.first << r.second;
    EXPECT_EQ(p.to_delete, r.to_delete) << r.first << r.second;
    EXPECT_EQ(p.matched, 1);
    std::string want = list;
    if (r.first == 'N' && r.first_date == days_ago(100))
      want[24] = 'D';
    EXPECT_EQ(p.output, want);
  }

  // The same id listed twice: only the first line is matched; the second is fetched.
  fake::free_store();
  fake::reset();
  write_file("ZOLMAR.MRL", record(days_ago(1), 'N', "1 twice"));
  pass p = run({"1 twice", "2 twice"});
  EXPECT_EQ(states(), "N-");
  EXPECT_EQ(p.matched, 1);
}

TEST_F(MrlTest, RecordTakesTheFirstLineNoEarlierRecordTook)
{
  // A record matches the first line with its id that is still new; only when every
  // such line is taken does it fall on the first of them, as a duplicate record.
  struct row {
    const char *name;
    std::vector<std::string> records;   // state, then the text ("N1 x")
    std::vector<std::string> report;
    std::string states;
    long matched, to_delete;
  } rows[] = {
      {"one_record_two_listings", {"N1 twice"}, {"1 twice", "2 twice"}, "N-", 1, 0},
      {"two_records_two_listings", {"N1 twice", "N2 twice"}, {"1 twice", "2 twice"}, "NN", 2, 0},
      {"three_records_two_listings", {"N1 twice", "N2 twice", "D3 twice"}, {"1 twice", "2 twice"}, "DN", 2, 1},
      {"marked_second_listing", {"N1 x", "D2 x"}, {"1 x", "2 y", "3 x"}, "N-D", 2, 1},
      {"interleaved", {"N1 a", "N2 b", "N3 a"}, {"1 a", "2 b", "3 a", "4 a"}, "NNN-", 3, 0},
      {"longer_and_shorter_ids_apart", {"N1 ab", "N2 abc", "N3 a"}, {"1 abc", "2 ab", "3 abcd", "4 ab"}, "NN--", 2, 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    fake::free_store();
    fake::reset();
    std::filesystem::remove(path("ZOLMAR.MRU"));
    std::string list;
    for (auto &rec : r.records)
      list += record(days_ago(1), rec[0], rec.substr(1));
    write_file("ZOLMAR.MRL", list);
    pass p = run(r.report);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(states(), r.states);
    EXPECT_EQ(p.matched, r.matched);
    EXPECT_EQ(p.to_delete, r.to_delete);
    EXPECT_EQ(p.output, list);
  }
}

TEST_F(MrlTest, ManyIdsThatDifferInOneByte)
{
  // Thousands of ids alike but for their last bytes, and records that differ from one
  // of them by a trailing blank, a byte more or a byte less: only equal ids match.
  std::string list;
  std::vector<std::string> report;
  std::string want;
  const char *forms[] = {"%s", "%s ", "%.*s", "%sx"};
  for (int i = 0; i < 3000; i++) {
    char id[80];
    std::snprintf(id, sizeof id, "UID-%s-%05d", std::string(40, 'q').c_str(), i);
    report.push_back(std::to_string(i + 1) + " " + id);
    char text[96];
    if (i % 4 == 2)
      std::snprintf(text, sizeof text, forms[2], static_cast<int>(std::strlen(id) - 1), id);
    else
      std::snprintf(text, sizeof text, forms[i % 4], id);
    list += record(days_ago(1), 'N', std::string("7 ") + text);
    want += i % 4 == 0 ? 'N' : '-';
  }
  write_file("ZOLMAR.MRL", list);
  pass p = run(report);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(states(), want);
  EXPECT_EQ(p.matched, 750);
  EXPECT_EQ(p.output, list);
}

TEST_F(MrlTest, KeptRecordsKeepTheirOrderAndBytes)
{
  std::string list;
  std::vector<std::string> report;
  for (int i = 0; i < 50; i++) {
    std::string text = std::to_string(i + 1) + "   uid/" + std::string(i * 19 % 900, 'a' + i % 26);
    list += record(days_ago(i), i % 3 ? 'N' : 'D', text, "X00" + std::to_string(10 + i) + "0.CNM");
    report.push_back(std::to_string(i + 1) + " uid/" + std::string(i * 19 % 900, 'a' + i % 26));
  }
  write_file("ZOLMAR.MRL", list);
  pass p = run(report);
  EXPECT_EQ(p.output, list);
  EXPECT_EQ(p.matched, 50);
  EXPECT_EQ(p.to_delete, 17);
  EXPECT_EQ(p.console,
            "Processing your Mail Received List (.MRL) file. . . .\n50 valid .MRL file records processed.\n"
            "(The .MRL file ended neatly.)\nYou have 0 new mail(s) waiting.\n"
            "And, 17 old mail(s) to be DELE(ted) from the POP3 server.\n");
}

TEST_F(MrlTest, FailedWriteOfAKeptRecord)
{
  write_file("ZOLMAR.MRL", record(days_ago(1), 'N', "1 a"));
  ASSERT_EQ(store(report_of({"1 a"})), 0);
  ASSERT_EQ(mrl_open(), 0);
  // Swap the output list for a handle that cannot be written.
  dos_close(mrl_out_fd);
  mrl_out_fd = dos_open_read(path("ZOLMAR.MRL").c_str(), DOS_BINARY);
  long m, d;
  std::string out = console([&] { EXPECT_EQ(mrl_process(&m, &d), -1); });
  EXPECT_NE(out.find("A Mail Received Update file write failed. Sorry.\n"), std::string::npos);
  EXPECT_EQ(mrl_old_fd, -1);
  EXPECT_EQ(mrl_out_fd, -1);
}

TEST_F(MrlTest, FailedWriteOfANewRecord)
{
  ASSERT_EQ(store(report_of({"1 a"})), 0);
  ASSERT_EQ(mrl_open(), 0);
  dos_close(mrl_out_fd);
  mrl_out_fd = dos_open_read(path("ZOLMAR.MRL").c_str(), DOS_BINARY);
  std::strcpy(name_pos, "X00000.CNM");
  std::string out = console([] { EXPECT_EQ(mrl_add(uidl_first_line(), "X00000.CNM"), -1); });
  EXPECT_NE(out.find("A Mail Received List file write failed.  Sorry.\n"), std::string::npos);
  EXPECT_EQ(mrl_out_fd, -1);
}

TEST_F(MrlTest, ReplacementPutsTheUpdateInTheListsPlace)
{
  const std::string old = record(days_ago(1), 'N', "1 a") + record(days_ago(200), 'N', "7 gone");
  write_file("ZOLMAR.MRL", old);
  pass p = run({"1 a", "2 b"}, -1, true);
  ASSERT_EQ(p.result, 0);
  char *second = uidl_next_line(uidl_line_cr(uidl_first_line()));
  console([&] { EXPECT_EQ(mrl_add(second, "X00000.CNM"), 0); });
  dos_close(mrl_out_fd);
  mrl_out_fd = -1;
  std::string out = console([] { EXPECT_EQ(mrl_replace(), 0); });
  EXPECT_EQ(out, "2 records written to the updated Mail Received List (.MRL) file.\n");
  EXPECT_FALSE(exists("ZOLMAR.MRU"));
  EXPECT_EQ(read_file("ZOLMAR.MRL"), record(days_ago(1), 'N', "1 a") + record("122026", 'N', "2 b", "X00000.CNM"));
}

TEST_F(MrlTest, FailedReplacementLeavesTheListWhole)
{
  const std::string old = record(days_ago(1), 'N', "1 a");
  write_file("ZOLMAR.MRL", old);
  pass p = run({"1 a", "2 b"});
  ASSERT_EQ(p.result, 0);
  // The update file vanishes before the rename: the rename fails, the list stays.
  std::filesystem::remove(path("ZOLMAR.MRU"));
  std::string out = console([] { EXPECT_EQ(mrl_replace(), -1); });
  EXPECT_EQ(out, "Unable to update " + dir_ + "ZOLMAR.MRL .  Sorry.\n");
  EXPECT_EQ(read_file("ZOLMAR.MRL"), old);
}

}  // namespace
