// config_test.cpp: the configuration reader and its keys, as tables of configuration
// text and the settings it must leave behind.
//
// Each case writes its files into a fresh temporary directory, runs the reader there
// and compares a snapshot of every setting, the console output and what reached the
// kit with the default snapshot plus the case's expected changes, so a case also fails
// when a line changes a setting it must not touch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/tcpip.h"
#include "platform/dos/dosfile.h"
#include "support/config/config.h"
#include "tests/config/kit_double.h"
#include "tests/common/capture.h"
#include "tests/common/param_name.h"

// Every name the reader asks the file layer to open: the test binary is linked with
// the reader's dos_open_read calls routed through here (see CMakeLists.txt).
std::vector<std::string> open_tries;
// The linker's --wrap option sends calls of a wrapped symbol to __wrap_ plus its name and offers
// the real function as __real_ plus its name. The name here is the mangled form of
// dos_open_read(const char *, int), where 13 is the length of "dos_open_read". A change of that
// signature changes the mangled name, so both declarations and the link option must follow it.
// extern "C" keeps these spellings from being mangled a second time.
extern "C" int __real__Z13dos_open_readPKci(const char *path, int mode);
// The name is noted before the real open runs, so a try that fails is recorded as well as one that
// succeeds. The Tries cases depend on that to see the whole search order.
extern "C" int __wrap__Z13dos_open_readPKci(const char *path, int mode) {
  open_tries.push_back(path);
  return __real__Z13dos_open_readPKci(path, mode);
}

namespace {

// Filled by record_hook, emptied by reset_all and copied into Settings::hooks by snapshot, so a
// name sent to the hook by mistake makes a comparison fail.
std::vector<std::string> hook_calls;
// Stands in cfg_user_hook during the tests. It joins name and value with '=', so the line A=B=C
// shows up as "A=BC".
int record_hook(const char *name, const char *value) {
  hook_calls.push_back(std::string(name) + "=" + value);
  return 0;
}

// Every setting the reader may write, plus what it said and asked of the kit.
struct Settings {
  std::string pop3host;
  int pop3port;
  std::string b64usrid, b64passw, maildir;
  int maildir_refused;
  // pop3sec is not a plain 0 or 1. The cases expect the first character of the value, masked with
  // 0xDF and XORed with 'N': "no" and "No" give 0, "off" gives 1, "yes" gives 23 and "0" gives 94.
  // The mask makes small and capital n equal.
  int pop3sec, rettime, htmlwid, textwid;
  uint32_t my_ip;
  // The cases expect 1 for BOOTP, 3 for DHCP and 7 for DHCP with a client id. Setting a mode
  // leaves my_ip as it was, so the two fields are compared separately.
  int boot_mode;
  uint32_t netmask;
  std::vector<uint32_t> nameservers, cookies;
  // Tells a null tcpip_domain from one that points to an empty text; the domain field would be
  // empty in both cases.
  bool has_domain;
  std::string domain, hostname;
  int sockdelay, mss;
  uint32_t bootp_server;
  int bootpto, domainto, inactive, multihomes, datatimeout;
  // resolved lists the names handed to the lookup, in order, with repeats and failed ones kept.
  // The cases use it to show that a lookup took place, or that none did, as with MY_IP=dhcp.
  std::vector<std::string> gateways, resolved, hooks;
  std::string output;
  int result;

  // The defaulted comparison takes in a newly added field by itself. Such a field must also be
  // filled in snapshot, since a plain number left unset there has no defined value, and it should
  // be printed in PrintTo so that a failure shows it.
  bool operator==(const Settings &) const = default;
};

// The brackets keep the borders between entries visible, so an empty entry prints as [] and a
// gateway text with commas in it still reads as one entry.
std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (auto &x : v) s += "[" + x + "]";
  return s;
}
std::string join(const std::vector<uint32_t> &v) {
  std::string s;
  for (auto x : v) s += "[" + std::to_string(x) + "]";
  return s;
}

void PrintTo(const Settings &s, std::ostream *os) {
  *os << "\n pop3host=" << s.pop3host << " pop3port=" << s.pop3port << " b64usrid=" << s.b64usrid
      << " b64passw=" << s.b64passw << " maildir=" << s.maildir
      << " refused=" << s.maildir_refused << " pop3sec=" << s.pop3sec
      << " rettime=" << s.rettime << " htmlwid=" << s.htmlwid << " textwid=" << s.textwid
      << "\n my_ip=" << std::hex << s.my_ip << " boot_mode=" << std::dec << s.boot_mode
      << " netmask=" << std::hex << s.netmask << std::dec << " ns=" << join(s.nameservers)
      << " cookies=" << join(s.cookies) << " domain=" << (s.has_domain ? s.domain : "<none>")
      << " hostname=" << s.hostname << "\n sockdelay=" << s.sockdelay << " mss=" << s.mss
      << " bootp=" << std::hex << s.bootp_server << std::dec << " bootpto=" << s.bootpto
      << " domainto=" << s.domainto << " inactive=" << s.inactive
      << " multihomes=" << s.multihomes << " datatimeout=" << s.datatimeout
      << "\n gateways=" << join(s.gateways) << " resolved=" << join(s.resolved)
      << " hooks=" << join(s.hooks) << "\n output=\"" << s.output << "\" result=" << s.result;
}

Settings snapshot(const std::string &output, int result) {
  Settings s;
  s.pop3host = pop3host;
  s.pop3port = pop3port;
  s.b64usrid = b64usrid;
  s.b64passw = b64passw;
  s.maildir = maildir;
  s.maildir_refused = maildir_refused;
  s.pop3sec = pop3sec;
  s.rettime = rettime;
  s.htmlwid = htmlwid;
  s.textwid = textwid;
  s.my_ip = my_ip;
  s.boot_mode = boot_mode;
  s.netmask = netmask;
  s.nameservers.assign(nameservers, nameservers + nameserver_count);
  s.cookies.assign(cookies, cookies + cookie_count);
  s.has_domain = tcpip_domain != nullptr;
  if (tcpip_domain) {
    EXPECT_EQ(tcpip_domain, tcpip_domain_buf);
    s.domain = tcpip_domain;
  }
  s.hostname = tcpip_hostname;
  s.sockdelay = sockdelay;
  s.mss = mss;
  s.bootp_server = bootp_server;
  s.bootpto = bootpto;
  s.domainto = domainto;
  s.inactive = inactive;
  s.multihomes = multihomes;
  s.datatimeout = datatimeout;
  s.gateways = double_gateways;
  s.resolved = double_resolved;
  s.hooks = hook_calls;
  s.output = output;
  s.result = result;
  return s;
}

