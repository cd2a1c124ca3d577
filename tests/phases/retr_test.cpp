// retr_test.cpp: the retrieval phase against the scripted server: receipt, byte
// stuffing, wrapping, file names, progress, records, and every failure it reports.
#include <cstring>
#include <functional>
#include "mail/crc16.h"
#include "mail/mrl.h"
#include "mail/retr.h"
#include "mail/session.h"
#include "mail/uidl.h"
#include "mail/wrap.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"
#include "tests/phases/phase_fixture.h"

namespace {

// Builds the mail file name the phase should derive from a message id: X, the CRC-16 of the id as
// four upper-case hex digits, the suffix and .CNM. That is 10 characters plus the NUL, well inside
// the buffer. The suffix starts at '0' and moves on when a name is taken.
std::string name_for(const std::string &uid, char suffix = '0')
{
  char s[16];
  std::snprintf(s, sizeof s, "X%04X%c.CNM", crc16(uid.data(), static_cast<dos_size>(uid.size())), suffix);
  return s;
}

// Builds the list record expected for a report line. The leading number is the length of the whole
// record: the head takes 3+1+6+1+10+3+1 = 25 characters and CR LF two more, hence text plus 27.
// For "1 u1" that is 4 + 27 = 31, printed as 031.
std::string record_for(const std::string &text, const std::string &name)
{
  char head[32];
  std::snprintf(head, sizeof head, "%03d 122026 %s   N", static_cast<int>(text.size() + 27), name.c_str());
  return head + text + "\r\n";
}

// Drives the phase through its real predecessors: the report goes through uidl_receive, mrl_open
// prepares the list, and then retr_new_mail runs against the script. Tests that must change state
// bytes between those steps call them one by one instead of using fetch().
class RetrTest : public PhaseTest {
protected:
  struct outcome {
    int result;
    std::string console;
  };

  // Stores the report, opens a new list, lets script() feed the server, runs the phase.
  outcome fetch(const std::vector<std::string> &report, const std::function<void()> &script)
  {
    // The order matters. The report is read from the same scripted server as the messages, so the
    // message replies are added after the report has been consumed; otherwise both would stand in
    // one stream.
    EXPECT_EQ(store(report_of(report)), 0);
    console([] { EXPECT_EQ(mrl_open(), 0); });
    script();
    outcome o{};
    // The captured output covers retr_new_mail alone, since the output of the two earlier steps
    // was caught and dropped by their own console() calls.
    o.console = console([&] { o.result = retr_new_mail(); });
    return o;
  }

  // The list file as far as it was written (the phase closes it when it completes).
  std::string list()
  {
    // A phase that fails leaves the list open, so it is closed here before reading. Resetting the
    // descriptor keeps TearDown from closing it a second time.
    if (mrl_out_fd >= 0)
      dos_close(mrl_out_fd);
    mrl_out_fd = -1;
    return read_file("ZOLMAR.MRL");
  }

  // One message under uid "u1" fed as the given reads; the mail file's bytes.
  std::string one_message(const std::function<void()> &script, outcome *o = nullptr)
  {
    // The result is checked here with the console text as the failure message, so callers need to
    // compare just the file bytes.
    outcome r = fetch({"1 u1"}, script);
    EXPECT_EQ(r.result, 0) << r.console;
    if (o)
      *o = r;
    return read_file(name_for("u1"));
  }

