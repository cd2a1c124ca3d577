// tls_test.cpp: the TLS channel of callpos against a real TLS server in a thread: the
// certificate must chain to the trust store the environment names and must name the
// POP3 host; two attempts, the second without TLS 1.0; the seed file.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mail/phases.h"
#include "mail/session.h"
#include "mail/tls.h"
#include "support/config/config.h"
#include "tls_server.h"

namespace {

std::string dir;
std::vector<server_conf> script;   // one server per connect, in order
size_t connects;
int client_fd = -1;

uint32_t test_resolve(const char *) { return 0x0a000202u; }

int test_connect() {
  if (client_fd >= 0) close(client_fd);
  client_fd = -1;
  if (connects >= script.size()) return -1;
  client_fd = tls_server_start(script[connects++]);
  return client_fd >= 0 ? 0 : -1;
}

int io_read(int, void *buffer, int length) {
  return static_cast<int>(read(client_fd, buffer, length));
}
int io_write(int, const void *buffer, int length, int) {
  return static_cast<int>(write(client_fd, buffer, length));
}
int io_close(int) { return 0; }

std::string path(const char *name) { return dir + "/" + name; }

// A certificate for the server, signed by the test CA (or by itself), with the given
// subject alternative names.
bool make_cert(const char *name, const char *san, bool self_signed) {
  std::string key = path(name) + ".key", crt = path(name) + ".crt", ext = path(name) + ".ext";
  std::string cmd = "printf 'subjectAltName=" + std::string(san) + "\\n' > " + ext + " && ";
  if (self_signed) {
    cmd += "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
           key + " -out " + crt + " -subj /CN=pop.test -days 2 -addext '" +
           "subjectAltName=" + san + "'";
  } else {
    cmd += "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
           " -out " + path(name) + ".csr -subj /CN=" + name + " && openssl x509 -req -in " +
           path(name) + ".csr -CA " + path("ca.crt") + " -CAkey " + path("ca.key") +
           " -CAcreateserial -out " + crt + " -days 2 -extfile " + ext;
  }
  return run_command("(" + cmd + ") >/dev/null 2>&1");
}

server_conf serving(const char *name) {
  return {server_mode::tls, path(name) + ".crt", path(name) + ".key"};
}

class Tls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/h6tlsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                            "-nodes -keyout " + path("ca.key") + " -out " + path("ca.crt") +
                            " -subj /CN=h6-test-CA -days 2 >/dev/null 2>&1"));
    ASSERT_TRUE(make_cert("good", "DNS:pop.test,IP:10.0.2.2", false));
    ASSERT_TRUE(make_cert("other", "DNS:other.test", false));
    ASSERT_TRUE(make_cert("self", "DNS:pop.test,IP:10.0.2.2", true));
    mkdir(path("nocerts").c_str(), 0700);
    // The trust store of the whole run: the context reads it once, on its creation.
    setenv("SSL_CERT_FILE", path("ca.crt").c_str(), 1);
    setenv("SSL_CERT_DIR", path("nocerts").c_str(), 1);
    if (work_buf == nullptr) work_buf = static_cast<char *>(malloc(work_buf_size));
    if (mrl_buf == nullptr) mrl_buf = static_cast<char *>(malloc(mrl_buf_size));
    if (rec_buf == nullptr) rec_buf = static_cast<char *>(malloc(rec_buf_size));
  }

  static void TearDownTestSuite() { run_command("rm -rf " + dir); }

  void SetUp() override {
    script.clear();
    connects = 0;
    pop3sec = 1;
    pop3port = 995;
    session_open = 0;
    mrl_old_fd = mrl_out_fd = mail_fd = -1;
    pop3_sock = 0;
    session_chan = session_chan_default;
    session_chan.resolve = test_resolve;
    session_chan.connect = test_connect;
    tls_sock_io = {io_read, io_write, io_close};
  }

  // What main does after callpos: the socket goes first, then the TLS object.
  void TearDown() override {
    if (client_fd >= 0) close(client_fd);
    client_fd = -1;
    tls_release();
    tls_server_join();
    session_chan = session_chan_default;
  }

  int run(const char *host) {
    strcpy(pop3host, host);
    testing::internal::CaptureStdout();
    int r = callpos("u", "secret");
    out = testing::internal::GetCapturedStdout();
    return r;
  }

  int count(const std::string &text) {
    int n = 0;
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
  }

  std::string out;
};

const char *const setting_up = "Setting up a secure (TLS/SSL) connection.  . . .\n";
const char *const continuing = "(Continuing with a secure connection.)\n";
const char *const no_secure = "Unable to make a secure connection to your POP3 host.  Sorry.\n";