void reset_all() {
  double_reset_kit();
  pop3host[0] = 0;
  pop3port = 110;
  b64usrid[0] = 0;
  b64passw[0] = 0;
  strcpy(maildir, ".\\");
  maildir_refused = 0;
  pop3sec = 0;
  rettime = 90;
  htmlwid = 0;
  textwid = 77;
  static const uint8_t hw[6] = {0x00, 0x0C, 0x29, 0x3A, 0x4B, 0x5C};
  memcpy(tcpip_hwaddr, hw, 6);
  config_name = "ZOLMAR.CFG";
  cfg_program_path = nullptr;
  hook_calls.clear();
  cfg_user_hook = record_hook;
}


struct File {
  std::string name;      // relative to the case's directory; sub directories made as needed
  std::string content;
};

// The directory a case runs in: made fresh, entered, and removed afterwards.
class CfgDir : public ::testing::Test {
 protected:
  std::string dir;
  std::string old_cwd;
  // mkdtemp writes the final name over the X characters, so the template must be a writable array.
  // The old directory is read before chdir, as TearDown needs it to get back. A failed ASSERT here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    char tmpl[] = "/tmp/cfgtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd = buf;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    reset_all();
  }
  // Leaves the case directory before removing it. If the way back fails, the ASSERT returns before
  // the removal command is built.
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Empties the directory and puts every setting back, for a second run in one test.
  void fresh() {
    // The star stands outside the quotes so that the shell expands it, while the directory name
    // stays quoted. The directory itself remains, because the test process is standing in it.
    // Names that begin with a dot are not matched by the star. With nothing to match, rm -f still
    // reports success, so calling this on an empty directory is fine.
    std::string cmd = "rm -rf '" + dir + "'/*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    reset_all();
  }
  void write(const File &f) {
    // Makes the parent directories from the left: "x/BIN/ZOLMAR.CFG" first gives "x", then
    // "x/BIN". The result of mkdir is not looked at, since two files of one case may share a
    // directory; a directory that is really absent shows up when fopen fails.
    for (size_t i = f.name.find('/'); i != std::string::npos; i = f.name.find('/', i + 1))
      mkdir(f.name.substr(0, i).c_str(), 0755);
    FILE *fp = fopen(f.name.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << f.name;
    // Written by size and in binary mode, so NUL bytes and line ends reach the reader exactly as
    // the case spells them.
    fwrite(f.content.data(), 1, f.content.size(), fp);
    fclose(fp);
  }
  // Runs the reader over files; prog is the program path with "@" standing for the
  // case directory; path is load_config's argument.
  Settings run(const std::vector<File> &files, const char *prog = "ZOLMAR.EXE",
               const char *path = nullptr) {
    // Files are added to what the directory already holds, and the settings are not reset, so a
    // second run in one test needs fresh() first. Changes a test makes to globals before this call
    // stay in force, apart from cfg_program_path.
    for (auto &f : files) write(f);
    std::string p = prog ? prog : "";
    // With the directory /tmp/cfgtest.abc, "C:@\BIN\ZOLMAR.EXE" becomes
    // "C:/tmp/cfgtest.abc\BIN\ZOLMAR.EXE". Just the first '@' is replaced.
    if (size_t at = p.find('@'); at != std::string::npos) p.replace(at, 1, dir);
    // The global points into the local string p, so it is valid only until this function returns;
    // that is why it is set back to null below.
    cfg_program_path = prog ? p.c_str() : nullptr;
    int result = 0;
    std::string out = capture_stdout([&] { result = load_config(path); });
    cfg_program_path = nullptr;
    return snapshot(out, result);
  }
  // Takes the globals as they stand at the moment of the call. A test that expects changes
  // therefore calls it before run() and after its own preparations, then edits the copy.
  Settings defaults(const std::string &output = "", int result = 0) {
    return snapshot(output, result);
  }
};

