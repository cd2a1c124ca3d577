// tls.cpp: the TLS channel (ZOLMAR only): the context, one connection object per
// attempt, the seeding of the library's generator, and the I/O method that makes the
// library read and write through the socket layer.
#include "mail/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mail/session.h"
#include "net/socket.h"
#include "support/config/config.h"

ssl_ctx_st *tls_ctx;
ssl_st *tls_conn;
tls_socket_io tls_sock_io = {tls_sock_read, tls_sock_write, tls_sock_close};

namespace {

// The errno values after which the library may try an operation again, in the run
// time's numbering: EAGAIN, EINTR and the would-block/in-progress family. The socket
// layer never sets them (it blocks until data, end or time-out), so in practice a 0 or
// -1 from it ends the TLS operation.
constexpr int retry_errnos[] = {5, 13, 42, 43, 44, 64};

// Bounds the top-up of the generator when it will not count as seeded: without it a
// generator that never comes up would hang the run here.
constexpr int seed_rounds_max = 256;

bool retryable(int value) {
  for (int e : retry_errnos)
    if (value == e) return true;
  return false;
}

int bio_fd(BIO *b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int sock_bio_read(BIO *b, char *out, int length) {
  if (out == nullptr) return 0;
  errno = 0;
  int n = tls_sock_io.read(bio_fd(b), out, length);
  BIO_clear_retry_flags(b);
  if (n <= 0 && retryable(errno)) BIO_set_retry_read(b);
  return n;
}

int sock_bio_write(BIO *b, const char *in, int length) {
  errno = 0;
  int n = tls_sock_io.write(bio_fd(b), in, length, 0);
  BIO_clear_retry_flags(b);
  if (n <= 0 && retryable(errno)) BIO_set_retry_write(b);
  return n;
}

int sock_bio_puts(BIO *b, const char *text) {
  return sock_bio_write(b, text, static_cast<int>(strlen(text)));
}

long sock_bio_ctrl(BIO *b, int cmd, long num, void *ptr) {
  switch (cmd) {
  case BIO_C_SET_FD:
    BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(ptr))));
    BIO_set_shutdown(b, static_cast<int>(num));
    BIO_set_init(b, 1);
    return 1;
  case BIO_C_GET_FD:
    if (!BIO_get_init(b)) return -1;
    if (ptr != nullptr) *static_cast<int *>(ptr) = bio_fd(b);
    return bio_fd(b);
  case BIO_CTRL_GET_CLOSE:
    return BIO_get_shutdown(b);
  case BIO_CTRL_SET_CLOSE:
    BIO_set_shutdown(b, static_cast<int>(num));
    return 1;
  case BIO_CTRL_FLUSH:
    return 1;
  default:
    return 0;
  }
}

int sock_bio_create(BIO *b) {
  BIO_set_init(b, 0);
  BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(-1)));
  return 1;
}

// The session binds with BIO_NOCLOSE, so freeing a connection leaves the socket open:
// the session closes it itself with s_close.
int sock_bio_destroy(BIO *b) {
  if (b == nullptr) return 0;
  if (BIO_get_init(b) && BIO_get_shutdown(b)) tls_sock_io.close(bio_fd(b));
  BIO_set_init(b, 0);
  return 1;
}

BIO_METHOD *sock_method;

BIO_METHOD *socket_method() {
  if (sock_method != nullptr) return sock_method;
  BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                               "zolmar socket");
  if (m == nullptr) return nullptr;
  BIO_meth_set_write(m, sock_bio_write);
  BIO_meth_set_read(m, sock_bio_read);
  BIO_meth_set_puts(m, sock_bio_puts);
  BIO_meth_set_ctrl(m, sock_bio_ctrl);
  BIO_meth_set_create(m, sock_bio_create);
  BIO_meth_set_destroy(m, sock_bio_destroy);
  sock_method = m;
  return m;
}

// Binds the connection to the socket layer's descriptor; 0 when the I/O object cannot
// be made.
int bind_socket(SSL *ssl, int sd) {
  BIO_METHOD *m = socket_method();
  BIO *b = m != nullptr ? BIO_new(m) : nullptr;
  if (b == nullptr) return 0;
  BIO_set_fd(b, sd, BIO_NOCLOSE);
  SSL_set_bio(ssl, b, b);
  return 1;
}

// The certificate must name the host the user configured: an address is checked
// against the certificate's IP entries (and is not sent as a server name, which TLS
// allows for DNS names only), a name against its DNS entries and sent as the server
// name. 0 when the check cannot be set up, which must not let the handshake go on.
int name_the_host(SSL *ssl) {
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), pop3host) == 1) return 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, pop3host) != 1) return 0;
  return SSL_set_tlsext_host_name(ssl, pop3host) == 1;
}

}  // namespace

void tls_ctx_free() {
  if (tls_ctx != nullptr) SSL_CTX_free(tls_ctx);
  tls_ctx = nullptr;
  if (sock_method != nullptr) BIO_meth_free(sock_method);
  sock_method = nullptr;
}

ssl_st *tls_new() {
  if (tls_ctx == nullptr) {
    OPENSSL_init_ssl(0, nullptr);
    tls_ctx = SSL_CTX_new(TLS_client_method());
    if (tls_ctx == nullptr) return nullptr;
    SSL_CTX_set_options(tls_ctx, SSL_OP_ALL);
    SSL_CTX_set_default_verify_paths(tls_ctx);
    SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER, nullptr);
    atexit(tls_ctx_free);
  }
  return SSL_new(tls_ctx);
}

int seed_prng() {
  char name[256] = "";
  uint32_t stamp = static_cast<uint32_t>(time(nullptr));
  uint32_t pid = static_cast<uint32_t>(getpid());
  if (RAND_file_name(name, sizeof name) == nullptr) name[0] = '\0';
  if (name[0] != '\0') RAND_load_file(name, 1024);
  RAND_seed(&stamp, 4);
  RAND_seed(&pid, 4);
  unsigned char bytes[4] = {};
  RAND_bytes(bytes, 4);
  int32_t start;
  memcpy(&start, bytes, 4);
  srand48(start);
  for (int round = 0; RAND_status() == 0 && round < seed_rounds_max; round++) {
    uint32_t more = static_cast<uint32_t>(lrand48());
    RAND_seed(&more, 4);
  }
  if (name[0] != '\0') RAND_write_file(name);
  return RAND_status();
}

int seed_prng_if_needed() {
  int status = RAND_status();
  return status != 0 ? status : seed_prng();
}

bool tls_wanted() { return pop3sec != 0; }

int tls_attempt(int second) {
  if (!second) puts("Setting up a secure (TLS/SSL) connection.  . . .");
  tls_conn = tls_new();
  if (tls_conn == nullptr || !bind_socket(tls_conn, pop3_sock)) return 0;
  if (second) SSL_set_options(tls_conn, SSL_OP_NO_TLSv1);
  if (!name_the_host(tls_conn)) return 0;
  if (RAND_status() == 0) seed_prng();
  if (SSL_connect(tls_conn) > 0) {
    puts("(Continuing with a secure connection.)");
    return 1;
  }
  // The reasons stay with the library: the console shows only the attempt's outcome.
  ERR_clear_error();
  return 0;
}

void tls_release() {
  if (tls_conn != nullptr) SSL_free(tls_conn);
  tls_conn = nullptr;
}

int tls_read(char *buffer, int length) { return SSL_read(tls_conn, buffer, length); }

int tls_write(const char *buffer, int length) { return SSL_write(tls_conn, buffer, length); }

int tls_pending() { return SSL_pending(tls_conn); }