  // Brings a test back to its starting point between loop rounds, without a new fixture. The list
  // is closed first, then the store freed and the server reset. The mail directory itself stays
  // and is emptied.
  void restart()
  {
    if (mrl_out_fd >= 0)
      dos_close(mrl_out_fd);
    mrl_out_fd = -1;
    fake::free_store();
    // The two widths are saved around fake::reset() and put back, so a loop can set them once and
    // restart many times.
    int tw = textwid, hw = htmlwid;
    fake::reset();
    textwid = static_cast<dos_int>(tw);
    htmlwid = static_cast<dos_int>(hw);
    // The old mail file has to go, because an existing name would push the next message with the
    // same id to suffix '1', and name_for("u1") would then read stale bytes.
    for (auto &f : files())
      std::filesystem::remove_all(path(f));
  }
};

TEST_F(RetrTest, ShortMessageIsWrittenUnstuffedWithItsRecord)
{
  outcome o;
  // The file should hold 12 + 2 + 5 = 19 bytes: the header line, the blank line and ".hi" with its
  // line end. The 16 in the status line differs from that, so the test also shows that the
  // announced size does not limit what is written.
  std::string file = one_message([] { fake::add("+OK 16 octets\r\nSubject: x\r\n\r\n..hi\r\n.\r\n"); }, &o);
  EXPECT_EQ(file, "Subject: x\r\n\r\n.hi\r\n");
  EXPECT_EQ(file.size(), 19u);
  const std::string name = name_for("u1");
  const std::string rec = record_for("1 u1", name);
  EXPECT_EQ(o.console, "\nSending:  RETR 1\r\nReceived: +OK 16 octets\r\nWriting mail file:  " + name +
                           " . . . \n" + rec + "\n1 mail (.CNM) file(s) received and written.\n");
  EXPECT_EQ(fake::sent, "RETR 1\r\n");
  EXPECT_EQ(mrl_out_fd, -1);   // the phase closed the output list
  EXPECT_EQ(list(), rec);
}

TEST_F(RetrTest, DotLines)
{
  // A leading dot is dropped when another dot follows it. A single dot before other text stays,
  // and a dot elsewhere in a line has no meaning.
  struct row {
    std::string sent, file;
  } rows[] = {
      {".x\r\n", ".x\r\n"},        // one dot and a letter: unchanged
      {"...\r\n", "..\r\n"},       // three dots: two
      {". \r\n", ". \r\n"},        // a dot and a blank does not end the message
      {"..\r\n", ".\r\n"},
      {"a.\r\n.a\r\n", "a.\r\n.a\r\n"},
  };
  for (auto &r : rows) {
    restart();
    // The text behind the closing dot arrives in the same read, so a writer that ran past the end
    // of the message would show it in the file.
    EXPECT_EQ(one_message([&] { fake::add("+OK\r\n" + r.sent + ".\r\nafter the end\r\n"); }), r.file) << r.sent;
  }
}

// A message with everything the receipt and the writer treat specially.
std::string rich_body()
{
  // The lines are chosen so that a read boundary can fall inside each special case: stuffed dots,
  // long lines with and without blanks, HTML tags, control bytes and a near-tag.
  std::string b;
  b += "From: someone\r\n";
  b += "\r\n";
  b += "..stuffed\r\n.plain dot\r\n...\r\n. \r\n";
  b += std::string(200, 'x') + "\r\n";   // no blank at all
  // Each round adds 5+1+37+6+30+1 = 80 characters, so this makes one line of 320 with blanks and
  // tabs to break at. It is long enough to be wrapped several times at width 77.
  for (int i = 0; i < 4; i++)
    b += "word" + std::to_string(i) + " " + std::string(37, 'w') + " tail\t" + std::string(30, 'v') + " ";
  b += "\r\n";
  b += "<HTML><body>" + std::string(90, 'h') + " " + std::string(90, 'h') + "</body>\r\n";
  b += "inside html " + std::string(150, 'i') + " end\r\n";
  b += "</html>" + std::string(100, 'c') + " " + std::string(100, 'c') + "\r\n";
  b += "after html " + std::string(120, 'a') + "\r\n";
  // The explicit length of 24 keeps the bytes after the NUL; without it the string would end at
  // "nul ".
  b += std::string("lone\rcr and a nul \0 byte", 24) + "\r\n";
  b += "tabs\tand\tmore\ttabs\r\n";
  b += "<htmlx> is no tag " + std::string(80, 't') + "\r\n";
  b += "last line\r\n";
  return b;
}

TEST_F(RetrTest, SplitAtEveryByteGivesTheSameFileAndList)
{
  const std::string reply = "+OK here it comes\r\n" + rich_body() + ".\r\n";
  struct widths {
    // Covers wrapping off, on for text or HTML alone, equal widths that make tags irrelevant, tiny
    // widths in both orders, and a negative width.
    int text, html;
  } settings[] = {{77, 0}, {0, 60}, {77, 77}, {0, 0}, {1, 0}, {2, 3}, {3, 2}, {-5, 40}};
  for (auto &w : settings) {
    SCOPED_TRACE("TEXTWID " + std::to_string(w.text) + " HTMLWID " + std::to_string(w.html));
    restart();
    textwid = static_cast<dos_int>(w.text);
    htmlwid = static_cast<dos_int>(w.html);
    // The reply delivered in one read sets the expected bytes. The loop therefore proves
    // independence from read boundaries, while the correctness of the wrapping itself is checked
    // by the RetrWrap table.
    const std::string want = one_message([&] { fake::add(reply); });
    const std::string want_list = list();
    ASSERT_FALSE(want.empty());
    // The cut runs from 1 to size - 1, so both parts hold at least one byte and the uncut case is
    // not repeated.
    for (size_t cut = 1; cut < reply.size(); cut++) {
      restart();
      ASSERT_EQ(one_message([&] { fake::add_split(reply, cut); }), want) << "cut at " << cut;
      ASSERT_EQ(list(), want_list);
    }
    restart();
    // Small pieces put many boundaries into one reply, so state must survive several refills in a
    // row, which a single cut cannot show.
    ASSERT_EQ(one_message([&] { fake::add_pieces(reply, 1); }), want) << "byte by byte";
    restart();
    ASSERT_EQ(one_message([&] { fake::add_pieces(reply, 7); }), want) << "seven at a time";
  }
}

TEST_F(RetrTest, NulBytesReachTheFileWhole)
{
  // The ten bytes are three lines, "a NUL b", "NUL" and "c NUL"; the last gets its CR LF from the
  // appended text. A NUL in the middle, alone and at the end of a line would each cut the output
  // short if C string functions handled it.
  const std::string body = std::string("a\0b\r\n\0\r\nc\0", 10) + "\r\n";
  EXPECT_EQ(one_message([&] { fake::add("+OK\r\n" + body + ".\r\n"); }), body);
}

// One row of the wrapping table: textwid applies to plain text, htmlwid between the HTML tags, and
// zero or less turns wrapping off. The expected lines include the breaks the writer inserts.
struct wrap_case {
  const char *name;
  int textwid, htmlwid;
  std::vector<std::string> lines;   // as sent, without CR LF
  std::vector<std::string> file;    // as written, without CR LF
};

// Test names and failure reports show the case by its name.
void PrintTo(const wrap_case &c, std::ostream *os)
{
  *os << c.name;
}

// Runs the table below through the whole phase, so receipt, line gathering and wrapping are tested
// together and not the wrapping function in isolation.
class RetrWrap : public RetrTest, public ::testing::WithParamInterface<wrap_case> {};

TEST_P(RetrWrap, FileLines)
{
  const wrap_case &c = GetParam();
  // The widths are set before the message is fetched, since the phase starts a message with the
  // configured text width.
  textwid = static_cast<dos_int>(c.textwid);
  htmlwid = static_cast<dos_int>(c.htmlwid);
  std::string reply = "+OK\r\n";
  for (auto &l : c.lines)
    reply += l + "\r\n";
  reply += ".\r\n";
  std::string want;
  for (auto &l : c.file)
    want += l + "\r\n";
  EXPECT_EQ(one_message([&] { fake::add(reply); }), want);
}

// Makes a line of 'k' with blanks at the given offsets. Offsets must lie in 0 to length - 1,
// because the indexing is unchecked.
std::string blanks_at(int length, std::vector<int> at)
{
  std::string s(length, 'k');
  for (int i : at)
    s[i] = ' ';
  return s;
}

const std::string s77(77, 'a');
// With width 77 both blanks are within reach; the later one wins, so the first output line has 70
// characters and the second starts with the blank at 70.
const std::string s100 = blanks_at(100, {30, 70});

// Forty groups of five give 200 characters. At width 77 the last blank in reach is at 74. The rest
// starts with that blank and can reach offset 151, where the last blank is at 149. The lines are
// therefore 74, 75 and 51 long.
std::string words200()
{
  std::string s;
  for (int i = 0; i < 40; i++)
    s += "abcd ";
  return s;
}
const std::string w200 = words200();   // blanks at 4, 9, ..., 199

// A break removes nothing: the blank or tab opens the next line. At width 77 a blank counts from
// offset 20 up to 77; without one the line is cut at the width. An opening tag switches to the
// HTML width for its own line, but a closing tag acts after the piece that holds it. With 77 and
// 60, "</html>" plus 130 characters gives a first piece of 7 + 53 = 60, then one of 77. A tag name
// followed by a letter or digit is plain text.
INSTANTIATE_TEST_SUITE_P(
    Table, RetrWrap,
    ::testing::Values(
        wrap_case{"exactly_the_width", 77, 0, {s77}, {s77}},
        wrap_case{"one_more_no_blank", 77, 0, {s77 + "b"}, {s77, "b"}},
        wrap_case{"breaks_at_the_last_blank_in_reach", 77, 0, {s100}, {s100.substr(0, 70), s100.substr(70)}},
        wrap_case{"blank_right_after_the_width", 77, 0, {blanks_at(90, {77})},
                  {std::string(77, 'k'), " " + std::string(12, 'k')}},
        wrap_case{"blank_too_early_is_not_used", 77, 0, {blanks_at(90, {19})},
                  {blanks_at(77, {19}), std::string(13, 'k')}},
        wrap_case{"blank_at_the_lowest_offset_is_used", 77, 0, {blanks_at(90, {20})},
                  {std::string(20, 'k'), blanks_at(70, {0})}},
        wrap_case{"line_of_200_without_blanks", 77, 0, {std::string(200, 'x')},
                  {std::string(77, 'x'), std::string(77, 'x'), std::string(46, 'x')}},
        wrap_case{"line_of_200_with_blanks", 77, 0, {w200}, {w200.substr(0, 74), w200.substr(74, 75), w200.substr(149)}},
        wrap_case{"continuation_broken_again", 10, 0, {"aaaaaaa bbbbbbbbbbbbbbbbbbbbbbbb"},
                  {"aaaaaaa", " bbbbbbbbb", "bbbbbbbbbb", "bbbbb"}},
        wrap_case{"tab_is_a_break", 10, 0, {"aaaaaa\tbbbbbbb"}, {"aaaaaa", "\tbbbbbbb"}},
        wrap_case{"negative_width_never_wraps", -1, 0, {std::string(300, 'n')}, {std::string(300, 'n')}},
        wrap_case{"width_one", 1, 0, {"abc", "", "d"}, {"a", "b", "c", "", "d"}},
        wrap_case{"html_unwrapped_with_htmlwid_0",
                  77,
                  0,
                  {s77 + "x", "<html>" + s77, s77 + "y", "</HTML>" + s77, s77 + "z"},
                  {s77, "x", "<html>" + s77, s77 + "y", "</HTML>" + s77, s77, "z"}},
        wrap_case{"html_at_60_with_textwid_0",
                  0,
                  60,
                  {std::string(100, 'p'), "<html>" + std::string(100, 'q'), std::string(100, 'r'),
                   "</html>" + std::string(130, 's'), std::string(100, 't')},
                  {std::string(100, 'p'), "<html>" + std::string(54, 'q'), std::string(46, 'q'),
                   std::string(60, 'r'), std::string(40, 'r'), "</html>" + std::string(53, 's'),
                   std::string(77, 's'), std::string(100, 't')}},
        wrap_case{"html_at_60_with_textwid_77",
                  77,
                  60,
                  {std::string(100, 'p'), "<html>" + std::string(100, 'q'), std::string(100, 'r'),
                   "</html>" + std::string(130, 's'), std::string(100, 't')},
                  {std::string(77, 'p'), std::string(23, 'p'), "<html>" + std::string(54, 'q'),
                   std::string(46, 'q'), std::string(60, 'r'), std::string(40, 'r'),
                   "</html>" + std::string(53, 's'), std::string(77, 's'), std::string(77, 't'),
                   std::string(23, 't')}},
        wrap_case{"next_message_starts_with_textwid", 77, 0, {"<html>"}, {"<html>"}},
        wrap_case{"tag_any_case_at_line_end", 77, 0, {"x <HtMl", std::string(90, 'm'), "</hTmL", std::string(78, 'e')},
                  {"x <HtMl", std::string(90, 'm'), "</hTmL", std::string(77, 'e'), "e"}},
        wrap_case{"tag_followed_by_high_byte_or_blank", 10, 0, {"<html\xe9", std::string(12, 'z'), "</html x"},
                  {"<html\xe9", std::string(12, 'z'), "</html x"}},
        wrap_case{"tag_followed_by_letter_or_digit_is_none", 10, 0, {"<htmlx", "<html5", std::string(12, 'z')},
                  {"<htmlx", "<html5", std::string(10, 'z'), "zz"}},
        wrap_case{"open_and_close_in_one_line", 10, 20,
                  {"<html></html>" + std::string(20, 'o'), std::string(12, 'f')},
                  {"<html></html>" + std::string(7, 'o'), std::string(10, 'o'), "ooo", std::string(10, 'f'), "ff"}},
        wrap_case{"equal_widths_ignore_tags", 10, 10, {"<html>" + std::string(10, 'g')},
                  {"<html>gggg", "gggggg"}}),
    [](const ::testing::TestParamInfo<wrap_case> &i) { return std::string(i.param.name); });

TEST_F(RetrTest, WidthStateDoesNotCarryIntoTheNextMessage)
{
  textwid = 10;
  htmlwid = 0;
  // The first message opens HTML and does not close it, so its 20 characters stay on one line with
  // htmlwid 0. If that state leaked, the second message would be left unwrapped too, instead of
  // being split into 10 and 10.
  outcome o = fetch({"1 a", "2 b"}, [] {
    fake::add("+OK\r\n<html>\r\n" + std::string(20, 'h') + "\r\n.\r\n");
    fake::add("+OK\r\n" + std::string(20, 'h') + "\r\n.\r\n");
  });
  ASSERT_EQ(o.result, 0) << o.console;
  EXPECT_EQ(read_file(name_for("a")), "<html>\r\n" + std::string(20, 'h') + "\r\n");
  EXPECT_EQ(read_file(name_for("b")), std::string(10, 'h') + "\r\n" + std::string(10, 'h') + "\r\n");
}

TEST_F(RetrTest, EmptyBodyLeavesAnEmptyFileWithItsRecord)
{
  outcome o;
  EXPECT_EQ(one_message([] { fake::add("+OK\r\n.\r\n"); }, &o), "");
  EXPECT_TRUE(exists(name_for("u1")));
  // The final "0" in the searched text is the first digit of the record's length field, 031, which
  // proves that the record is printed right after the notice about the empty file.
  EXPECT_NE(o.console.find(" . . . \n(This mail file is empty.  Sorry.)\n\n0"), std::string::npos) << o.console;
  EXPECT_EQ(list(), record_for("1 u1", name_for("u1")));
}

TEST_F(RetrTest, ProgressNumbersForABigMessage)
{
  // Wrapping is off so that the file can be compared with the body byte for byte; at 77 the lines
  // of 98 characters would be split.
  textwid = 0;
  std::string body;
  // Lines of 100 bytes with their CR LF, so the loop ends at exactly 100000 bytes, enough for
  // three progress numbers.
  while (body.size() < 100000)
    body += std::string(98, 'b') + "\r\n";
  outcome o;
  EXPECT_EQ(one_message([&] { fake::add("+OK\r\n" + body + ".\r\n"); }, &o), body);
  EXPECT_NE(o.console.find(" . . .  1 2 3\n"), std::string::npos) << o.console.substr(0, 200);

  // restart() keeps TEXTWID at 0, which matters here because this body is one line of 28667
  // characters.
  restart();
  body = std::string(28667, 's') + "\r\n";   // 28669 bytes: no number
  EXPECT_EQ(one_message([&] { fake::add("+OK\r\n" + body + ".\r\n"); }, &o), body);
  EXPECT_NE(o.console.find(" . . . \n"), std::string::npos);
}

TEST_F(RetrTest, SameCrcGetsTheNextSuffix)
{
  // Two ids with the same CRC, found by search.
  std::string first, second;
  // Indexed by CRC value, holding the number of the last id that produced it, or -1. There are
  // 65536 possible values, so a repeat must turn up by the 65537th id and the search cannot run on
  // without end.
  std::vector<int> seen(65536, -1);
  for (int i = 0; second.empty(); i++) {
    std::string id = "id" + std::to_string(i);
    uint16_t c = crc16(id.data(), static_cast<dos_size>(id.size()));
    // The lookup comes before the store below, so an id is compared with earlier ids and not with
    // itself.
    if (seen[c] >= 0) {
      first = "id" + std::to_string(seen[c]);
      second = id;
    }
    seen[c] = i;
  }
  // The ids differ but lead to the same base name. The second message has to find suffix '0' taken
  // by the first and move on to '1', without overwriting it.
  outcome o = fetch({"1 " + first, "2 " + second}, [] {
    fake::add("+OK\r\none\r\n.\r\n");
    fake::add("+OK\r\ntwo\r\n.\r\n");
  });
  ASSERT_EQ(o.result, 0) << o.console;
  EXPECT_EQ(read_file(name_for(first, '0')), "one\r\n");
  EXPECT_EQ(read_file(name_for(second, '1')), "two\r\n");
  EXPECT_EQ(list(), record_for("1 " + first, name_for(first, '0')) + record_for("2 " + second, name_for(second, '1')));
  EXPECT_NE(o.console.find("2 mail (.CNM) file(s) received and written.\n"), std::string::npos);
}

TEST_F(RetrTest, NoFreeNameEndsThePhase)
{
  // Occupies all sixteen suffixes, 0 to 9 and A to F, so the search for a free name runs out. The
  // message then names the last one tried, the F file.
  for (char c : std::string("0123456789ABCDEF"))
    write_file(name_for("u1", c), "");
  // No reply is scripted because none should be needed: the file is opened before RETR is sent, so
  // a message that has nowhere to go is not requested.
  outcome o = fetch({"1 u1"}, [] {});
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.console, "\nUnable to open mail file:  " + name_for("u1", 'F') + " .  Sorry.\n");
  EXPECT_EQ(fake::sent, "");
  EXPECT_EQ(list(), "");
}

