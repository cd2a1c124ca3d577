// uidl_test.cpp: receipt of the UIDL report into the chunk store.
#include <cstring>
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "tests/phases/phase_fixture.h"

namespace {

class UidlTest : public PhaseTest {
protected:
  // Runs the receipt on what the script holds; returns its result and the console.
  int receive(std::string *out)
  {
    int r = 0;
    *out = console([&] { r = uidl_receive(); });
    return r;
  }

  // The report, split into two reads at every byte in turn, is received whole each
  // time: the same lines stored, the same console, the same count of lines passed over.
  void received_alike_at_every_cut(const std::string &report, const std::vector<std::string> &want,
                                   const std::string &console_text, int skipped)
  {
    for (size_t cut = 0; cut <= report.size(); cut++) {
      fake::free_store();
      fake::reset();
      fake::add_split(report, cut);
      std::string out;
      ASSERT_EQ(receive(&out), 0) << "cut at " << cut << "\n" << out;
      ASSERT_EQ(stored_lines(), want) << "cut at " << cut;
      ASSERT_EQ(out, console_text) << "cut at " << cut;
      ASSERT_EQ(messages_skipped, skipped) << "cut at " << cut;
    }
  }
};

TEST_F(UidlTest, ReportSplitAtEveryByteStoresTheSameLines)
{
  // Blanks inside, a line starting with a dot, and bytes after the "." line.
  const std::string report = "+OK 3 messages\r\n1 abc\r\n2  two  blanks\r\n3 .dot\r\n.\r\njunk";
  const std::vector<std::string> want = {"\n1 abc\r", "\n2  two  blanks\r", "\n3 .dot\r"};
  received_alike_at_every_cut(report, want, "Sending:  UIDL\r\nReceived: +OK 3 messages\r\n\n", 0);
  // And one byte per read.
  fake::free_store();
  fake::reset();
  fake::add_pieces(report, 1);
  std::string out;
  ASSERT_EQ(receive(&out), 0);
  EXPECT_EQ(stored_lines(), want);
  EXPECT_EQ(fake::sent, "UIDL\r\n");
}

TEST_F(UidlTest, OneLineReportIsOneChunkOfTheGivenLayout)
{
  fake::add("+OK\r\n1 abc\r\n.\r\n");
  std::string out;
  ASSERT_EQ(receive(&out), 0);
  ASSERT_NE(cp_uidlr, nullptr);
  // LF, "1 abc", CR, NUL, then a null pointer to the next chunk.
  EXPECT_EQ(std::memcmp(cp_uidlr, "\n1 abc\r\0", 8), 0);
  char *next;
  std::memcpy(&next, cp_uidlr + 8, sizeof next);
  EXPECT_EQ(next, nullptr);
}

TEST_F(UidlTest, FieldsOfAStoredLine)
{
  fake::add(report_of({"1  abc", "12 x y ", "7 "}));
  std::string out;
  ASSERT_EQ(receive(&out), 0);
  struct want {
    const char *number, *uid;
  } rows[] = {{"1", "abc"}, {"12", "x y "}, {"7", ""}};
  char *line = uidl_first_line();
  for (auto &w : rows) {
    ASSERT_NE(line, nullptr);
    uidl_fields f;
    ASSERT_EQ(uidl_split(line, &f), 0);
    EXPECT_EQ(std::string(f.number, f.number_len), w.number);
    EXPECT_EQ(std::string(f.uid, f.uid_len), w.uid);
    line = uidl_next_line(f.cr);
  }
  EXPECT_EQ(line, nullptr);
}

TEST_F(UidlTest, LongReportSpansChunksInOrder)
{
  std::vector<std::string> lines;
  std::vector<std::string> want;
  for (int i = 1; i <= 6000; i++) {
    lines.push_back(std::to_string(i) + " uid-" + std::string(i % 50, 'q') + std::to_string(i * 7));
    want.push_back("\n" + lines.back() + "\r");
  }
  fake::add_pieces(report_of(lines), 1000);
  std::string out;
  ASSERT_EQ(receive(&out), 0);
  EXPECT_EQ(stored_lines(), want);
  int chunks = 0;
  for (char *c = cp_uidlr; c;) {
    chunks++;
    std::memcpy(&c, c + std::strlen(c) + 1, sizeof c);
  }
  EXPECT_GT(chunks, 1);
}

TEST_F(UidlTest, LineOfTheLongestLengthIsStoredOneMoreIsRefused)
{
  // 965 bytes from LF through CR: "1 " and 961 more characters.
  std::string longest = "1 " + std::string(961, 'u');
  fake::add(report_of({longest}));
  std::string out;
  ASSERT_EQ(receive(&out), 0) << out;
  EXPECT_EQ(stored_lines(), std::vector<std::string>{"\n" + longest + "\r"});

  fake::free_store();
  fake::reset();
  fake::add(report_of({longest + "u"}));
  EXPECT_EQ(receive(&out), -1);
  EXPECT_NE(out.find("Received a UIDL report line lacking a space or too long.  Sorry.\n"), std::string::npos);
}

struct failure_case {
  const char *name;
  std::vector<std::string> reads;   // "<END>" is a read that gives nothing
  std::string console;              // what follows the "Sending:  UIDL" echo
};

// Test names and failure reports show the case by its name.
void PrintTo(const failure_case &c, std::ostream *os)
{
  *os << c.name;
}

class UidlFailure : public UidlTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(UidlFailure, PrintsItsMessageAndFails)
{
  for (auto &r : GetParam().reads) {
    if (r == "<END>")
      fake::add_end();
    else
      fake::add(r);
  }
  std::string out;
  EXPECT_EQ(receive(&out), -1);
  EXPECT_EQ(out, "Sending:  UIDL\r\n" + GetParam().console);
}

const std::string eof = "Unexpected end-of-file while reading the UIDL report.  Sorry.\n";
const std::string nolist = "Don't have the UIDL report required.  Sorry.\n";
const std::string badline = "Received a UIDL report line lacking a space or too long.  Sorry.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, UidlFailure,
    ::testing::Values(
        failure_case{"negative", {"-ERR no such thing\r\n", "<END>"}, "Received: -ERR no such thing\r\n" + nolist},
        failure_case{"negative_then_more", {"-ERR x\r\n1 a\r\n.\r\n"}, "Received: -ERR x\r\n" + nolist},
        failure_case{"empty_report", {"+OK\r\n.\r\n"}, "Received: +OK\r\n\nThe UIDL report is empty.  Sorry.\n"},
        failure_case{"drop_after_lines", {"+OK\r\n1 a\r\n2 b\r\n", "<END>"}, "Received: +OK\r\n\n" + eof},
        failure_case{"drop_inside_dot_line", {"+OK\r\n1 a\r\n.\r"}, "Received: +OK\r\n\n" + eof},
        failure_case{"drop_after_status", {"+OK\r\n"}, "Received: +OK\r\n\n" + eof},
        failure_case{"drop_after_positive_text", {"+OK"}, "Received: +OK\n\n" + eof},
        failure_case{"drop_after_negative_text", {"-ERR"}, "Received: -ERR\n" + nolist},
        failure_case{"nothing_at_all", {}, "Received: \n" + nolist},
        // Lines that cannot be stored are passed over; with nothing else, nothing is stored.
        failure_case{"only_lines_that_cannot_be_stored", {report_of({"1abc", "2 a\rb"})},
                     "Received: +OK\r\n\n" + badline + badline +
                         "cp_uidlr is (still) empty, after receiving a UIDL report!\n"}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

TEST_F(UidlTest, LinesThatCannotBeStoredArePassedOver)
{
  // Each is reported and counted; the lines around it are stored as usual, wherever
  // the reads split the report.
  const std::string long_line = "4 " + std::string(964, 'l');   // 966 bytes with LF and CR
  struct row {
    const char *name;
    std::vector<std::string> report;
    std::vector<std::string> stored;
  } rows[] = {
      {"first_without_blank", {"1abc", "2 x"}, {"2 x"}},
      {"last_without_blank", {"1 a", "2 b", "3c"}, {"1 a", "2 b"}},
      // The walk relies on a NUL ending a chunk and the first CR ending a line.
      {"nul", {"1 a", std::string("2 a\0b", 5), "3 c"}, {"1 a", "3 c"}},
      {"lone_cr", {"1 a", "2 a\rb", "3 c"}, {"1 a", "3 c"}},
      {"too_long", {"1 a", long_line, "5 e"}, {"1 a", "5 e"}},
      {"two_in_a_row", {"1 a", "2b", "3c", "4 d"}, {"1 a", "4 d"}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> want;
    for (auto &l : r.stored)
      want.push_back("\n" + l + "\r");
    const int skipped = static_cast<int>(r.report.size() - r.stored.size());
    std::string badlines;
    for (int i = 0; i < skipped; i++)
      badlines += badline;
    received_alike_at_every_cut(report_of(r.report), want, "Sending:  UIDL\r\nReceived: +OK\r\n\n" + badlines,
                                skipped);
  }
}

TEST_F(UidlTest, LinesStoredBeforeADropStayInTheStore)
{
  // The connection drops after two complete lines and part of a third.
  fake::add("+OK\r\n1 a\r\n2 b\r\n3 c");
  fake::add_end();
  std::string out;
  EXPECT_EQ(receive(&out), -1);
  EXPECT_EQ(out, "Sending:  UIDL\r\nReceived: +OK\r\n\n" + eof);
  EXPECT_EQ(stored_lines(), (std::vector<std::string>{"\n1 a\r", "\n2 b\r"}));
}

TEST_F(UidlTest, LineThatNeverEndsWithinTheBufferIsAnEndOfData)
{
  fake::add("+OK\r\n1 a\r\n2 " + std::string(40000, 'z'));
  std::string out;
  EXPECT_EQ(receive(&out), -1);
  EXPECT_EQ(out, "Sending:  UIDL\r\nReceived: +OK\r\n\n" + eof);
}

TEST_F(UidlTest, NulAfterTheStatusTextDoesNotHideTheReport)
{
  // Byte counts, not C strings: the NUL in the status line must not stop the search
  // for the report's lines.
  fake::add(std::string("+OK\0hidden\r\n1 a\r\n.\r\n", 21));
  std::string out;
  ASSERT_EQ(receive(&out), 0) << out;
  EXPECT_EQ(stored_lines(), std::vector<std::string>{"\n1 a\r"});
}

TEST_F(UidlTest, KeptBackBytesAfterAnEarlierReplyAreNotLost)
{
  // The report arrives right behind the STAT reply, in the same read.
  fake::add("+OK 1 5\r\n+OK\r\n1 a\r\n.\r\n");
  std::string out = console([] { pop3_reply(); });
  ASSERT_EQ(out, "Received: +OK 1 5\r\n\n");
  ASSERT_EQ(receive(&out), 0);
  EXPECT_EQ(stored_lines(), std::vector<std::string>{"\n1 a\r"});
}

}  // namespace