struct LineCase {
  const char *what;
  // A std::string and not a char pointer, because one case carries NUL bytes. That case gives its
  // length, 13, explicitly, and splits its literal after \0 so that the following 5 is not read as
  // part of an octal escape.
  std::string text;                        // the whole of ZOLMAR.CFG
  std::function<void(Settings &)> expect;  // changes from the defaults
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// One byte of the value buffer is kept for the ending NUL, so a value of 120 characters is
// expected back with this many.
constexpr int value_max = cfg_value_size - 1;   // 91, ZOLMARR 79

const std::vector<LineCase> line_cases = {
    {"name and value", "MY_IP = 10.0.0.5\n",
     [](Settings &s) { s.my_ip = 0x0A000005; s.resolved = {"10.0.0.5"}; }},
    {"IP is MY_IP, lower case, no blanks", "ip=10.0.0.5\n",
     [](Settings &s) { s.my_ip = 0x0A000005; s.resolved = {"10.0.0.5"}; }},
    {"CR LF ends lines like LF", "POP3HOST = mail.example.org\r\nMAILDIR = C:\\MAIL\\\r\n",
     [](Settings &s) { s.pop3host = "mail.example.org"; s.maildir = "C:\\MAIL\\"; }},
    {"lone CR ends a line too", "TEXTWID=60\rRETTIME=5\r",
     [](Settings &s) { s.textwid = 60; s.rettime = 5; }},
    {"last line without line end is not applied", "RETTIME=5\nTEXTWID=60",
     [](Settings &s) { s.rettime = 5; }},
    {"blank inside the name", "MAIL DIR = C:\\M\\\n", [](Settings &s) { s.maildir = "C:\\M\\"; }},
    {"blanks and TABs vanish inside the value", "TEXT\tWID\t=\t6 0\n",
     [](Settings &s) { s.textwid = 60; }},
    {"name upper-cased, value keeps case", "maildir = c:\\Mail\\\n",
     [](Settings &s) { s.maildir = "c:\\Mail\\"; }},
    {"unquoted PRINT runs words together", "PRINT = hello   world\n",
     [](Settings &s) { s.output = "helloworld\n"; }},
    {"quoted PRINT keeps blanks", "PRINT = \"hello   world\"\n",
     [](Settings &s) { s.output = "hello   world\n"; }},
    {"quotes keep '=', ';' and '#'", "PRINT = \"a=b;c#d\"\n",
     [](Settings &s) { s.output = "a=b;c#d\n"; }},
    {"quote flag ends at the line end", "PRINT = \"a b\nPRINT = c d\n",
     [](Settings &s) { s.output = "a b\ncd\n"; }},
    {"A=B=C gives name A, value BC", "A=B=C\n", [](Settings &s) { s.hooks = {"A=BC"}; }},
    {"empty value does nothing", "HOSTNAME = ;nothing\n", [](Settings &) {}},
    {"empty name does nothing", "= value\n", [](Settings &) {}},
    {"line without '=' does nothing", "TEXTWID\n", [](Settings &) {}},
    {"';' starts a comment inside a value", "POP3HOST = mail;comment\n",
     [](Settings &s) { s.pop3host = "mail"; }},
    {"'#' starts a comment inside a value", "POP3HOST = ma#il\n",
     [](Settings &s) { s.pop3host = "ma"; }},
    {"whole-line comments", "# TEXTWID = 1\n; TEXTWID = 2\n  #TEXTWID=3\n", [](Settings &) {}},
    {"a quote inside a comment stores nothing", "PRINT = x # \"a b\nPRINT = y z\n",
     [](Settings &s) { s.output = "x\nyz\n"; }},
    {"'=' inside a comment", "PRINT = x ; y = z\n", [](Settings &s) { s.output = "x\n"; }},
    {"backslash is an ordinary character", "MAILDIR = \\\\srv\\\"mail\"\\\n",
     [](Settings &s) { s.maildir = "\\\\srv\\mail\\"; }},
    {"a NUL byte stores nothing", std::string("TEXT\0WID=5\0" "5\n", 13),
     [](Settings &s) { s.textwid = 55; }},
    {"last line wins", "TEXTWID=10\nTEXTWID=20\n", [](Settings &s) { s.textwid = 20; }},
    {"unknown name goes to the hook only", "POP3HOTS = x\n",
     [](Settings &s) { s.hooks = {"POP3HOTS=x"}; }},
    {"name must match whole", "MAILDIRX = x\nMAIL=y\n",
     [](Settings &s) { s.hooks = {"MAILDIRX=x", "MAIL=y"}; }},
    {"over-long name is cut and matches nothing",
     repeat('N', 100) + "=v\n", [](Settings &s) { s.hooks = {repeat('N', 79) + "=v"}; }},
    {"over-long value is cut at the buffer",
     "PRINT=" + repeat('v', 120) + ";x\n",
     [](Settings &s) { s.output = repeat('v', value_max) + "\n"; }},
    {"over-long value does not spill into the next line",
     "PRINT=" + repeat('v', 120) + "\nTEXTWID=9\n",
     [](Settings &s) { s.output = repeat('v', value_max) + "\n"; s.textwid = 9; }},

    // POP3 host and port.
    {"POP3HOST with :995", "POP3HOST = mail.example.org:995\n",
     [](Settings &s) { s.pop3host = "mail.example.org"; s.pop3port = 995; }},
    {"POP3HOST with :65534", "POP3HOST = h:65534\n",
     [](Settings &s) { s.pop3host = "h"; s.pop3port = static_cast<dos_int>(65534); }},
    {"POP3HOST with :1", "POP3HOST = h:1\n", [](Settings &s) { s.pop3host = "h"; s.pop3port = 1; }},
    {"POP3HOST with :65535 stays whole", "POP3HOST = mail.example.org:65535\n",
     [](Settings &s) { s.pop3host = "mail.example.org:65535"; }},
    {"POP3HOST with :0 stays whole", "POP3HOST = mail.example.org:0\n",
     [](Settings &s) { s.pop3host = "mail.example.org:0"; }},
    {"POP3HOST with :-5 stays whole", "POP3HOST = h:-5\n", [](Settings &s) { s.pop3host = "h:-5"; }},
    {"POP3HOST with : alone stays whole", "POP3HOST = h:\n", [](Settings &s) { s.pop3host = "h:"; }},
    {"POP3HOST port that wraps 32 bits stays whole", "POP3HOST = h:4294967406\n",
     [](Settings &s) { s.pop3host = "h:4294967406"; }},
    {"POP3HOST uses the last colon", "POP3HOST = a:b:110x\n",
     [](Settings &s) { s.pop3host = "a:b"; s.pop3port = 110; }},
    {"60-character POP3HOST keeps 49", "POP3HOST=" + repeat('h', 60) + "\n",
     [](Settings &s) { s.pop3host = repeat('h', 49); }},
    {"port split works on the cut text", "POP3HOST=" + repeat('h', 45) + ":995xx\n",
     [](Settings &s) { s.pop3host = repeat('h', 45); s.pop3port = 995; }},
    {"port beyond the 49 kept characters is lost", "POP3HOST=" + repeat('h', 48) + ":995\n",
     [](Settings &s) { s.pop3host = repeat('h', 48) + ":"; }},
    {"60-character HOSTNAME keeps 49", "HOSTNAME=" + repeat('n', 60) + "\n",
     [](Settings &s) { s.hostname = repeat('n', 49); }},
    // MAILDIR is never cut: the files would be named in another place. The value is
    // refused and the directory stays as it was; the last MAILDIR line decides.
    {"67-character MAILDIR is kept whole", "MAILDIR=" + repeat('d', 67) + "\n",
     [](Settings &s) { s.maildir = repeat('d', 67); }},
    {"68-character MAILDIR is refused", "MAILDIR=" + repeat('d', 68) + "\n",
     [](Settings &s) { s.maildir_refused = 1; }},
    {"70-character MAILDIR is refused", "MAILDIR=" + repeat('d', 70) + "\n",
     [](Settings &s) { s.maildir_refused = 1; }},
    {"MAILDIR cut by the reader is still refused", "MAILDIR=" + repeat('d', 120) + "\n",
     [](Settings &s) { s.maildir_refused = 1; }},
    {"refused MAILDIR keeps the one before", "MAILDIR=C:\\MAIL\\\nMAILDIR=" + repeat('d', 68) + "\n",
     [](Settings &s) { s.maildir = "C:\\MAIL\\"; s.maildir_refused = 1; }},
    {"a later MAILDIR that fits lifts the refusal",
     "MAILDIR=" + repeat('d', 68) + "\nMAILDIR=C:\\MAIL\\\n",
     [](Settings &s) { s.maildir = "C:\\MAIL\\"; }},
    {"B64USRID and B64PASSW are stored, cut at 49",
     "B64USRID=" + repeat('u', 60) + "\nB64PASSW=pw\n",
     [](Settings &s) { s.b64usrid = repeat('u', 49); s.b64passw = "pw"; }},

    // Numbers.
    {"RETTIME=abc gives 0", "RETTIME=abc\n", [](Settings &s) { s.rettime = 0; }},
    {"number stops at the first non-digit", "TEXTWID=12abc\nHTMLWID=+40\n",
     [](Settings &s) { s.textwid = 12; s.htmlwid = 40; }},
    {"negative int setting", "RETTIME=-3\n", [](Settings &s) { s.rettime = -3; }},
    {"SOCKDELAY=70000 keeps 16 bits", "SOCKDELAY=70000\n", [](Settings &s) { s.sockdelay = 4464; }},
    {"SOCKDELAY=-1 is 65535", "SOCKDELAY=-1\n", [](Settings &s) { s.sockdelay = 65535; }},
    {"int setting of 70000 (16 bits in ZOLMARR)", "RETTIME=70000\n",
     [](Settings &s) { s.rettime = ZOLMARR ? 4464 : 70000; }},
    {"the 16-bit kit numbers",
     "MSS=536\nBOOTPTO=5\nDOMAINTO=7\nINACTIVE=300\nMULTIHOMES=2\nDATATIMEOUT=65536\n",
     [](Settings &s) {
       s.mss = 536; s.bootpto = 5; s.domainto = 7; s.inactive = 300; s.multihomes = 2;
       // 65536 is 2^16, so its low 16 bits are 0.
       s.datatimeout = 0;
     }},
    {"quoted leading blank before a number", "TEXTWID=\" 33\"\n", [](Settings &s) { s.textwid = 33; }},

    // Addresses and boot modes.
    {"MY_IP=dhcp selects DHCP, no lookup", "MY_IP=dhcp\n", [](Settings &s) { s.boot_mode = 3; }},
    {"MY_IP=BOOTP selects BOOTP", "MY_IP=BOOTP\n", [](Settings &s) { s.boot_mode = 1; }},
    {"MY_IP=e... selects DHCP with client id", "MY_IP=ether\n", [](Settings &s) { s.boot_mode = 7; }},
    {"host name beginning with b is a boot mode", "IP=bigbox.example.org\n",
     [](Settings &s) { s.boot_mode = 1; }},
    {"MY_IP by host name", "MY_IP=mail.example.org\n",
     [](Settings &s) { s.my_ip = double_mail_addr; s.resolved = {"mail.example.org"}; }},
    {"MY_IP failed lookup gives 0", "MY_IP=10.0.0.5\nMY_IP=nohost\n",
     [](Settings &s) { s.resolved = {"10.0.0.5", "nohost"}; }},
    {"boot mode leaves my_ip alone", "MY_IP=10.0.0.5\nMY_IP=dhcp\n",
     [](Settings &s) { s.my_ip = 0x0A000005; s.boot_mode = 3; s.resolved = {"10.0.0.5"}; }},
    {"NETMASK and BOOTP", "NETMASK=255.255.255.0\nBOOTP=10.0.0.1\n",
     [](Settings &s) {
       s.netmask = 0xFFFFFF00; s.bootp_server = 0x0A000001;
       // NETMASK and BOOTP values go through the same lookup as host names, so dotted quads are
       // recorded here too, in the order of the lines.
       s.resolved = {"255.255.255.0", "10.0.0.1"};
     }},
    {"each GATEWAY line adds one entry",
     "GATEWAY=10.0.0.1\nGATEWAY = 10.0.0.2 , 10.1.0.0 , 255.255.0.0\n",
     [](Settings &s) { s.gateways = {"10.0.0.1", "10.0.0.2,10.1.0.0,255.255.0.0"}; }},
    {"NAMESERVER once per address, names looked up, failures dropped",
     "NAMESERVER=10.0.0.1\nNAMESERVER=10.0.0.1\nNAMESERVER=nohost\nNAMESERVER=dns.example.org\n",
     [](Settings &s) {
       s.nameservers = {0x0A000001, double_dns_addr};
       s.resolved = {"10.0.0.1", "10.0.0.1", "nohost", "dns.example.org"};
     }},
    {"COOKIE fills its own list", "COOKIE=10.0.0.3\nNAMESERVER=10.0.0.4\n",
     [](Settings &s) {
       // The two names fill separate lists, so an address stored for one must not appear in the
       // other.
       s.cookies = {0x0A000003}; s.nameservers = {0x0A000004};
       s.resolved = {"10.0.0.3", "10.0.0.4"};
     }},
    {"DOMAINSLIST", "DOMAINSLIST=example.org,example.net\n",
     [](Settings &s) { s.has_domain = true; s.domain = "example.org,example.net"; }},
    {"DOMAINSLIST of 85 characters keeps 79", "DOMAINSLIST=" + repeat('x', 85) + "\n",
     [](Settings &s) { s.has_domain = true; s.domain = repeat('x', 79); }},

    // POP3SEC.
#if ZOLMARR
    {"ZOLMARR has no POP3SEC", "POP3SEC=yes\n", [](Settings &s) { s.hooks = {"POP3SEC=yes"}; }},
#else
    {"POP3SEC=no", "POP3SEC=yes\nPOP3SEC=no\n", [](Settings &s) { s.pop3sec = 0; }},
    {"POP3SEC=No", "POP3SEC=yes\nPOP3SEC=No\n", [](Settings &s) { s.pop3sec = 0; }},
    {"POP3SEC=n", "POP3SEC=yes\nPOP3SEC=n\n", [](Settings &s) { s.pop3sec = 0; }},
    {"POP3SEC=0 is on", "POP3SEC=0\n", [](Settings &s) { s.pop3sec = ('0' & 0xDF) ^ 'N'; }},
    {"POP3SEC=off is on", "POP3SEC=off\n", [](Settings &s) { s.pop3sec = ('o' & 0xDF) ^ 'N'; }},
    {"POP3SEC=yes is on", "POP3SEC=yes\n", [](Settings &s) { s.pop3sec = ('y' & 0xDF) ^ 'N'; }},
#endif

    // ETHIP against this machine's 00:0C:29:3A:4B:5C.
    {"ETHIP of this machine", "ETHIP = 00:0C:29:3A:4B:5C,10.0.0.7\n",
     [](Settings &s) { s.my_ip = 0x0A000007; }},
    {"ETHIP without colons, lower case", "ETHIP = 000c293a4b5c,10.0.0.7\n",
     [](Settings &s) { s.my_ip = 0x0A000007; }},
    {"ETHIP of another machine changes nothing", "ETHIP = 00:0C:29:3A:4B:5D,10.0.0.7\n",
     [](Settings &) {}},
    {"ETHIP picks this machine's line among several",
     "ETHIP=AA:BB:CC:DD:EE:FF,10.0.0.8\nETHIP=00:0C:29:3A:4B:5C,10.0.0.7\nETHIP=11:22:33:44:55:66,10.0.0.9\n",
     [](Settings &s) { s.my_ip = 0x0A000007; }},
    {"ETHIP short address: no bytes left over from an earlier line",
     "ETHIP=AA:0C:29:3A:4B:5C,10.0.0.8\nETHIP=00:0C:29,10.0.0.9\n", [](Settings &) {}},
    {"ETHIP without the address part", "ETHIP=00:0C:29:3A:4B:5C\n", [](Settings &) {}},
    {"ETHIP takes a dotted quad only, no lookup",
     "MY_IP=10.0.0.5\nETHIP=00:0C:29:3A:4B:5C,mail.example.org\n",
     [](Settings &s) { s.resolved = {"10.0.0.5"}; }},
};

// CfgDir already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Lines : public CfgDir, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Lines, SetExactlyTheExpectedSettings) {
  const LineCase &c = GetParam();
  // The snapshot must be taken before run() changes the globals; the case then edits this copy
  // into the expected result.
  Settings want = defaults();
  c.expect(want);
  EXPECT_EQ(run({{"ZOLMAR.CFG", c.text}}), want) << c.what;
}

