// dele_test.cpp: DELE of the lines marked for deletion.
#include <cstdlib>
#include <cstring>
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "tests/phases/phase_fixture.h"

namespace {

class DeleTest : public PhaseTest {
protected:
  // Stores the report and sets each line's state from states ('-' new, 'N', 'D').
  void mark(const std::vector<std::string> &report, const std::string &states)
  {
    ASSERT_EQ(store(report_of(report)), 0);
    char *line = uidl_first_line();
    for (char s : states) {
      ASSERT_NE(line, nullptr);
      *line = s == '-' ? '\n' : s;
      line = uidl_next_line(uidl_line_cr(line));
    }
  }
};

TEST_F(DeleTest, DeletesMarkedLinesInReportOrder)
{
  mark({"1 a", "2 b", "3 c", "17   d", "5 e"}, "D-NDD");
  fake::add("+OK\r\n");
  fake::add("+OK\r\n");
  fake::add("+OK\r\n");
  int r = 0;
  std::string out = console([&] { r = pop3_dele_aged(); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(fake::sent, "DELE 1\r\nDELE 17\r\nDELE 5\r\n");
  EXPECT_EQ(out,
            "\nSending:  DELE 1\r\nReceived: +OK\r\n\nSending:  DELE 17\r\nReceived: +OK\r\n\n"
            "Sending:  DELE 5\r\nReceived: +OK\r\n\n3 old mail(s) DELE(ted) from the POP3 server.\n");
  EXPECT_EQ(session_open, 0);
}

TEST_F(DeleTest, RefusedDeleStopsAtOnce)
{
  struct row {
    std::vector<std::string> replies;
    std::string sent;
  } rows[] = {
      {{"+OK\r\n", "-ERR no\r\n", "+OK\r\n"}, "DELE 1\r\nDELE 2\r\n"},
      {{"+OK\r\n"}, "DELE 1\r\nDELE 2\r\n"},   // the connection is gone: an empty reply
  };
  for (auto &r : rows) {
    fake::free_store();
    fake::reset();
    mark({"1 a", "2 b", "3 c"}, "DDD");
    for (auto &reply : r.replies)
      fake::add(reply);
    int result = 0;
    std::string out = console([&] { result = pop3_dele_aged(); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fake::sent, r.sent);
    EXPECT_EQ(out.find("DELE(ted)"), std::string::npos);
    EXPECT_EQ(session_open, 1);
  }
}

TEST_F(DeleTest, NothingMarkedAnyMore)
{
  mark({"1 a", "2 b"}, "NN");
  std::string out = console([] { EXPECT_EQ(pop3_dele_aged(), 0); });
  EXPECT_EQ(fake::sent, "");
  EXPECT_EQ(out, "\n0 old mail(s) DELE(ted) from the POP3 server.\n");
}

}  // namespace

namespace {

// A store the receipt would never build, laid out by hand: the walks must report it
// and stop, not run past the chunk.
void damaged_store(const std::string &lines)
{
  char *chunk = static_cast<char *>(std::malloc(lines.size() + 1 + sizeof(char *)));
  std::memcpy(chunk, lines.data(), lines.size());
  chunk[lines.size()] = '\0';
  char *none = nullptr;
  std::memcpy(chunk + lines.size() + 1, &none, sizeof none);
  cp_uidlr = chunk;
}

const std::string damage = "Apparent heap corruption found while processing the UIDL report.  Sorry.\n";

TEST_F(DeleTest, DamagedStoreIsReported)
{
  struct row {
    std::string lines;
    bool dele;   // the deletion phase (else the retrieval phase)
  } rows[] = {
      {"D1abc\r", true},             // a marked line without a blank
      {"N1 a\rD2 b", true},          // a line without its CR
      {"\n1abc\r", false},           // a new line without a blank
      {"N1 a\r\n2 b", false},        // a new line without its CR
      {"N1 a\rN2 b", false},         // a known line without its CR
  };
  for (auto &r : rows) {
    fake::free_store();
    fake::reset();
    damaged_store(r.lines);
    int result = 0;
    std::string out = console([&] { result = r.dele ? pop3_dele_aged() : retr_new_mail(); });
    EXPECT_EQ(result, -1) << r.lines;
    EXPECT_EQ(out, "\n" + damage) << r.lines;
    EXPECT_EQ(fake::sent, "") << r.lines;
    EXPECT_TRUE(files().empty());
  }
}

}  // namespace