// A certificate from the trusted CA that names the host: the whole session runs inside
// TLS, the name is sent as SNI, an address is checked but not sent.
TEST_F(Tls, VerifiedServerCarriesTheSession) {
  struct {
    const char *host, *sni;
  } cases[] = {{"pop.test", "pop.test"}, {"10.0.2.2", ""}};
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    script = {serving("good")};
    SCOPED_TRACE(c.host);
    EXPECT_EQ(run(c.host), 0) << out;
    EXPECT_EQ(connects, 1u);
    EXPECT_EQ(count(setting_up), 1);
    EXPECT_EQ(count(continuing), 1);
    EXPECT_NE(out.find("Received: +OK test server ready\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Sending:  PASS . . .\n"), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);
    tls_server_join();
    EXPECT_EQ(tls_server_commands(), "USER u\r\nPASS secret\r\nSTAT\r\nQUIT\r\n");
    EXPECT_EQ(tls_server_sni(), c.sni);
  }
}

// Every way a handshake can fail ends in two attempts, the failure line, QUIT through
// the failed connection, and -32; the password never goes out.
TEST_F(Tls, UnverifiableServerGivesTwoFailedAttempts) {
  struct {
    const char *name;
    const char *host;
    server_conf server;
  } cases[] = {
      {"certificate names another host", "pop.test", serving("other")},
      {"certificate lacks the address", "10.0.2.3", serving("good")},
      {"certificate not from a trusted CA", "pop.test", serving("self")},
      {"server speaks plain POP3", "pop.test", {server_mode::plain, "", ""}},
      {"server hangs up", "pop.test", {server_mode::hang_up, "", ""}},
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    script = {c.server, c.server};
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.host), -32) << out;
    EXPECT_EQ(connects, 2u);
    EXPECT_EQ(count(setting_up), 1);
    EXPECT_EQ(count(continuing), 0);
    size_t fail = out.find(no_secure);
    ASSERT_NE(fail, std::string::npos) << out;
    EXPECT_NE(out.find("Sending:  QUIT\r\n", fail), std::string::npos) << out;
    EXPECT_TRUE(tls_active());   // left for main to free after closing the socket
    EXPECT_EQ(session_open, 1);
    if (client_fd >= 0) close(client_fd);
    client_fd = -1;
    tls_server_join();
    EXPECT_EQ(tls_server_commands().find("secret"), std::string::npos);
  }
}

// The first handshake fails, the socket is connected again and the second, without
// TLS 1.0 on offer, succeeds: the session goes on, with each line printed once.
TEST_F(Tls, SecondAttemptWithoutTls10) {
  script = {{server_mode::hang_up, "", ""}, serving("good")};
  EXPECT_EQ(run("pop.test"), 0) << out;
  EXPECT_EQ(connects, 2u);
  EXPECT_EQ(count(setting_up), 1);
  EXPECT_EQ(count(continuing), 1);
  ASSERT_TRUE(tls_active());
  EXPECT_NE(SSL_get_options(tls_conn) & SSL_OP_NO_TLSv1, 0u);
  EXPECT_EQ(SSL_CTX_get_options(tls_ctx) & SSL_OP_NO_TLSv1, 0u);   // the context is unchanged
}

// A connect that fails in the second attempt is a connect failure, with no TLS
// connection left behind.
TEST_F(Tls, ReconnectFailureIsAConnectFailure) {
  script = {{server_mode::hang_up, "", ""}};
  EXPECT_EQ(run("pop.test"), -16) << out;
  EXPECT_NE(out.find("Unable to connect to POP3 host.\n"), std::string::npos);
  EXPECT_EQ(out.find(no_secure), std::string::npos);
  EXPECT_FALSE(tls_active());
}

// Without POP3SEC the same server address gets one plain connect and no handshake.
TEST_F(Tls, SwitchOffMeansNoHandshake) {
  pop3sec = 0;
  script = {{server_mode::plain, "", ""}};
  session_chan.read = [](char *b, int n) { return static_cast<int>(read(client_fd, b, n)); };
  session_chan.write = [](const char *b, int n) { return static_cast<int>(write(client_fd, b, n)); };
  EXPECT_EQ(run("pop.test"), 0) << out;
  EXPECT_EQ(connects, 1u);
  EXPECT_EQ(count(setting_up), 0);
  EXPECT_FALSE(tls_active());
}

// The seed file is read and rewritten only when the generator needs seeding; seeding
// itself always ends with a seeded generator and a fresh seed file.
TEST_F(Tls, SeedFile) {
  std::string seeded = path("seed.rnd"), untouched = path("untouched.rnd");
  setenv("RANDFILE", seeded.c_str(), 1);
  EXPECT_EQ(seed_prng(), 1);
  struct stat st {};
  ASSERT_EQ(stat(seeded.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  setenv("RANDFILE", untouched.c_str(), 1);
  EXPECT_EQ(seed_prng_if_needed(), 1);   // already seeded: the file is left alone
  EXPECT_NE(stat(untouched.c_str(), &st), 0);
  unsetenv("RANDFILE");
}

}  // namespace
