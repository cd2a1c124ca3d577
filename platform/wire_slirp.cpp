// wire_slirp.cpp: the user-mode network beneath the driver (libslirp).
//
// 10.0.2.0/24 with the gateway 10.0.2.2 (the host's loopback), the DNS forwarder
// 10.0.2.3 and a DHCP server handing out 10.0.2.15. libslirp has no locking of its
// own and some global state, so every call into it is made under one mutex. Frames
// it sends are queued in the driver's ring, never handed back into slirp_input from
// its own callback. Frames the main line sends are queued too, for the driver's
// thread to feed to slirp in order: slirp's work on an acknowledgement (building the
// segments it lets out, with their checksums) then falls on the thread that waits
// most, not on the main line, which has the frames and the mail file to see to. The
// driver's poll loop is woken after each send and on notify: without that the loop
// sleeps through slirp's new work and throughput collapses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <libslirp.h>

#include "platform/pdhost.h"
#include "platform/wire.h"
#include "support/console.h"

namespace {

constexpr int max_timers = 16;

struct slirp_timer {
  bool in_use;
  int64_t expire_ms;           // -1 while not armed
  SlirpTimerCb cb;
  void *cb_opaque;
};

struct slirp_wire {
  pd_wire base;
  Slirp *slirp;
  sockaddr_in outbound;
  slirp_timer timers[max_timers];
  pollfd *fds;                 // while slirp_pollfds_fill / _poll run
  int nfds, maxfds;
};

// Adaptive: both threads hold it for microseconds at a time, and a sleep on it with
// the wake-up that ends it would cost more than the wait.
pthread_mutex_t slirp_mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
slirp_wire the_wire;           // libslirp's global state allows one instance anyway
bool in_use = false;

// The sent frames waiting for the driver's thread: the slots from send_head on, in
// order. The indices are kept under send_mu; a slot's bytes belong to the sender until
// it is counted and to the thread feeding slirp until it is taken off.
constexpr int send_slots = 64;
constexpr int send_slot_size = 1514;     // the longest frame send_pkt takes
struct send_slot {
  int length;
  uint8_t data[send_slot_size];
};
pthread_mutex_t send_mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
send_slot send_queue[send_slots];
int send_head = 0, send_count = 0;

int64_t clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ssize_t cb_send_packet(const void *buf, size_t len, void *) {
  pdhost_input(static_cast<const uint8_t *>(buf), int(len));
  return ssize_t(len);
}

void cb_guest_error(const char *msg, void *) { con_fprintf(stderr, "slirp: %s\n", msg); }
int64_t cb_clock_get_ns(void *) { return clock_ns(); }

void *cb_timer_new(SlirpTimerCb cb, void *cb_opaque, void *opaque) {
  auto *w = static_cast<slirp_wire *>(opaque);
  for (slirp_timer &t : w->timers) {
    if (!t.in_use) {
      t = {true, -1, cb, cb_opaque};
      return &t;
    }
  }
  con_fprintf(stderr, "slirp: out of timers\n");
  return nullptr;
}

void cb_timer_free(void *timer, void *) {
  if (timer) *static_cast<slirp_timer *>(timer) = {};
}

void cb_timer_mod(void *timer, int64_t expire_ms, void *) {
  if (timer) static_cast<slirp_timer *>(timer)->expire_ms = expire_ms;
  pdhost_wake();   // the loop's sleep may now be too long
}

void cb_register_poll_fd(int, void *) {}
void cb_unregister_poll_fd(int, void *) {}
void cb_notify(void *) { pdhost_wake(); }

const SlirpCb callbacks = {
    cb_send_packet, cb_guest_error, cb_clock_get_ns, cb_timer_new, cb_timer_free,
    cb_timer_mod,   cb_register_poll_fd, cb_unregister_poll_fd, cb_notify,
    nullptr,        nullptr,
};

int cb_add_poll(int fd, int events, void *opaque) {
  auto *w = static_cast<slirp_wire *>(opaque);
  if (w->nfds == w->maxfds) return -1;
  short e = 0;
  if (events & SLIRP_POLL_IN) e |= POLLIN;
  if (events & SLIRP_POLL_OUT) e |= POLLOUT;
  if (events & SLIRP_POLL_PRI) e |= POLLPRI;
  w->fds[w->nfds] = {fd, e, 0};
  return w->nfds++;
}

int cb_get_revents(int idx, void *opaque) {
  auto *w = static_cast<slirp_wire *>(opaque);
  if (idx < 0 || idx >= w->nfds) return 0;
  short r = w->fds[idx].revents;
  int e = 0;
  if (r & POLLIN) e |= SLIRP_POLL_IN;
  if (r & POLLOUT) e |= SLIRP_POLL_OUT;
  if (r & POLLPRI) e |= SLIRP_POLL_PRI;
  if (r & POLLERR) e |= SLIRP_POLL_ERR;
  if (r & POLLHUP) e |= SLIRP_POLL_HUP;
  return e;
}

// Under slirp_mu: feeds the queued frames to slirp, oldest first.
void feed_sent(slirp_wire *w) {
  for (;;) {
    pthread_mutex_lock(&send_mu);
    int head = send_head, n = send_count;
    pthread_mutex_unlock(&send_mu);
    if (n == 0) return;
    for (int i = 0; i < n; i++) {
      const send_slot &q = send_queue[(head + i) % send_slots];
      slirp_input(w->slirp, q.data, q.length);
    }
    pthread_mutex_lock(&send_mu);
    send_head = (head + n) % send_slots;
    send_count -= n;
    pthread_mutex_unlock(&send_mu);
  }
}

int wire_send(pd_wire *base, const uint8_t *frame, int length) {
  auto *w = reinterpret_cast<slirp_wire *>(base);
  if (length > 0 && length <= send_slot_size) {
    pthread_mutex_lock(&send_mu);
    if (send_count < send_slots) {
      send_slot &q = send_queue[(send_head + send_count) % send_slots];
      q.length = length;
      memcpy(q.data, frame, size_t(length));
      send_count++;
      pthread_mutex_unlock(&send_mu);
      pdhost_wake();
      return 0;
    }
    pthread_mutex_unlock(&send_mu);
  }
  // The queue is full (the driver's thread is behind): this frame goes to slirp here,
  // behind the queued ones.
  pthread_mutex_lock(&slirp_mu);
  feed_sent(w);
  slirp_input(w->slirp, frame, length);
  pthread_mutex_unlock(&slirp_mu);
  pdhost_wake();
  return 0;
}

// Under slirp_mu: runs the timers that are due and lowers *timeout to the next one.
void run_timers(slirp_wire *w, int *timeout) {
  int64_t now = clock_ns() / 1000000;
  for (slirp_timer &t : w->timers) {
    if (!t.in_use || t.expire_ms < 0) continue;
    if (t.expire_ms <= now) {
      t.expire_ms = -1;
      t.cb(t.cb_opaque);   // may re-arm it
    }
  }
  for (slirp_timer &t : w->timers) {
    if (!t.in_use || t.expire_ms < 0) continue;
    int64_t left = t.expire_ms > now ? t.expire_ms - now : 0;
    if (*timeout < 0 || left < *timeout) *timeout = int(left);
  }
}

int wire_prepare(pd_wire *base, pollfd *fds, int max, int *timeout_ms) {
  auto *w = reinterpret_cast<slirp_wire *>(base);
  pthread_mutex_lock(&slirp_mu);
  w->fds = fds;
  w->nfds = 0;
  w->maxfds = max;
  uint32_t t = *timeout_ms < 0 ? UINT32_MAX : uint32_t(*timeout_ms);
  slirp_pollfds_fill(w->slirp, &t, cb_add_poll, w);
  *timeout_ms = t == UINT32_MAX ? -1 : int(t);
  run_timers(w, timeout_ms);
  int n = w->nfds;
  pthread_mutex_unlock(&slirp_mu);
  return n;
}

void wire_dispatch(pd_wire *base, pollfd *fds, int n) {
  auto *w = reinterpret_cast<slirp_wire *>(base);
  pthread_mutex_lock(&slirp_mu);
  feed_sent(w);
  w->fds = fds;
  w->nfds = n;
  slirp_pollfds_poll(w->slirp, 0, cb_get_revents, w);
  int unused = -1;
  run_timers(w, &unused);
  pthread_mutex_unlock(&slirp_mu);
}

void wire_close(pd_wire *base) {
  auto *w = reinterpret_cast<slirp_wire *>(base);
  pthread_mutex_lock(&slirp_mu);
  feed_sent(w);   // what was sent last (a close's segments) still reaches the peer
  slirp_cleanup(w->slirp);
  w->slirp = nullptr;
  in_use = false;
  pthread_mutex_unlock(&slirp_mu);
}

}  // namespace