TEST_F(RetrTest, OnlyKnownMessagesSendsNoRetr)
{
  write_file("ZOLMAR.MRL", "");
  ASSERT_EQ(store(report_of({"1 a", "2 b"})), 0);
  console([] { EXPECT_EQ(mrl_open(), 0); });
  // The first byte of a stored line is its state. LF marks a message still to be fetched;
  // replacing it with 'N' or 'D' makes the phase pass over the line.
  char *first = uidl_first_line();
  *first = 'N';
  *uidl_next_line(uidl_line_cr(first)) = 'D';
  std::string out = console([] { EXPECT_EQ(retr_new_mail(), 0); });
  EXPECT_EQ(out, "\n0 mail (.CNM) file(s) received and written.\n");
  // Nothing was sent, so a list without new messages completes successfully without talking to the
  // server.
  EXPECT_EQ(fake::sent, "");
}

struct receipt_failure {
  const char *name;
  std::vector<std::string> reads;   // "<END>": a read that gives nothing
  std::string console;              // after "Sending:  RETR 1\r\n"
};

// Test names and failure reports show the case by its name.
void PrintTo(const receipt_failure &c, std::ostream *os)
{
  *os << c.name;
}

class RetrFailure : public RetrTest, public ::testing::WithParamInterface<receipt_failure> {};

