// tls.h: the TLS channel of the POP3 session (ZOLMAR only).
//
// With POP3SEC on, every connect of the session is followed by a TLS handshake; while
// tls_conn is set, the session's reads and writes go through it. The library does its
// socket I/O through the socket layer's tls_sock_* entry points. The server must show
// a certificate that chains to the default trust store (SSL_CERT_FILE/SSL_CERT_DIR
// override it) and names the POP3HOST value: a DNS name, or an IP address for a
// dotted quad. ZOLMARR has no TLS: the stand-ins below keep the session on the socket.
#pragma once
#include "support/form.h"

#if !ZOLMARR
struct ssl_st;       // OpenSSL's SSL
struct ssl_ctx_st;   // OpenSSL's SSL_CTX

extern ssl_ctx_st *tls_ctx;   // made by the first tls_new, freed at exit
extern ssl_st *tls_conn;      // the connection of the attempt, then of the session

// The socket I/O under the library: the socket layer's tls_sock_read/write/close.
// Only tests put others here, to run a handshake without the network stack.
struct tls_socket_io {
  int (*read)(int sd, void *buffer, int length);
  int (*write)(int sd, const void *buffer, int length, int flags);
  int (*close)(int sd);
};
extern tls_socket_io tls_sock_io;

// A new connection object on the context; the first call initialises the library,
// makes the context (peer verification on) and registers tls_ctx_free with atexit.
// Null when the context or the object cannot be made.
ssl_st *tls_new();
// Exit handler: frees the context when there is one.
void tls_ctx_free();
// Seeds the library's generator from its seed file, the time and the process id, then
// rewrites the seed file. Gives RAND_status at the end.
int seed_prng();
// RAND_status when the generator is seeded, else seed_prng's result.
int seed_prng_if_needed();

// True when the session is to run inside TLS (POP3SEC on).
bool tls_wanted();
// One handshake on the connected pop3_sock, second attempt without TLS 1.0; prints the
// attempt's lines. 1 secure, 0 failed (tls_conn then holds the failed object or null).
int tls_attempt(int second);
// Frees tls_conn when set and clears it. Never closes the socket, never sends an alert.
void tls_release();
// Through tls_conn, which must be set: count moved, 0 or negative on failure or end.
int tls_read(char *buffer, int length);
int tls_write(const char *buffer, int length);
// Bytes already decrypted and not yet read: a read gives them without waiting.
int tls_pending();
inline bool tls_active() { return tls_conn != nullptr; }
#else
inline bool tls_wanted() { return false; }
inline int tls_attempt(int) { return 0; }
inline void tls_release() {}
inline bool tls_active() { return false; }
inline int tls_read(char *, int) { return -1; }
inline int tls_write(const char *, int) { return -1; }
inline int tls_pending() { return 0; }
#endif
