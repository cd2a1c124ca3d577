// tls_server.h: a small POP3 server in a thread at the other end of a socket pair,
// speaking TLS (or plain text), for the TLS channel's tests. Kept apart from the
// session headers: it needs the C library's sockets, which net/socket.h shadows.
#pragma once
#include <string>

enum class server_mode {
  tls,         // TLS handshake with cert/key, then POP3
  plain,       // POP3 in clear text: a TLS client must fail
  hang_up,     // closes the connection at once
};

struct server_conf {
  server_mode mode = server_mode::tls;
  std::string cert, key;
};

// Starts one server connection; returns the client's end (a descriptor with a 5 s
// receive time-out, so a fault cannot hang a test), or -1.
int tls_server_start(const server_conf &conf);
// Waits for the server thread of the last start to end; no-op when none runs.
void tls_server_join();
// What the server received after the handshake (the POP3 commands), and the server
// name the client sent (empty when none), of the last connection.
std::string tls_server_commands();
std::string tls_server_sni();
// Runs a shell command; true when it exits 0.
bool run_command(const std::string &command);
