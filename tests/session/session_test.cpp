// session_test.cpp: the session frame against a scripted server: the reply step,
// the STAT parser, the date conversion and callpos's statuses and console lines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_server.h"
#include "mail/phases.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "support/config/config.h"
#include "tests/common/param_name.h"

namespace {

std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Session : public ::testing::Test {
protected:
  // Like main's, the work buffers live for the whole run (every suite shares them).
  static void SetUpTestSuite() {
    if (work_buf == nullptr) work_buf = static_cast<char *>(malloc(work_buf_size));
    if (mrl_buf == nullptr) mrl_buf = static_cast<char *>(malloc(mrl_buf_size));
    if (rec_buf == nullptr) rec_buf = static_cast<char *>(malloc(rec_buf_size));
    strcpy(today, "010126");
    today_t = mmddyy_to_time(today);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/h6sessXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    snprintf(maildir, sizeof maildir, "%s/", dir.c_str());
    name_pos = maildir + strlen(maildir);
    strcpy(pop3host, "pop.test");
    pop3port = 110;
    pop3sec = 0;
    session_open = 0;
    mrl_old_fd = mrl_out_fd = mail_fd = -1;
    keep_reports();
    server = fake_server{};
    use_fake_channel(&server);
  }

  void TearDown() override {
    keep_reports();
    session_chan = session_chan_default;
    for (const std::string &n : dir_entries(dir)) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }

  // The store is never freed. Its chunks link through unaligned pointers, which a
  // leak checker does not follow, so every chunk is kept reachable from here.
  static void keep_reports() {
    for (char *chunk = cp_uidlr; chunk != nullptr;) {
      earlier_reports.push_back(chunk);
      memcpy(&chunk, chunk + strlen(chunk) + 1, sizeof chunk);
    }
    cp_uidlr = nullptr;
  }

  // Runs callpos with stdout captured.
  int run(const char *user = "u", const char *password = "secret") {
    testing::internal::CaptureStdout();
    int r = callpos(user, password);
    out = testing::internal::GetCapturedStdout();
    return r;
  }

  // A read of everything still held for the next reader (kept bytes, then the channel).
  std::string drain() {
    std::string rest;
    char b[64];
    for (int n; (n = session_read(b, sizeof b)) > 0;) rest.append(b, n);
    return rest;
  }

  fake_server server;
  std::string dir;
  std::string out;
  static inline std::vector<char *> &earlier_reports = *new std::vector<char *>;   // never destroyed
};

// --- the reply step -------------------------------------------------------------

// A status line and what the server sent right behind it, cut into two reads at every
// byte and also delivered one byte per read: the reply is judged on the whole status
// line, and the bytes after its CR LF stay for the next reader.
TEST_F(Session, ReplyInPiecesIsJudgedWhole) {
  struct {
    std::string status, tail;
    int good;
  } cases[] = {
      {"+OK 2 320\r\n", "1 abc\r\n2 def\r\n.\r\n", 1},
      {"-ERR no such message\r\n", "", 0},
      {"+OK\r\n", "\r\n", 1},   // an empty line after it is not part of the status
      // A server that ends its lines with a bare LF: the line ends there all the same.
      {"+OK 1 40\n", "1 abc\r\n.\r\n", 1},
      {"-ERR no\n", "+OK\r\n", 0},
      {"+OK cr\rinside\n", "", 1},   // a CR alone ends nothing
  };
  for (const auto &c : cases) {
    std::string all = c.status + c.tail;
    for (size_t cut = 0; cut <= all.size(); cut++) {
      for (bool trickle : {false, true}) {
        server = fake_server{};
        server.trickle = trickle;
        server.queued = {all.substr(0, cut), all.substr(cut)};
        testing::internal::CaptureStdout();
        int good = pop3_reply();
        std::string echo = testing::internal::GetCapturedStdout();
        SCOPED_TRACE(c.status + " cut at " + std::to_string(cut) + (trickle ? " trickle" : ""));
        EXPECT_EQ(good, c.good);
        EXPECT_EQ(std::string(work_buf), c.status);
        EXPECT_EQ(echo, "Received: " + c.status + "\n");
        EXPECT_EQ(drain(), c.tail);
      }
    }
  }
}

// When the line never completes, what came before the wait for more ran out is the
// reply. That wait is the channel's own, which keeps the connection: a read that timed
// out instead would give the connection up under a server waiting for our command.
TEST_F(Session, ReplyWithoutLineEndTakesWhatCame) {
  struct {
    pieces sent;
    int good;
    std::string held;
    int waits_run_out;
  } cases[] = {
      {{}, 0, "", 0},                 // nothing at all: empty, not good
      {{"+OK"}, 1, "+OK", 1},
      {{"+", "OK ", "hi"}, 1, "+OK hi", 1},
      {{"-ER", "R"}, 0, "-ERR", 1},
      {{"\r\n"}, 0, "\r\n", 0},       // an empty line is not a good reply
      {{"+OK ready\r"}, 1, "+OK ready\r", 1},
  };
  for (const auto &c : cases) {
    server = fake_server{};
    for (const std::string &p : c.sent) server.queued.push_back(p);
    testing::internal::CaptureStdout();
    int good = pop3_reply();
    std::string echo = testing::internal::GetCapturedStdout();
    EXPECT_EQ(good, c.good) << c.held;
    EXPECT_EQ(std::string(work_buf), c.held);
    EXPECT_EQ(echo, "Received: " + c.held + "\n");
    EXPECT_EQ(server.waits_run_out, c.waits_run_out) << c.held;
  }
}

// A server that never ends its line fills the buffer: the reply stops at 32767 bytes,
// stays NUL-terminated, and the rest is left unread in the channel.
TEST_F(Session, ReplyStopsAtTheBufferLimit) {
  server.queued = {std::string(20000, 'x'), std::string(20000, 'y')};
  testing::internal::CaptureStdout();
  EXPECT_EQ(pop3_reply(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(strlen(work_buf), static_cast<size_t>(work_read_max));
  EXPECT_EQ(work_buf[work_read_max - 1], 'y');
  EXPECT_EQ(drain(), std::string(40000 - work_read_max, 'y'));
}

// Kept bytes are handed out in the sizes asked for and before any channel data.
TEST_F(Session, KeptBytesComeBeforeTheChannel) {
  server.queued = {"+OK\r\nabcdef"};
  testing::internal::CaptureStdout();
  ASSERT_EQ(pop3_reply(), 1);
  testing::internal::GetCapturedStdout();
  server.queued.push_back("ghi");
  char b[8] = {};
  ASSERT_EQ(session_read(b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "abcd");
  ASSERT_EQ(session_read(b, 8), 2);
  EXPECT_EQ(std::string(b, 2), "ef");
  ASSERT_EQ(session_read(b, 8), 3);
  EXPECT_EQ(std::string(b, 3), "ghi");
}

TEST_F(Session, QuitJudgesTheReplyOnlyWhenAsked) {
  struct {
    int check;
    std::string reply;
    int result;
    bool abnormal;
  } cases[] = {
      {1, "+OK bye\r\n", 0, false}, {1, "-ERR\r\n", 1, true}, {1, "", 1, true},
      {0, "-ERR\r\n", 0, false},    {0, "", 0, false},
  };
  for (const auto &c : cases) {
    server = fake_server{};
    if (!c.reply.empty()) server.reply("QUIT", {c.reply});
    testing::internal::CaptureStdout();
    int r = pop3_quit(c.check);
    std::string echo = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(std::to_string(c.check) + " " + c.reply);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(server.log, "QUIT\r\n");
    EXPECT_EQ(echo.find("Sending:  QUIT\r\nReceived: " + c.reply + "\n"), 0u);
    EXPECT_EQ(echo.find("(This was an abnormal ending.)\n") != std::string::npos, c.abnormal);
  }
}

// --- parsers --------------------------------------------------------------------

TEST(ParseStatReply, CountsAndSizes) {
  struct {
    const char *text;
    int result;
    long count, size;   // -7: left as it was
  } cases[] = {
      {"+OK 3 1200\r\n", 2, 3, 1200},
      {"+OK   3   1200\r\n", 2, 3, 1200},   // runs of blanks are skipped
      {"+OK 0 0\r\n", 2, 0, 0},
      {"+OK 5\r\n", 1, 5, -7},              // a count and no size
      {"+OK 5 \r\n", 2, 5, 0},              // a trailing blank: size 0
      {"+OK 5 ", 2, 5, 0},
      {"+OK\r\n", 0, -7, -7},               // no blank at all
      {"", 0, -7, -7},
      {"+OK x y\r\n", 2, 0, 0},             // not numbers: 0
      {"+OK 12abc 7\r\n", 2, 12, 7},
      {"+OK 2147483647 99\r\n", 2, 2147483647L, 99},
  };
  for (const auto &c : cases) {
    long count = -7, size = -7;
    EXPECT_EQ(parse_stat_reply(c.text, &count, &size), c.result) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    EXPECT_EQ(size, c.size) << c.text;
  }
}

time_t local_midnight(int year, int month, int day) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = 0;
  return mktime(&t);
}

TEST(MmddyyToTime, DatesAndRejects) {
  struct {
    const char *text;
    int year, month, day;   // year 0: the result must be -1
  } cases[] = {
      {"010126", 2026, 1, 1},   {"122099", 2099, 12, 20}, {"010100", 2000, 1, 1},
      {"022924", 2024, 2, 29},  // a leap day stays itself
      {"022923", 2023, 3, 1},   // no Feb 29 in 2023: mktime makes it March 1
      {"013225", 2025, 2, 1},   {"000125", 2024, 12, 1},
      {"a10126", 0, 0, 0},      {"01012x", 0, 0, 0},      {"01 126", 0, 0, 0},
      {"0101-6", 0, 0, 0},      {"01012", 0, 0, 0},       // too short: the NUL is no digit
      {"", 0, 0, 0},
  };
  for (const auto &c : cases) {
    time_t expect = c.year ? local_midnight(c.year, c.month, c.day) : -1;
    EXPECT_EQ(mmddyy_to_time(c.text), expect) << c.text;
  }
}

// With daylight saving in force for part of the year, two dates still lie a whole
// number of days apart, which the list's ageing relies on.
TEST(MmddyyToTime, WholeDaysAcrossDaylightSaving) {
  const char *old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  time_t winter = mmddyy_to_time("010126");
  time_t summer = mmddyy_to_time("070126");
  time_t next_winter = mmddyy_to_time("120126");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ((summer - winter) % 86400, 0);
  EXPECT_EQ((summer - winter) / 86400, 181);
  EXPECT_EQ((next_winter - summer) % 86400, 0);
}

// --- the session frame ----------------------------------------------------------

struct frame_case {
  const char *name;
  pieces greeting;
  std::vector<std::pair<std::string, pieces>> replies;
  int result;
  std::string commands;                  // all the client wrote, in order
  std::vector<std::string> shown;        // console texts that must appear, in order
  std::vector<std::string> not_shown;
  const char *host = "pop.test";
  bool resolve_fails = false, connect_fails = false;
  uint16_t port = 110;
};

const frame_case frame_cases[] = {
    {"wrong password, QUIT answered",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"-ERR [AUTH] bad\r\n"}}, {"QUIT", {"+OK bye\r\n"}}},
     1,
     "USER u\r\nPASS secret\r\nQUIT\r\n",
     {"Sending:  USER u\r\n", "Sending:  PASS . . .\n", "Received: -ERR [AUTH] bad\r\n\n\n",
      "Sending:  QUIT\r\n", "Received: +OK bye\r\n\n"},
     {"secret", "abnormal"}},
    {"wrong password, QUIT refused",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"-ERR\r\n"}}, {"QUIT", {"-ERR\r\n"}}},
     2,
     "USER u\r\nPASS secret\r\nQUIT\r\n",
     {"(This was an abnormal ending.)\n"},
     {"secret"}},
    {"user refused: no PASS is sent",
     {"+OK ready\r\n"},
     {{"USER", {"-ERR who\r\n"}}, {"QUIT", {"+OK\r\n"}}},
     1,
     "USER u\r\nQUIT\r\n",
     {"Received: -ERR who\r\n\n\n"},
     {"PASS"}},
    {"empty mailbox",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"+OK\r\n"}}, {"STAT", {"+OK 0 0\r\n"}},
      {"QUIT", {"+OK\r\n"}}},
     0,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"Received: +OK 0 0\r\n\n", "The POP3 server has no mail for you.\n\nSending:  QUIT\r\n"},
     {"abnormal", "secret"}},
    {"empty mailbox, QUIT refused",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"+OK\r\n"}}, {"STAT", {"+OK 0 0\r\n"}},
      {"QUIT", {"-ERR\r\n"}}},
     1,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"The POP3 server has no mail for you.\n", "(This was an abnormal ending.)\n"},
     {}},
    {"STAT without a size",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"+OK\r\n"}}, {"STAT", {"+OK 3\r\n"}},
      {"QUIT", {"+OK\r\n"}}},
     1,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"Protocol error on STAT.\n\nSending:  QUIT\r\n"},
     {"UIDL", "no mail"}},
    {"STAT without a size, QUIT refused",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"+OK\r\n"}}, {"STAT", {"+OK 3\r\n"}}},
     2,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"Protocol error on STAT.\n", "(This was an abnormal ending.)\n"},
     {}},
    {"STAT refused",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"+OK\r\n"}}, {"STAT", {"-ERR locked\r\n"}},
      {"QUIT", {"+OK\r\n"}}},
     1,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"Received: -ERR locked\r\n\n\n"},
     {"Protocol error"}},
    {"greeting not +: QUIT is still sent",
     {"-ERR go away\r\n"},
     {{"QUIT", {"+OK\r\n"}}},
     -40,
     "QUIT\r\n",
     {"Received: -ERR go away\r\n\n",
      "POP3 host connected, but have no + response.  Sorry.\nSending:  QUIT\r\n"},
     {"USER", "abnormal"}},
    {"greeting never comes",
     {},
     {},
     -40,
     "QUIT\r\n",
     {"Received: \n", "POP3 host connected, but have no + response.  Sorry.\n"},
     {"USER"}},
    // Without reading on to the line's end, "+O" would pass as the greeting and the
    // rest of it would then be taken for the reply to USER.
    {"greeting in two pieces",
     {"+O", "K ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"+OK\r\n"}}, {"STAT", {"+OK 0 0\r\n"}},
      {"QUIT", {"+OK\r\n"}}},
     0,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"Received: +OK ready\r\n\n"},
     {}},
    // The count and the size in separate reads are still both seen.
    {"STAT reply in pieces",
     {"+OK ready\r\n"},
     {{"USER", {"+OK\r\n"}}, {"PASS", {"+OK\r\n"}}, {"STAT", {"+OK 0", " 0", "\r\n"}},
      {"QUIT", {"+OK\r\n"}}},
     0,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"The POP3 server has no mail for you.\n"},
     {"Protocol error"}},
    // Servers that end lines with a bare LF, or send a reply without any line end and
    // wait for the next command: each reply is judged as it came and the session goes on.
    {"bare LF line ends",
     {"+OK ready\n"},
     {{"USER", {"+OK\n"}}, {"PASS", {"+OK\n"}}, {"STAT", {"+OK 0 0\n"}}, {"QUIT", {"+OK\n"}}},
     0,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"Received: +OK ready\n\n", "The POP3 server has no mail for you.\n"},
     {"abnormal"}},
    {"replies without a line end",
     {"+OK ready"},
     {{"USER", {"+OK"}}, {"PASS", {"+OK"}}, {"STAT", {"+OK 0", " 0"}}, {"QUIT", {"+OK"}}},
     0,
     "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n",
     {"Received: +OK ready\n", "The POP3 server has no mail for you.\n"},
     {"abnormal"}},
    {"no POP3 host", {"+OK\r\n"}, {}, -1, "",
     {"No POP3 host name or address present upon call to callpos( ).\n"}, {"Opening"}, ""},
    {"name does not resolve", {"+OK\r\n"}, {}, -8, "",
     {"Opening port:  110\non POP3 host:  pop.test . . .\nDNS lookup failed for POP3 host.\n"},
     {}, "pop.test", true},
    {"connect fails", {"+OK\r\n"}, {}, -16, "", {"Unable to connect to POP3 host.\n"}, {},
     "pop.test", false, true},
    // A port above 32767 is shown as itself in both forms.
    {"high port", {"+OK\r\n"}, {}, -16, "",
     {"Opening port:  60000\non POP3 host:  10.0.2.2 . . .\n"}, {}, "10.0.2.2", false, true,
     60000},
};