// The phase separates two failures: a reply that is not positive, or no reply, gives the second
// text, while data that stops after a positive status gives the first.
const std::string retr_eof = "Unexpected end-of-file while receiving the mail file.  Sorry.\n";
const std::string not_expected = "Don't have the mail file expected.  Sorry.\n";

TEST_P(RetrFailure, MessageFileAndNoRecord)
{
  const receipt_failure &c = GetParam();
  outcome o = fetch({"1 u1", "2 u2"}, [&] {
    for (auto &r : c.reads) {
      if (r == "<END>")
        fake::add_end();
      else
        fake::add(r);
    }
  });
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.console, "\nSending:  RETR 1\r\n" + c.console);
  // No file of a message that did not complete: no partial one under a mail-file
  // name, no temporary one left.
  EXPECT_EQ(mail_fd, -1);
  EXPECT_EQ(list(), "");
  EXPECT_EQ(files(), std::vector<std::string>{"ZOLMAR.MRL"});
}

// This text appears once a complete body line has arrived. Rows that fail earlier lack it, even
// though the empty file already exists by then.
const std::string writing = "Writing mail file:  " + name_for("u1") + " . . . ";

INSTANTIATE_TEST_SUITE_P(
    Table, RetrFailure,
    ::testing::Values(
        receipt_failure{"negative", {"-ERR gone\r\n", "<END>"}, "Received: -ERR gone\r\n" + not_expected},
        receipt_failure{"negative_with_more", {"-ERR gone\r\nx\r\n"}, "Received: -ERR gone\r\n" + not_expected},
        receipt_failure{"nothing", {}, "Received: \n" + not_expected},
        receipt_failure{"text_without_line_end", {"+OK so"}, "Received: +OK so\n" + retr_eof},
        receipt_failure{"negative_without_line_end", {"-ERR"}, "Received: -ERR\n" + not_expected},
        receipt_failure{"status_only", {"+OK\r\n", "<END>"}, "Received: +OK\r\n" + retr_eof},
        receipt_failure{"status_and_part_of_a_line", {"+OK\r\nhalf"}, "Received: +OK\r\n" + retr_eof},
        receipt_failure{"drop_in_the_middle",
                        {"+OK\r\nline one\r\nline two\r\nline th", "<END>"},
                        "Received: +OK\r\n" + writing + "\n" + retr_eof},
        receipt_failure{"drop_inside_the_dot_line",
                        {"+OK\r\nline one\r\n.\r"},
                        "Received: +OK\r\n" + writing + "\n" + retr_eof},
        receipt_failure{"line_longer_than_the_buffer",
                        {"+OK\r\nfirst\r\n" + std::string(40000, 'L') + "\r\n.\r\n"},
                        "Received: +OK\r\n" + writing + "\n" + retr_eof},
        receipt_failure{"first_line_longer_than_the_buffer",
                        {"+OK\r\n" + std::string(40000, 'L') + "\r\n.\r\n"},
                        "Received: +OK\r\n" + retr_eof}),
    [](const ::testing::TestParamInfo<receipt_failure> &i) { return std::string(i.param.name); });

