// tls_server.cpp: the test server of tls_server.h.
#include "tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Serves one POP3 connection at a time on a worker thread, over a socket pair, in clear text or
// under TLS. tls_server_start ends the previous run, clears the records and returns the client's
// end, while serve owns the other end and closes it. The worker fills commands and sni under lock;
// join it before reading them to be sure they are complete.
std::thread worker;
std::mutex lock;
std::string commands;
std::string sni;

// Answers each complete command line; ends after QUIT or when the client goes.
template <typename Read, typename Write>
void pop3_dialogue(Read rd, Write wr) {
  wr("+OK test server ready\r\n");
  std::string pending;
  char b[512];
  for (;;) {
    int n = rd(b, sizeof b);
    if (n <= 0) return;
    pending.append(b, n);
    // One read may carry several commands or part of one; an unfinished line waits in pending for
    // its CR LF.
    for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
      std::string line = pending.substr(0, eol + 2);
      pending.erase(0, eol + 2);
      {
        std::lock_guard<std::mutex> g(lock);
        commands += line;
      }
      if (line.rfind("STAT", 0) == 0) wr("+OK 0 0\r\n");
      else if (line.rfind("QUIT", 0) == 0) {
        wr("+OK bye\r\n");
        return;
      } else wr("+OK\r\n");
    }
  }
}

void serve(int fd, server_conf conf) {
  if (conf.mode == server_mode::hang_up) {
    close(fd);
    return;
  }
  if (conf.mode == server_mode::plain) {
    pop3_dialogue([fd](char *b, int n) { return static_cast<int>(read(fd, b, n)); },
                  [fd](const std::string &s) { (void)!write(fd, s.data(), s.size()); });
    close(fd);
    return;
  }
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL *ssl = nullptr;
  if (ctx && SSL_CTX_use_certificate_chain_file(ctx, conf.cert.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, conf.key.c_str(), SSL_FILETYPE_PEM) == 1) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard<std::mutex> g(lock);
        // A client that sends no server name gives null here, recorded as an empty string.
        sni = name ? name : "";
      }
      pop3_dialogue([ssl](char *b, int n) { return SSL_read(ssl, b, n); },
                    [ssl](const std::string &s) {
                      SSL_write(ssl, s.data(), static_cast<int>(s.size()));
                    });
    }
  }
  // A failed certificate, key or handshake also ends up here; both free calls accept null.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  close(fd);
}

}  // namespace

int tls_server_start(const server_conf &conf) {
  // Assigning to a thread that is still joinable would terminate the program, and a running worker
  // could still write to the records cleared below.
  tls_server_join();
  signal(SIGPIPE, SIG_IGN);   // either end may write after the other has gone
  {
    std::lock_guard<std::mutex> g(lock);
    commands.clear();
    sni.clear();
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  // A read that waits 5 seconds without data fails, which ends the dialogue, so a silent client
  // cannot block tls_server_join forever.
  timeval limit = {5, 0};
  for (int fd : fds) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  worker = std::thread(serve, fds[1], conf);
  return fds[0];
}

void tls_server_join() {
  if (worker.joinable()) worker.join();
}

std::string tls_server_commands() {
  std::lock_guard<std::mutex> g(lock);
  return commands;
}

std::string tls_server_sni() {
  std::lock_guard<std::mutex> g(lock);
  return sni;
}

bool run_command(const std::string &command) { return system(command.c_str()) == 0; }