void PrintTo(const frame_case &c, std::ostream *os) { *os << c.name; }

class Frame : public Session, public ::testing::WithParamInterface<frame_case> {};

TEST_P(Frame, StatusCommandsAndConsole) {
  const frame_case &c = GetParam();
  server.greeting = c.greeting;
  for (const auto &r : c.replies) server.reply(r.first, r.second);
  server.resolve_fails = c.resolve_fails;
  server.connect_fails = c.connect_fails;
  strcpy(pop3host, c.host);
  pop3port = static_cast<dos_int>(c.port);
  int r = run();
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(server.log, c.commands);
  size_t at = 0;
  for (const std::string &s : c.shown) {
    size_t found = out.find(s, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << s << "\n--- console:\n"
                                        << out;
    if (found != std::string::npos) at = found + s.size();
  }
  for (const std::string &s : c.not_shown)
    EXPECT_EQ(out.find(s), std::string::npos) << "unexpected: " << s << "\n--- console:\n" << out;
  // No list file is touched before the mailbox is known to hold mail.
  EXPECT_TRUE(dir_entries(dir).empty());
  EXPECT_EQ(mrl_out_fd, -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Frame, ::testing::ValuesIn(frame_cases),
                         [](const auto &info) { return param_name(info.param.name); });

// A whole session with one new message: the phases run in order through the frame,
// and the result is QUIT's alone once the work is done. Delivered at once and one byte
// per read, the session sends the same commands and writes the same files.
TEST_F(Session, OneNewMessageRunsEveryPhase) {
  for (bool trickle : {false, true}) {
    TearDown();
    SetUp();
    server.trickle = trickle;
    server.greeting = {"+OK ready\r\n"};
    server.reply("USER", {"+OK\r\n"});
    server.reply("PASS", {"+OK\r\n"});
    server.reply("STAT", {"+OK 1 40\r\n"});
    server.reply("UIDL", {"+OK\r\n1 abc\r\n.\r\n"});
    server.reply("RETR", {"+OK 16 octets\r\nSubject: x\r\n\r\n..hi\r\n.\r\n"});
    server.reply("QUIT", {"+OK bye\r\n"});
    SCOPED_TRACE(trickle ? "trickle" : "at once");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(server.log, "USER u\r\nPASS secret\r\nSTAT\r\nUIDL\r\nRETR 1\r\nQUIT\r\n");
    EXPECT_EQ(session_open, 0);
    EXPECT_EQ(mrl_out_fd, -1);
    EXPECT_EQ(mail_fd, -1);
    std::vector<std::string> files = dir_entries(dir);
    ASSERT_EQ(files.size(), 2u) << out;
    std::string mail = files[0] == "ZOLMAR.MRL" ? files[1] : files[0];
    EXPECT_EQ(file_text(dir + "/" + mail), "Subject: x\r\n\r\n.hi\r\n");
    EXPECT_NE(out.find("Received: +OK bye\r\n\n"), std::string::npos);
    EXPECT_EQ(out.find("abnormal"), std::string::npos);
  }
}

// A phase that fails ends the session at once: QUIT follows, the list files are
// closed, and session_open makes the result 1 (2 with QUIT refused).
TEST_F(Session, FailedPhaseGoesToTheSessionEnd) {
  struct {
    const char *quit;
    int result;
  } cases[] = {{"+OK\r\n", 1}, {"-ERR\r\n", 2}};
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    server.greeting = {"+OK ready\r\n"};
    server.reply("USER", {"+OK\r\n"});
    server.reply("PASS", {"+OK\r\n"});
    server.reply("STAT", {"+OK 2 40\r\n"});
    server.reply("UIDL", {"+OK\r\n.\r\n"});   // an empty report
    server.reply("QUIT", {c.quit});
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(server.log, "USER u\r\nPASS secret\r\nSTAT\r\nUIDL\r\nQUIT\r\n");
    EXPECT_NE(out.find("The UIDL report is empty.  Sorry.\n\nSending:  QUIT\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(mrl_old_fd, -1);
    EXPECT_EQ(mrl_out_fd, -1);
  }
}

// The update file cannot be created (a directory holds its name): the session ends
// before UIDL is sent, the old list stays as it was, and QUIT still follows.
TEST_F(Session, UpdateFileThatCannotBeCreatedEndsBeforeUidl) {
  const std::string list = "034 010126 X00000.CNM   N1 alpha\r\n";
  {
    std::ofstream f(dir + "/ZOLMAR.MRL", std::ios::binary);
    f << list;
  }
  ASSERT_EQ(mkdir((dir + "/ZOLMAR.MRU").c_str(), 0755), 0);
  server.greeting = {"+OK ready\r\n"};
  server.reply("USER", {"+OK\r\n"});
  server.reply("PASS", {"+OK\r\n"});
  server.reply("STAT", {"+OK 1 40\r\n"});
  server.reply("QUIT", {"+OK bye\r\n"});
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(server.log, "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n");
  EXPECT_NE(out.find("Received: +OK 1 40\r\n\nUnable to open " + dir + "/ZOLMAR.MRU for output.\n\n"
                     "Sending:  QUIT\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(file_text(dir + "/ZOLMAR.MRL"), list);
  EXPECT_EQ(mrl_old_fd, -1);
  EXPECT_EQ(mrl_out_fd, -1);
  rmdir((dir + "/ZOLMAR.MRU").c_str());
}

}  // namespace