TEST_F(RetrTest, FailureInTheSecondOfThreeKeepsTheFirst)
{
  outcome o = fetch({"1 a", "2 b", "3 c"}, [] {
    fake::add("+OK\r\nfirst\r\n.\r\n");
    fake::add("+OK\r\nsecond, cut");
    fake::add_end();
    fake::add("+OK\r\nthird\r\n.\r\n");
  });
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(fake::sent, "RETR 1\r\nRETR 2\r\n");
  EXPECT_EQ(read_file(name_for("a")), "first\r\n");
  EXPECT_FALSE(exists(name_for("b")));
  EXPECT_FALSE(exists(name_for("c")));
  EXPECT_FALSE(exists("ZOLMAR.TMP"));
  EXPECT_EQ(list(), record_for("1 a", name_for("a")));
}

TEST_F(RetrTest, TwoMessagesInReportOrderSkippingKnownOnes)
{
  // The steps of fetch() are spelled out because the second line has to be marked as known after
  // the report is stored and before the phase runs.
  ASSERT_EQ(store(report_of({"1 a", "2 known", "3 c"})), 0);
  console([] { EXPECT_EQ(mrl_open(), 0); });
  *uidl_next_line(uidl_line_cr(uidl_first_line())) = 'N';
  fake::add("+OK\r\nA\r\n.\r\n");
  fake::add("+OK\r\nC\r\n.\r\n");
  std::string out = console([] { EXPECT_EQ(retr_new_mail(), 0); });
  // The command uses the number from the report line, so the third message is requested as 3
  // although it is the second one fetched.
  EXPECT_EQ(fake::sent, "RETR 1\r\nRETR 3\r\n");
  EXPECT_EQ(list(), record_for("1 a", name_for("a")) + record_for("3 c", name_for("c")));
  EXPECT_NE(out.find("2 mail (.CNM) file(s) received and written.\n"), std::string::npos);
}