// The same text fed again with LF replaced by CR LF must give the same settings.
TEST_P(Lines, CrLfGivesTheSameSettings) {
  const LineCase &c = GetParam();
  std::string crlf;
  // A text that already has CR LF turns into CR CR LF. The extra CR ends one more, empty, line,
  // which must change nothing, so the expectations hold without adjustment.
  for (char ch : c.text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  Settings want = defaults();
  c.expect(want);
  EXPECT_EQ(run({{"ZOLMAR.CFG", crlf}}), want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Config, Lines, ::testing::ValuesIn(line_cases),
                         [](const auto &info) { return param_name(info.param.what); });

TEST_F(CfgDir, UnknownNameWithoutHookIsIgnoredSilently) {
  // Done after SetUp has installed record_hook; the next test's SetUp puts the hook back. The
  // TEXTWID line behind the unknown name shows that reading goes on.
  cfg_user_hook = nullptr;
  Settings want = defaults();
  want.textwid = 5;
  EXPECT_EQ(run({{"ZOLMAR.CFG", "POP3HOTS = x\nTEXTWID = 5\n"}}), want);
}

// The bytes a short ETHIP address leaves out count as 0.
TEST_F(CfgDir, ShortEthipMatchesWithZeroBytes) {
  // "00:0C:29" is parsed to 00 0C 29 00 00 00, so it matches this address. On the usual test
  // address, which ends in 3A 4B 5C, a line with the same short text changes nothing, as the table
  // above expects.
  static const uint8_t hw[6] = {0x00, 0x0C, 0x29, 0, 0, 0};
  memcpy(tcpip_hwaddr, hw, 6);
  Settings want = defaults();
  want.my_ip = 0x0A000009;
  EXPECT_EQ(run({{"ZOLMAR.CFG", "ETHIP=00:0C:29,10.0.0.9\n"}}), want);
}

TEST_F(CfgDir, ElevenNameserversKeepTheFirstTen) {
  std::string text;
  Settings want = defaults();
  for (int i = 1; i <= 11; i++) {
    std::string a = "10.0.1." + std::to_string(i);
    text += "NAMESERVER = " + a + "\n";
    want.resolved.push_back(a);
    if (i <= 10) want.nameservers.push_back(0x0A000100u + static_cast<uint32_t>(i));
  }
  EXPECT_EQ(run({{"ZOLMAR.CFG", text}}), want);
}

// Lines that straddle the reader's 4096-byte blocks are put together whole.
TEST_F(CfgDir, LinesAcrossReadBlocks) {
  // The comment line takes pad bytes, so TEXTWID begins at offset pad. 4090 and 8185 split its 11
  // bytes across the borders at 4096 and 8192, 4095 leaves a single character in the first block,
  // 4096 starts the line exactly on the border, and 4097 puts the border just after the comment's
  // line end.
  for (size_t pad : {4090u, 4095u, 4096u, 4097u, 8185u}) {
    // Without this, the settings of the previous round would still hold 66 and 7, and a line the
    // reader lost would go unnoticed.
    fresh();
    std::string text = "#" + repeat('x', pad - 2) + "\nTEXTWID=66\nRETTIME=7\n";
    Settings want = defaults();
    want.textwid = 66;
    want.rettime = 7;
    EXPECT_EQ(run({{"ZOLMAR.CFG", text}}), want) << pad;
  }
}

// ---- INCLUDE ----

struct IncludeCase {
  const char *what;
  std::vector<File> files;
  std::function<void(Settings &)> expect;
};

// The text must equal the reader's message to the byte, line end included, as it is compared as
// part of the captured output.
std::string too_deep(const char *name) {
  return std::string("INCLUDE nested too deeply, '") + name + "' not read\n";
}

// Some cases rest on where a name or line could go wrong. sub/inner.cfg asks for x.cfg, and both
// x.cfg and sub/x.cfg exist with different widths, so the value 1 shows that the current directory
// counts and not that of the including file. An unfinished last line in an included file must be
// dropped there and not joined to the next line of the file that included it.
const std::vector<IncludeCase> include_cases = {
    {"included settings stand until later lines",
     {{"ZOLMAR.CFG", "TEXTWID=10\nRETTIME=1\nINCLUDE=sub.cfg\nRETTIME=5\n"},
      {"sub.cfg", "TEXTWID=60\nRETTIME=2\n"}},
     [](Settings &s) { s.textwid = 60; s.rettime = 5; }},
    {"optional include of a missing file is silent",
     {{"ZOLMAR.CFG", "INCLUDE=?missing.cfg\nTEXTWID=5\n"}}, [](Settings &s) { s.textwid = 5; }},
    {"optional include of an existing file reads it",
     {{"ZOLMAR.CFG", "INCLUDE = ?sub.cfg\n"}, {"sub.cfg", "TEXTWID=61\n"}},
     [](Settings &s) { s.textwid = 61; }},
    {"include of a missing file says so and goes on",
     {{"ZOLMAR.CFG", "INCLUDE=missing.cfg\nTEXTWID=5\n"}},
     [](Settings &s) { s.output = "Unable to open 'missing.cfg'\n"; s.textwid = 5; }},
    {"include names count from the current directory",
     {{"ZOLMAR.CFG", "INCLUDE=sub/inner.cfg\n"}, {"sub/inner.cfg", "INCLUDE=x.cfg\n"},
      {"x.cfg", "TEXTWID=1\n"}, {"sub/x.cfg", "TEXTWID=2\n"}},
     [](Settings &s) { s.textwid = 1; }},
    {"include keeps backslashes of a DOS path",
     {{"ZOLMAR.CFG", "INCLUDE=sub\\inner.cfg\n"}, {"sub/inner.cfg", "TEXTWID=3\n"}},
     [](Settings &s) { s.textwid = 3; }},
    {"included file's unfinished last line is dropped",
     {{"ZOLMAR.CFG", "INCLUDE=sub.cfg\nRETTIME=4\n"}, {"sub.cfg", "TEXTWID=3"}},
     [](Settings &s) { s.rettime = 4; }},
    {"a file that includes itself stops at the bound",
     {{"ZOLMAR.CFG", "INCLUDE=self.cfg\nTEXTWID=9\n"}, {"self.cfg", "PRINT=once\nINCLUDE=self.cfg\n"}},
     [](Settings &s) {
       s.output = "";
       // ZOLMAR.CFG takes the first level itself, so self.cfg is read cfg_max_depth - 1 times
       // before the message appears. TEXTWID=9 stands after the INCLUDE and must still be applied
       // once the nested reads have returned.
       for (int i = 1; i < cfg_max_depth; i++) s.output += "once\n";
       s.output += too_deep("self.cfg");
       s.textwid = 9;
     }},
    {"two files that include each other stop at the bound",
     {{"ZOLMAR.CFG", "INCLUDE=a.cfg\n"}, {"a.cfg", "PRINT=a\nINCLUDE=b.cfg\n"},
      {"b.cfg", "PRINT=b\nINCLUDE=a.cfg\n"}},
     [](Settings &s) {
       for (int i = 1; i < cfg_max_depth; i++) s.output += i % 2 ? "a\n" : "b\n";
       // Level i is a.cfg when i is odd, and the file refused is the one at i = cfg_max_depth.
       // With a bound of 4 the output would be a, b, a and then the message for b.cfg.
       s.output += too_deep(cfg_max_depth % 2 ? "a.cfg" : "b.cfg");
     }},
};

class Includes : public CfgDir, public ::testing::WithParamInterface<IncludeCase> {};

TEST_P(Includes, SetExactlyTheExpectedSettings) {
  const IncludeCase &c = GetParam();
  Settings want = defaults();
  c.expect(want);
  EXPECT_EQ(run(c.files), want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Config, Includes, ::testing::ValuesIn(include_cases),
                         [](const auto &info) { return param_name(info.param.what); });

// ---- which file is read ----

struct SearchCase {
  const char *what;
  const char *prog;          // program path, '@' standing for the case directory
  std::vector<std::string> present;   // files that exist; each sets PRINT to its own name
  // When set, this is compared with the printed output, so it must be spelled exactly like its
  // entry in present, separators included.
  const char *read;          // the one that must be read, or null: none found
};

// The cases that start with the program's directory take the winner away step by step while later
// candidates stay in place, which fixes their order and not just that each is found. The files
// named after ZOLMAR.EXE are traps: they would be opened if the program's name were not cut off
// before the base name is added.
const std::vector<SearchCase> search_cases = {
    {"program's directory first", "C:@\\BIN\\ZOLMAR.EXE",
     {"BIN/ZOLMAR.CFG", "ZOLMAR.CFG", "TCP.CFG", "BIN/TCP.CFG"}, "BIN/ZOLMAR.CFG"},
    {"'/' separates directories too", "@/bin/zolmar",
     {"bin/ZOLMAR.CFG", "ZOLMAR.CFG"}, "bin/ZOLMAR.CFG"},
    {"mixed separators, last one counts", "@/x\\BIN/ZOLMAR.EXE",
     {"x/BIN/ZOLMAR.CFG", "ZOLMAR.CFG"}, "x/BIN/ZOLMAR.CFG"},
    {"then ZOLMAR.CFG in the current directory", "C:@\\BIN\\ZOLMAR.EXE",
     {"ZOLMAR.CFG", "TCP.CFG", "BIN/TCP.CFG"}, "ZOLMAR.CFG"},
    {"then TCP.CFG in the current directory", "C:@\\BIN\\ZOLMAR.EXE",
     {"TCP.CFG", "BIN/TCP.CFG"}, "TCP.CFG"},
    {"then TCP.CFG in the program's directory", "C:@\\BIN\\ZOLMAR.EXE", {"BIN/TCP.CFG"},
     "BIN/TCP.CFG"},
    {"drive without directory", "C:ZOLMAR.EXE", {"ZOLMAR.CFG"}, "ZOLMAR.CFG"},
    {"drive without directory, TCP.CFG", "C:ZOLMAR.EXE", {"TCP.CFG"}, "TCP.CFG"},
    {"no directory at all", "ZOLMAR.EXE", {"ZOLMAR.CFG", "TCP.CFG"}, "ZOLMAR.CFG"},
    {"no program path", nullptr, {"TCP.CFG"}, "TCP.CFG"},
    {"the program's own name is not a directory", "C:@\\BIN\\ZOLMAR.EXE",
     {"BIN/ZOLMAR.EXEZOLMAR.CFG", "BIN/ZOLMAR.EXE/ZOLMAR.CFG"}, nullptr},
    {"nothing to find", "C:@\\BIN\\ZOLMAR.EXE", {"BIN/OTHER.CFG"}, nullptr},
};

class Search : public CfgDir, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Search, ReadsTheFirstCandidateThatOpens) {
  const SearchCase &c = GetParam();
  std::vector<File> files;
  // The file prints its own name, so the output tells which one was read, and a second file read
  // as well would add a line. The value is unquoted, so these names must hold no blanks, '=', ';'
  // or '#'.
  for (auto &f : c.present) files.push_back({f, "PRINT=" + f + "\n"});
  Settings got = run(files, c.prog);
  if (c.read) {
    EXPECT_EQ(got.output, std::string(c.read) + "\n") << c.what;
    EXPECT_EQ(got.result, 0);
  } else {
    EXPECT_EQ(got, defaults("Config file not found\n", -1)) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Config, Search, ::testing::ValuesIn(search_cases),
                         [](const auto &info) { return param_name(info.param.what); });

// The names the reader tries to open, in order. On this host "C:X" and "X" are one
// file, so only the names themselves show that the drive prefix is kept.
struct TryCase {
  const char *what;
  const char *prog;
  const char *path;                   // load_config's argument
  std::vector<File> files;
  // Compared as a whole, so an extra, absent or reordered try fails the case.
  std::vector<std::string> tries;
};

// Repeated names are expected and not slips. Without a directory in the program path, the
// candidate from the program's directory and the one from the current directory are the same text,
// so ZOLMAR.CFG is tried twice. An INCLUDE opens its file once to test it and again to read it,
// which gives sub.cfg twice, while a failed optional one stops after the test.
const std::vector<TryCase> try_cases = {
    {"program in a directory", "C:\\NET\\ZOLMAR.EXE", nullptr, {},
     {"C:\\NET\\ZOLMAR.CFG", "ZOLMAR.CFG", "TCP.CFG", "C:\\NET\\TCP.CFG"}},
    {"drive without directory keeps the drive", "C:ZOLMAR.EXE", nullptr, {},
     {"C:ZOLMAR.CFG", "ZOLMAR.CFG", "TCP.CFG", "C:TCP.CFG"}},
    {"no drive, no directory", "ZOLMAR.EXE", nullptr, {},
     {"ZOLMAR.CFG", "ZOLMAR.CFG", "TCP.CFG", "TCP.CFG"}},
    {"a path given is tried first and last", "C:\\NET\\ZOLMAR.EXE", "my.cfg", {},
     {"my.cfg", "ZOLMAR.CFG", "TCP.CFG", "my.cfg"}},
    {"the search stops at the first that opens", "ZOLMAR.EXE", nullptr,
     {{"TCP.CFG", "TEXTWID=1\n"}}, {"ZOLMAR.CFG", "ZOLMAR.CFG", "TCP.CFG"}},
    {"INCLUDE opens to test, then reads through the search", "ZOLMAR.EXE", nullptr,
     {{"ZOLMAR.CFG", "INCLUDE=sub.cfg\n"}, {"sub.cfg", "TEXTWID=1\n"}},
     {"ZOLMAR.CFG", "sub.cfg", "sub.cfg"}},
    {"optional INCLUDE of a missing file tries its name once", "ZOLMAR.EXE", nullptr,
     {{"ZOLMAR.CFG", "INCLUDE=?gone.cfg\n"}}, {"ZOLMAR.CFG", "gone.cfg"}},
};

class Tries : public CfgDir, public ::testing::WithParamInterface<TryCase> {};

TEST_P(Tries, OpensTheCandidatesInOrder) {
  const TryCase &c = GetParam();
  // reset_all leaves this list alone, so names from earlier tests would still be in it.
  open_tries.clear();
  run(c.files, c.prog, c.path);
  EXPECT_EQ(open_tries, c.tries) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Config, Tries, ::testing::ValuesIn(try_cases),
                         [](const auto &info) { return param_name(info.param.what); });

TEST_F(CfgDir, NoFileTouchesNoSetting) {
  EXPECT_EQ(run({}, "ZOLMAR.EXE"), defaults("Config file not found\n", -1));
}

TEST_F(CfgDir, ConfigNameCanBeChanged) {
  // Must come after SetUp, whose reset_all puts the usual name back. Both files exist, so the
  // output shows that the new name replaces the old one.
  set_config_name("OTHER.CFG");
  EXPECT_EQ(run({{"OTHER.CFG", "PRINT=other\n"}, {"ZOLMAR.CFG", "PRINT=zolmar\n"}}).output,
            "other\n");
}

// With a path given: the path, then config_name, then TCP.CFG, then the path again.
TEST_F(CfgDir, GivenPathFallsBackToTheCurrentDirectory) {
  EXPECT_EQ(run({{"my.cfg", "PRINT=my\n"}, {"ZOLMAR.CFG", "PRINT=z\n"}}, nullptr, "my.cfg").output,
            "my\n");
  // Removes my.cfg and ZOLMAR.CFG; the latter comes before TCP.CFG in the search and would be read
  // instead.
  fresh();
  EXPECT_EQ(run({{"TCP.CFG", "PRINT=tcp\n"}}, nullptr, "gone.cfg").output, "tcp\n");
}

// A directory that, with the base name, fills the 80-byte candidate buffer exactly is
// still tried; one character more and the candidates in it are passed over.
TEST_F(CfgDir, ProgramDirectoryAtTheBufferBound) {
  std::string prefix = dir + "/";   // the directory the program lies in: prefix + pad + "/"
  size_t base = strlen("ZOLMAR.CFG");
  // Keeps the unsigned subtraction for pad from wrapping round to a huge number, and leaves room
  // for a pad of at least 2.
  ASSERT_LT(prefix.size() + 2 + base, 79u) << "temporary directory name too long";
  // With a 20-character prefix such as "/tmp/cfgtest.abcdef/", pad is 79 - 10 - 20 - 1 = 48. The
  // path is then 20 + 48 + 1 + 10 = 79 characters, which with the NUL fills the 80 bytes.
  size_t pad = 79 - base - prefix.size() - 1;   // dir + '/' + base == 79 characters
  std::string fits = repeat('f', pad);
  std::string over = repeat('o', pad + 1);
  // The ZOLMAR.CFG in the current directory is the next candidate, so "cwd" in the output would
  // mean that the path of exactly 79 characters had been passed over.
  Settings got = run({{fits + "/ZOLMAR.CFG", "PRINT=fits\n"}, {"ZOLMAR.CFG", "PRINT=cwd\n"}},
                     (prefix + fits + "/ZOLMAR.EXE").c_str());
  EXPECT_EQ(got.output, "fits\n");
  fresh();
  // ZOLMAR.CFG there would need 80 characters; TCP.CFG, three shorter, is still tried.
  got = run({{over + "/ZOLMAR.CFG", "PRINT=over-zolmar\n"}, {over + "/TCP.CFG", "PRINT=over-tcp\n"}},
            (prefix + over + "/ZOLMAR.EXE").c_str());
  EXPECT_EQ(got.output, "over-tcp\n");
  fresh();
  // Here both candidates in the program's directory are too long, so the search has to get by with
  // the current directory. The long directory is never created, as its name alone must do no harm.
  std::string longest = prefix + repeat('L', 300) + "/ZOLMAR.EXE";
  got = run({{"TCP.CFG", "PRINT=tcp\n"}}, longest.c_str());
  EXPECT_EQ(got.output, "tcp\n");
}

// ---- the program's settings as the program starts ----

// The fixtures put every setting back by hand, so they would hide a wrong initial
// value; this copy is taken during static initialisation, before any test has run.
struct StartValues {
  // Strings and not pointers, because reset_all later overwrites the buffers these are copied
  // from.
  std::string pop3host, b64usrid, b64passw, maildir, config_name;
  int pop3port, pop3sec, rettime, htmlwid, textwid;
  bool program_path_null;
};
// The values are given in the order the members are declared, strings first. The copy runs during
// static initialisation, when the order between source files is not fixed, so the settings read
// here need constant initialisers to be ready in time.
const StartValues start_values = {pop3host, b64usrid, b64passw, maildir, config_name,
                                  pop3port, pop3sec, rettime, htmlwid, textwid,
                                  cfg_program_path == nullptr};

// A plain TEST without the fixture, looking only at the saved copy, so it gives the same answer
// wherever it runs among the other tests.
TEST(ProgramSettings, DefaultsWhenNoLineNamesThem) {
  EXPECT_EQ(start_values.pop3host, "");
  EXPECT_EQ(start_values.pop3port, 110);
  EXPECT_EQ(start_values.b64usrid, "");
  EXPECT_EQ(start_values.b64passw, "");
  EXPECT_EQ(start_values.maildir, ".\\");   // the current directory
  EXPECT_EQ(start_values.pop3sec, 0);
  EXPECT_EQ(start_values.rettime, 90);
  EXPECT_EQ(start_values.htmlwid, 0);
  EXPECT_EQ(start_values.textwid, 77);
  EXPECT_EQ(start_values.config_name, "ZOLMAR.CFG");
  EXPECT_TRUE(start_values.program_path_null);
}

// ---- the helpers ----

struct HwCase {
  const char *text;
  uint8_t bytes[6];
  // Null means that the text ended before six bytes were complete and without a comma. A full
  // address with nothing behind it gives an empty text instead.
  const char *rest;   // expected remainder, or null for a null result
};

// Digits are paired across colons: "0:0C:29:3A:4B:5C" gives the pairs 00 C2 93 A4 B5, and the last
// C has no partner and is dropped. After six bytes parsing stops, so "00112233445566,x" leaves
// "66,x"; a comma right after the address is skipped. In "gg" each G counts 16, so 16 * 16 + 16 =
// 272, which is 0x110 and keeps 0x10 in one byte.
const HwCase hw_cases[] = {
    {"00:0C:29:3A:4B:5C,10.0.0.7", {0x00, 0x0C, 0x29, 0x3A, 0x4B, 0x5C}, "10.0.0.7"},
    {"000c293a4b5c,10.0.0.7", {0x00, 0x0C, 0x29, 0x3A, 0x4B, 0x5C}, "10.0.0.7"},
    {"0:0C:29:3A:4B:5C,x", {0x00, 0xC2, 0x93, 0xA4, 0xB5, 0}, "x"},   // pairs run on
    {"00:0C:29", {0x00, 0x0C, 0x29, 0, 0, 0}, nullptr},
    {"00:0C:29,10.0.0.7", {0x00, 0x0C, 0x29, 0, 0, 0}, "10.0.0.7"},
    {"00:0C:2,x", {0x00, 0x0C, 0, 0, 0, 0}, "x"},                         // lone digit dropped
    {"001122334455", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, ""},
    {"00112233445566,x", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "66,x"},
    {"0:0:1:1:2:2:3:3:4:4:5:5rest", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "rest"},
    {"ff:FF:gg:10:20:30", {0xFF, 0xFF, 0x10, 0x10, 0x20, 0x30}, ""},   // G counts 16
    {"", {0, 0, 0, 0, 0, 0}, nullptr},
};

TEST(ParseHwAddr, Table) {
  for (const HwCase &c : hw_cases) {
    uint8_t out[6];
    // The filler differs from the expected bytes, so an output byte that the parser leaves
    // unwritten, for instance after a short address, shows as a mismatch.
    memset(out, 0xEE, sizeof out);
    const char *rest = parse_hw_addr(c.text, out);
    uint8_t want[6];
    memcpy(want, c.bytes, 6);
    EXPECT_EQ(0, memcmp(out, want, 6)) << c.text;
    if (c.rest) {
      // ASSERT leaves the test here, since the pointer comparisons below make no sense for a null
      // result.
      ASSERT_NE(rest, nullptr) << c.text;
      EXPECT_STREQ(rest, c.rest) << c.text;
      EXPECT_GE(rest, c.text);
      // With the line above, this demands that the remainder points into the caller's text and is
      // no copy. Its end is allowed, since a full address with nothing after it leaves the empty
      // text at the NUL.
      EXPECT_LE(rest, c.text + strlen(c.text));
    } else {
      EXPECT_EQ(rest, nullptr) << c.text;
    }
  }
}

TEST(AddUniqueServer, LeavesTheListAloneForZeroFullOrKnown) {
  uint32_t list[3] = {7, 8, 0};
  int count = 2;
  // 0 is what a failed lookup yields, so it must never take up a place in the list.
  add_unique_server(&count, 3, list, 0);
  add_unique_server(&count, 3, list, 8);
  EXPECT_EQ(count, 2);
  add_unique_server(&count, 3, list, 9);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(list[2], 9u);
  uint32_t before[3];
  memcpy(before, list, sizeof list);
  // The list is full and 10 is new, so only the bound can keep it out; the memcmp below confirms
  // that no existing entry was replaced.
  add_unique_server(&count, 3, list, 10);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(0, memcmp(before, list, sizeof list));
  // A list that already holds more than max (the caller's business) is not written.
  count = 5;
  uint32_t big[5] = {1, 2, 3, 4, 5};
  // The count is already past the maximum, so a check for equality with it would miss this and
  // write to big[5], behind the array.
  add_unique_server(&count, 3, big, 6);
  EXPECT_EQ(count, 5);
}

#if !ZOLMARR
TEST_F(CfgDir, ReadByteDeliversBlocksAndFreesAtTheEnd) {
  write({"data", repeat('a', 4096) + "bcdef"});
  int fd = dos_open_read("data", DOS_BINARY);
  ASSERT_GE(fd, 0);
  // A reader starts with no buffer and zero counts; the first cfg_read_byte call has to fetch a
  // block by itself.
  cfg_reader r = {nullptr, 0, 0};
  uint8_t buf[5000];
  std::string got;
  int n, calls = 0;
  // A result shorter than the 1000 asked for is not the end of the file: a call hands out what is
  // left of the current block and does not go on into the next. Only 0 ends the loop.
  while ((n = cfg_read_byte(&r, fd, buf, 1000)) > 0) {
    got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    EXPECT_LE(n, 1000);
    calls++;
  }
  EXPECT_EQ(got, repeat('a', 4096) + "bcdef");
  EXPECT_EQ(calls, 6);   // 4 x 1000, 96, then the 5 of the second block
  // The null buffer shows that the reader holds no block after the end, so the caller has nothing
  // to release.
  EXPECT_EQ(r.buffer, nullptr);
  dos_close(fd);
  // A failed read ends the file like its end.
  cfg_reader bad = {nullptr, 0, 0};
  // Reading from descriptor -1 fails at once. The expected result is 0 and not a negative number,
  // so a loop like the one above ends on an error too.
  EXPECT_EQ(cfg_read_byte(&bad, -1, buf, 1), 0);
  EXPECT_EQ(bad.buffer, nullptr);
}
#endif

}  // namespace