pd_wire *wire_slirp_open(bool local_only) {
  pthread_mutex_lock(&slirp_mu);
  if (in_use) {
    pthread_mutex_unlock(&slirp_mu);
    con_fprintf(stderr, "slirp: already open\n");
    return nullptr;
  }
  // libslirp writes to its host-side sockets with plain send(): once the server has
  // closed its end, that raises SIGPIPE, which would end the program mid-session. Ignored,
  // the write fails with EPIPE, slirp resets the guest's connection, and the program sees
  // a failed socket write and ends its session as it does for any lost connection.
  signal(SIGPIPE, SIG_IGN);
  slirp_wire *w = &the_wire;
  memset(w, 0, sizeof *w);
  pthread_mutex_lock(&send_mu);
  send_head = send_count = 0;
  pthread_mutex_unlock(&send_mu);
  w->base = {1, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, local_only ? "slirp:local" : "slirp",
             wire_send, wire_prepare, wire_dispatch, wire_close};

  SlirpConfig cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.version = 4;
  cfg.in_enabled = true;
  inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
  inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
  inet_pton(AF_INET, "10.0.2.2", &cfg.vhost);
  inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
  inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
  if (local_only) {
    // Every connection slirp makes for the guest leaves from 127.0.0.1, so it can
    // reach nothing but this machine.
    w->outbound.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &w->outbound.sin_addr);
    cfg.outbound_addr = &w->outbound;
  }
  w->slirp = slirp_new(&cfg, &callbacks, w);
  if (!w->slirp) {
    pthread_mutex_unlock(&slirp_mu);
    con_fprintf(stderr, "slirp: cannot start the user-mode network\n");
    return nullptr;
  }
  in_use = true;
  pthread_mutex_unlock(&slirp_mu);
  return &w->base;
}