TEST_F(RetrTest, FailedMailFileWrite)
{
  // A handle that cannot be written stands in for a full disk.
  write_file("RO", "");
  // The handle is opened for reading, so a write to it fails without any need to fill a disk.
  int ro = dos_open_read(path("RO").c_str(), DOS_BINARY);
  ASSERT_GE(ro, 0);
  std::memcpy(work_buf, "abc\r\ndef\r\n", 10);
  wrap_state st{77, 0};
  char *r = work_buf;
  // The arguments are the start of the data, its first CR LF at offset 3 and the end of the
  // complete lines at 10. r starts out non-null, so the null seen below must come from the call.
  std::string out = console([&] { r = write_mail_lines(ro, work_buf, work_buf + 3, work_buf + 10, &st); });
  dos_close(ro);
  EXPECT_EQ(r, nullptr);
  // j = 10 shows that both lines were gathered into a single write. After the failure the written
  // count stays at zero.
  EXPECT_EQ(out, "\nA mail file write failed.  j = 10, wrret = -1.\n");
  EXPECT_EQ(st.written, 0u);
}

TEST_F(RetrTest, GatheredLinesStopWhereTheyNeedHandling)
{
  // What one call of the writer takes: up to a dot line, a tag (HTML detection on), a
  // line too long, or the end of the complete lines.
  struct row {
    // A row's count is the sum of the lines that may be joined. In the fourth, "a" takes 3 bytes
    // and "12345" takes 7, giving 10; "123456" is over the width of 5 and is left for the next
    // call. In the second, 3 + 6 + 3 = 12, since equal widths make the tag harmless.
    int textwid, htmlwid;
    std::string text;
    size_t taken;   // bytes from the start consumed by one call
  } rows[] = {
      {77, 0, "a\r\nb\r\n.c\r\n", 6},
      {77, 77, "a\r\nb <x\r\nc\r\n", 12},     // equal widths: "<" is text
      {77, 60, "a\r\nb <x\r\nc\r\n", 3},      // detection on: a tag may change the width
      {5, 0, "a\r\n12345\r\n123456\r\n", 10}, // exactly the width joins, longer does not
      {0, 0, "a\r\nb\r\nunfinished", 6},
      {77, 0, "a\r\nb\rc\r\n", 8},            // a lone CR is text
  };
  write_file("OUT", "");
  for (auto &r : rows) {
    textwid = static_cast<dos_int>(r.textwid);
    htmlwid = static_cast<dos_int>(r.htmlwid);
    // Creating the file again empties it, so the comparison below sees the output of this row
    // alone.
    int h = dos_creat(path("OUT").c_str(), DOS_BINARY);
    ASSERT_GE(h, 0);
    // The text starts 100 bytes into the buffer, so a writer that assumed its data began at
    // work_buf would fail.
    std::memcpy(work_buf + 100, r.text.data(), r.text.size());
    char *start = work_buf + 100;
    wrap_state st{textwid, 0};
    // The caller passes the first line end, so the text must hold at least one complete line; each
    // row does.
    char *next = write_mail_lines(h, start, find_crlf(start, start + r.text.size()), start + r.text.size(), &st);
    dos_close(h);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(static_cast<size_t>(next - start), r.taken) << r.text;
    EXPECT_EQ(read_file("OUT"), r.text.substr(0, r.taken));
    EXPECT_EQ(st.written, r.taken);
  }
}

}  // namespace
