// pdhost.cpp: the packet driver stand-in.
//
// Its resident code in conventional memory is only the signature and a host trap;
// the functions run here, on the caller's thread (the main line, inside its CPU call).
// Received frames are delivered from the driver's own thread, whose CPU runs the
// receiver's two far calls the way a card's interrupt would interrupt the main line.
//
// Everything is set up with static initialisers only: the program's start-up installs
// the driver from a constructor, before other files' initialisers may have run.
#include "platform/pdhost.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/cpu.h"
#include "platform/dosmem.h"
#include "platform/wire.h"
#include "support/console.h"

namespace {

constexpr int ring_slot_size = 2048;       // above any Ethernet frame or IP datagram
constexpr int min_ether_frame = 60;        // without the FCS, as a card hands it over
constexpr int retry_ms = 1;                // re-offer of a refused frame
constexpr int stale_ms = 2000;             // a frame refused this long is dropped
constexpr int max_poll_fds = 256;
// How long a thread keeps looking for the other's work before it sleeps. Most hand-overs
// of a transfer (a frame to the main line, an ACK to slirp) follow within microseconds,
// and a sleep with its wake-up costs both threads more than that (most of all under a
// hypervisor, where the wake-up is an interrupt between processors).
constexpr int64_t spin_ns = 50000;
constexpr int64_t look_ns = 5000;          // the spinning driver's look at its descriptors
constexpr uint16_t name_offset = 0x20;     // the driver's name, behind the handler
constexpr uint16_t driver_version = 11;

struct handle_slot {
  bool in_use;
  uint8_t tlen;
  uint8_t type[8];
  uint16_t rseg, roff;       // the receiver
};

struct ring_slot {
  int length;
  int64_t refused_since;     // ms, 0 while not refused
  uint8_t data[ring_slot_size];
};

pd_wire *wire = nullptr;
int vector_no = 0;
uint16_t old_vector[2];
std::atomic<bool> running{false};
std::atomic<bool> stopping{false};
int wake_fd = -1;
pthread_t driver_thread;
// A wake-up is on its way to the driver's thread: set by the first pdhost_wake after
// the thread last woke, so that the wakes after it (every sent frame and ACK, slirp's
// timer changes) cost no system call and no extra round of the thread's loop. The
// thread clears it once awake, after emptying the eventfd and before it looks at
// anything: a wake that finds it set comes before the clearing, so what it announces
// is seen by the round that follows; a wake after the clearing writes the eventfd.
std::atomic<bool> wake_owed{false};
// The driver's thread is in (or about to enter) a poll that sleeps: only then does a
// wake need the eventfd. While the thread spins (below) a wake is just wake_owed.
// The thread sets this before it looks at wake_owed a last time, and a waker sets
// wake_owed before it looks at this (both sequentially consistent): one of the two
// always sees the other, so no wake is lost.
std::atomic<bool> driver_asleep{false};
// The driver's thread is never asleep while it runs its own code: it needs no wake.
thread_local bool on_driver_thread = false;
// The last round left a refused frame in the ring (the pool was full).
std::atomic<bool> frame_refused{false};

// The locks below are adaptive: each is held for microseconds, and a waiter that
// slept on one would cost both threads a wake-up longer than the wait.
//
// Held by the driver functions and by a whole delivery, so a handle released by the
// main line gets no call afterwards (interrupts are off in a real driver there).
pthread_mutex_t handles_mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
handle_slot handles[pd_max_handles];

pthread_mutex_t ring_mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
ring_slot ring[pd_ring_frames];
int ring_head = 0, ring_count = 0;

pthread_mutex_t wait_mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t wait_cv = PTHREAD_COND_INITIALIZER;
// Counted under wait_mu; atomic so that the waiting main line can look without it.
std::atomic<uint64_t> frames_signalled{0};
uint64_t frames_seen = 0;

struct {
  std::atomic<uint64_t> delivered, refused, dropped_full, dropped_stale, dropped_long,
      dropped_unwanted, receiver_faults, sent;
} stats;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint16_t handle_value(int i) { return uint16_t(0x4C00 + i); }

// The longest frame the card's link carries (without the FCS): what send_pkt takes, and
// what a real card could ever hand to the receiver.
int link_max_frame() { return wire->if_class == 1 ? 1514 : 1500; }

handle_slot *find_handle(uint16_t h) {
  int i = h - 0x4C00;
  if (i < 0 || i >= pd_max_handles || !handles[i].in_use) return nullptr;
  return &handles[i];
}

// --- the driver's functions (caller's thread) -------------------------------------

uint8_t fn_driver_info(cpu_regs *r) {
  r->ebx = (r->ebx & ~0xFFFFu) | driver_version;
  r->ecx = (r->ecx & ~0xFFFFu) | uint32_t(wire->if_class) << 8;   // CH class, CL number 0
  r->edx = (r->edx & ~0xFFFFu) | pd_driver_type;
  r->ds = dosmem_driver_seg;
  r->esi = (r->esi & ~0xFFFFu) | name_offset;
  r->eax = (r->eax & ~0xFFu) | 1;                                 // basic functions
  return 0;
}

uint8_t fn_access_type(cpu_regs *r) {
  uint8_t if_class = uint8_t(r->eax);
  uint16_t if_type = uint16_t(r->ebx);
  uint8_t if_number = uint8_t(r->edx);
  uint16_t tlen = uint16_t(r->ecx);
  if (if_class != wire->if_class) return pd_no_class;
  if (if_type != 0xFFFF && if_type != pd_driver_type) return pd_no_type;
  if (if_number != 0) return pd_no_number;
  // SLIP has no type field: only the catch-all registration makes sense.
  if (tlen > sizeof handles[0].type || (wire->if_class == 6 && tlen != 0)) return pd_bad_type;
  uint8_t type[8] = {};
  dosmemget(rm_linear(r->ds, uint16_t(r->esi)), tlen, type);
  int free_slot = -1;
  for (int i = 0; i < pd_max_handles; i++) {
    if (!handles[i].in_use) {
      if (free_slot < 0) free_slot = i;
    } else if (handles[i].tlen == tlen && memcmp(handles[i].type, type, tlen) == 0) {
      return pd_type_inuse;
    }
  }
  if (free_slot < 0) return pd_no_space;
  handle_slot &h = handles[free_slot];
  h.in_use = true;
  h.tlen = uint8_t(tlen);
  memcpy(h.type, type, sizeof type);
  h.rseg = r->es;
  h.roff = uint16_t(r->edi);
  r->eax = (r->eax & ~0xFFFFu) | handle_value(free_slot);
  return 0;
}

uint8_t fn_release_type(cpu_regs *r) {
  handle_slot *h = find_handle(uint16_t(r->ebx));
  if (!h) return pd_bad_handle;
  *h = {};
  return 0;
}

uint8_t fn_send_pkt(cpu_regs *r) {
  int length = uint16_t(r->ecx);
  if (length == 0 || length > link_max_frame()) return pd_cant_send;
  uint8_t frame[1514];
  dosmemget(rm_linear(r->ds, uint16_t(r->esi)), size_t(length), frame);
  if (wire->send(wire, frame, length) != 0) return pd_cant_send;
  stats.sent++;
  pdhost_wake();   // replies and refused frames get their turn at once
  return 0;
}

uint8_t fn_get_address(cpu_regs *r) {
  if (!find_handle(uint16_t(r->ebx))) return pd_bad_handle;
  if (wire->if_class != 1) {
    r->ecx &= ~0xFFFFu;                 // SLIP: no hardware address
    return 0;
  }
  if (uint16_t(r->ecx) < 6) return pd_no_space;
  dosmemput(wire->hwaddr, 6, rm_linear(r->es, uint16_t(r->edi)));
  r->ecx = (r->ecx & ~0xFFFFu) | 6;
  return 0;
}

struct function_entry {
  uint8_t ah;
  uint8_t (*fn)(cpu_regs *);
  bool locked;   // under the handles' lock; sending is not: the wire may answer at once
};
const function_entry functions[] = {
    {1, fn_driver_info, true}, {2, fn_access_type, true}, {3, fn_release_type, true},
    {4, fn_send_pkt, false},   {6, fn_get_address, true},
};

void driver_trap(cpu_regs *r, void *) {
  uint8_t ah = uint8_t(r->eax >> 8);
  uint8_t error = pd_bad_command;
  for (const function_entry &f : functions) {
    if (f.ah != ah) continue;
    if (f.locked) pthread_mutex_lock(&handles_mu);
    error = f.fn(r);
    if (f.locked) pthread_mutex_unlock(&handles_mu);
  }
  if (error) {
    r->flags |= cpu_flag_cf;
    r->edx = (r->edx & ~0xFF00u) | uint32_t(error) << 8;
  } else {
    r->flags &= ~cpu_flag_cf;
  }
  // RETF 2 keeps these flags: give the caller's interrupt flag back as IRET would.
  uint16_t stacked = dosmem_peekw(rm_linear(r->ss, r->sp) + 4);
  r->flags = uint16_t((r->flags & ~cpu_flag_if) | (stacked & cpu_flag_if));
}

void lay_handler() {
  uint8_t code[name_offset + 16] = {0xEB, 0x0A, 0x90, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0,
                                    0xCD, cpu_trap_pktdrv, 0xCA, 0x02, 0x00};
  snprintf(reinterpret_cast<char *>(code + name_offset), 16, "%s", wire->name);
  dosmemput(code, sizeof code, rm_linear(dosmem_driver_seg, 0));
}

// --- receiving (driver thread) -----------------------------------------------------

handle_slot *match(const uint8_t *frame, int length, uint16_t *value) {
  int best = -1;
  for (int i = 0; i < pd_max_handles; i++) {
    const handle_slot &h = handles[i];
    if (!h.in_use) continue;
    int at = wire->if_class == 1 ? 12 : 0;
    if (h.tlen && (length < at + h.tlen || memcmp(frame + at, h.type, h.tlen) != 0)) continue;
    if (best < 0 || h.tlen > handles[best].tlen) best = i;
  }
  if (best < 0) return nullptr;
  *value = handle_value(best);
  return &handles[best];
}

// 1 delivered or dropped (the slot is done), 0 refused (it stays).
int offer(ring_slot *s) {
  pthread_mutex_lock(&handles_mu);
  uint16_t value = 0;
  handle_slot *h = match(s->data, s->length, &value);
  if (!h) {
    pthread_mutex_unlock(&handles_mu);
    stats.dropped_unwanted++;
    return 1;
  }
  cpu_regs r{};
  r.ebx = value;
  r.ecx = uint32_t(s->length);
  r.ds = dosmem_driver_seg;
  r.flags = 0x0002;                        // interrupt time: IF clear
  int rc = cpu_far_call(h->rseg, h->roff, &r);
  uint32_t to = rm_linear(r.es, uint16_t(r.edi));
  if (rc == 0 && (r.es || uint16_t(r.edi))) {
    if (to + uint32_t(s->length) > dosmem_size) {
      rc = -1;
    } else {
      // The receiver's second call hands the buffer over with the flag's release store.
      dosmemput_data(s->data, size_t(s->length), to);
      uint16_t seg = r.es, off = uint16_t(r.edi);
      r = {};
      r.eax = 1;
      r.ebx = value;
      r.ecx = uint32_t(s->length);
      r.ds = seg;
      r.esi = off;
      r.flags = 0x0002;
      rc = cpu_far_call(h->rseg, h->roff, &r);
      if (rc == 0) {
        pthread_mutex_unlock(&handles_mu);
        stats.delivered++;
        pthread_mutex_lock(&wait_mu);
        frames_signalled++;
        pthread_cond_broadcast(&wait_cv);
        pthread_mutex_unlock(&wait_mu);
        return 1;
      }
    }
  }
  pthread_mutex_unlock(&handles_mu);
  if (rc != 0) {
    if (stats.receiver_faults++ == 0)
      con_fprintf(stderr, "pdhost: the receiver at %04X:%04X faulted: %s\n", h->rseg, h->roff,
                  cpu_last_fault());
    return 1;
  }
  stats.refused++;
  // A receiver refuses a frame for a full pool or for its length, and only the first is
  // worth waiting for. A frame longer than the link carries (from a TAP or TUN with a
  // larger MTU) may be too long for the receiver's buffers: held here, it would stall
  // every frame behind it until it went stale.
  if (s->length > link_max_frame()) {
    stats.dropped_long++;
    return 1;
  }
  int64_t t = now_ms();
  if (s->refused_since == 0) s->refused_since = t;
  if (t - s->refused_since >= stale_ms) {
    stats.dropped_stale++;
    return 1;
  }
  return 0;
}

// Offers the ring's frames in order; returns 1 when a refused frame is waiting.
int deliver_ring() {
  for (;;) {
    pthread_mutex_lock(&ring_mu);
    if (ring_count == 0) {
      pthread_mutex_unlock(&ring_mu);
      return 0;
    }
    ring_slot *s = &ring[ring_head];   // only this thread removes, so it stays put
    pthread_mutex_unlock(&ring_mu);
    if (!offer(s)) return 1;
    pthread_mutex_lock(&ring_mu);
    ring_head = (ring_head + 1) % pd_ring_frames;
    ring_count--;
    pthread_mutex_unlock(&ring_mu);
  }
}

// The driver thread's poll: first without sleeping, for up to spin_ns while no wake is
// owed, then asleep for what is left of timeout_ms. 0 when woken or timed out.
int wait_for_work(pollfd *fds, nfds_t n, int timeout_ms) {
  int64_t start = now_ns();
  int64_t limit = timeout_ms < 0 ? spin_ns : std::min<int64_t>(spin_ns, int64_t(timeout_ms) * 1000000);
  // The descriptors are looked at every few microseconds only: each look is a system
  // call, and one that competes for the sockets' locks with the data arriving on them.
  int64_t next_look = start;
  for (;;) {
    int64_t t = now_ns();
    if (t >= next_look) {
      int rc = poll(fds, n, 0);
      if (rc != 0) return rc;
      next_look = t + look_ns;
    }
    if (wake_owed.load()) return 0;
    if (t - start >= limit) break;
    for (int i = 0; i < 16; i++) __builtin_ia32_pause();
  }
  int left = timeout_ms;
  if (timeout_ms > 0) {
    int64_t spent_ms = (now_ns() - start) / 1000000;
    left = spent_ms >= timeout_ms ? 0 : int(timeout_ms - spent_ms);
  }
  driver_asleep.store(true);
  int rc = 0;
  if (!wake_owed.load() && left != 0) rc = poll(fds, n, left);
  driver_asleep.store(false);
  return rc;
}

void *driver_main(void *) {
  on_driver_thread = true;
  pollfd fds[max_poll_fds + 1];
  int waiting = 0;
  while (!stopping.load()) {
    fds[0] = {wake_fd, POLLIN, 0};
    int timeout = waiting ? retry_ms : -1;
    int n = wire->prepare(wire, fds + 1, max_poll_fds, &timeout);
    if (waiting && (timeout < 0 || timeout > retry_ms)) timeout = retry_ms;
    int rc = wait_for_work(fds, nfds_t(n + 1), timeout);
    if (rc < 0 && errno != EINTR) {
      con_fprintf(stderr, "pdhost: poll: %s\n", strerror(errno));
      break;
    }
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      if (read(wake_fd, &v, sizeof v) < 0) {
      }
    }
    wake_owed.store(false);
    if (rc < 0)
      for (int i = 0; i <= n; i++) fds[i].revents = 0;
    wire->dispatch(wire, fds + 1, n);
    waiting = deliver_ring();
    frame_refused.store(waiting != 0);
  }
  return nullptr;
}

void uninstall_at_exit() { pdhost_uninstall(); }

int parse_vector(const char *text) {
  if (!text || !*text) return 0x60;
  char *end = nullptr;
  long v = strtol(text, &end, 0);
  if (*end || v < 0x60 || v > 0x80) return -1;
  return int(v);
}

}  // namespace

void pdhost_wake() {
  if (wake_fd < 0 || on_driver_thread || wake_owed.exchange(true) || !driver_asleep.load()) return;
  uint64_t one = 1;
  if (write(wake_fd, &one, sizeof one) < 0) {
  }
}

void pdhost_input(const uint8_t *frame, int length) {
  if (length <= 0 || length > ring_slot_size) {
    stats.dropped_unwanted++;
    return;
  }
  pthread_mutex_lock(&ring_mu);
  if (ring_count == pd_ring_frames) {
    pthread_mutex_unlock(&ring_mu);
    stats.dropped_full++;
    return;
  }
  ring_slot &s = ring[(ring_head + ring_count) % pd_ring_frames];
  memcpy(s.data, frame, size_t(length));
  if (wire && wire->if_class == 1 && length < min_ether_frame) {
    memset(s.data + length, 0, size_t(min_ether_frame - length));
    length = min_ether_frame;
  }
  s.length = length;
  s.refused_since = 0;
  ring_count++;
  pthread_mutex_unlock(&ring_mu);
  pdhost_wake();
}

int pdhost_install(pd_wire *w, int vector) {
  if (running.load() || !w || vector < 0x60 || vector > 0x80) return -1;
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    con_fprintf(stderr, "pdhost: eventfd: %s\n", strerror(errno));
    return -1;
  }
  wire = w;
  vector_no = vector;
  memset(handles, 0, sizeof handles);
  ring_head = ring_count = 0;
  for (auto *c : {&stats.delivered, &stats.refused, &stats.dropped_full, &stats.dropped_stale,
                  &stats.dropped_long, &stats.dropped_unwanted, &stats.receiver_faults, &stats.sent})
    c->store(0);
  lay_handler();
  cpu_set_trap(cpu_trap_pktdrv, driver_trap, nullptr);
  old_vector[0] = dosmem_peekw(uint32_t(vector) * 4);
  old_vector[1] = dosmem_peekw(uint32_t(vector) * 4 + 2);
  dosmem_pokew(uint32_t(vector) * 4, 0);
  dosmem_pokew(uint32_t(vector) * 4 + 2, dosmem_driver_seg);
  stopping = false;
  wake_owed = false;
  driver_asleep = false;
  frame_refused = false;
  if (pthread_create(&driver_thread, nullptr, driver_main, nullptr) != 0) {
    con_fprintf(stderr, "pdhost: cannot start the driver's thread\n");
    pdhost_uninstall();
    return -1;
  }
  running = true;
  return 0;
}

int pdhost_install_from_env() {
  const char *spec = getenv("PKTDRV");
  if (!spec || !*spec) spec = "slirp";
  int vector = parse_vector(getenv("PKTDRV_INT"));
  if (vector < 0) {
    con_fprintf(stderr, "pdhost: PKTDRV_INT must be 0x60 to 0x80\n");
    return -1;
  }
  pd_wire *w = nullptr;
  if (strcmp(spec, "none") == 0) return 0;
  if (strcmp(spec, "slirp") == 0)
    w = wire_slirp_open(false);
  else if (strcmp(spec, "slirp:local") == 0)
    w = wire_slirp_open(true);
  else if (strncmp(spec, "tap:", 4) == 0 && spec[4])
    w = wire_tap_open(spec + 4, false);
  else if (strncmp(spec, "tun:", 4) == 0 && spec[4])
    w = wire_tap_open(spec + 4, true);
  else {
    con_fprintf(stderr,
                "pdhost: unknown PKTDRV \"%s\" (slirp, slirp:local, tap:NAME, tun:NAME, none)\n", spec);
    return -1;
  }
  if (!w) return -1;
  if (pdhost_install(w, vector) != 0) {
    w->close(w);
    return -1;
  }
  static bool registered = false;
  if (!registered) atexit(uninstall_at_exit);
  registered = true;
  return 0;
}

void pdhost_uninstall() {
  if (running.load()) {
    stopping = true;
    pdhost_wake();
    pthread_join(driver_thread, nullptr);
    running = false;
  }
  if (wire) {
    // The vector goes back only if it is still ours.
    if (dosmem_peekw(uint32_t(vector_no) * 4 + 2) == dosmem_driver_seg &&
        dosmem_peekw(uint32_t(vector_no) * 4) == 0) {
      dosmem_pokew(uint32_t(vector_no) * 4, old_vector[0]);
      dosmem_pokew(uint32_t(vector_no) * 4 + 2, old_vector[1]);
    }
    cpu_set_trap(cpu_trap_pktdrv, nullptr, nullptr);
    wire->close(wire);
    wire = nullptr;
  }
  if (wake_fd >= 0) close(wake_fd);
  wake_fd = -1;
  pthread_mutex_lock(&ring_mu);
  ring_head = ring_count = 0;
  pthread_mutex_unlock(&ring_mu);
  memset(handles, 0, sizeof handles);
}

void pdhost_get_stats(pdhost_stats *s) {
  s->delivered = stats.delivered;
  s->refused = stats.refused;
  s->dropped_full = stats.dropped_full;
  s->dropped_stale = stats.dropped_stale;
  s->dropped_long = stats.dropped_long;
  s->dropped_unwanted = stats.dropped_unwanted;
  s->receiver_faults = stats.receiver_faults;
  s->sent = stats.sent;
}

int pdhost_wait_frame(int timeout_ms) {
  if (!running.load()) {
    if (timeout_ms > 0) usleep(useconds_t(timeout_ms) * 1000);
    return 0;
  }
  if (frame_refused.load()) pdhost_wake();
  // The next frame is mostly a few microseconds away (the answer to what the main line
  // just sent): a sleep and a wake-up would cost more than that, on both threads.
  if (timeout_ms != 0) {
    int64_t start = now_ns();
    while (frames_signalled.load() == frames_seen && now_ns() - start < spin_ns)
      for (int i = 0; i < 16; i++) __builtin_ia32_pause();
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (timeout_ms >= 0) {
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000;
    }
  }
  pthread_mutex_lock(&wait_mu);
  int rc = 0;
  while (frames_signalled == frames_seen && rc == 0)
    rc = timeout_ms >= 0 ? pthread_cond_clockwait(&wait_cv, &wait_mu, CLOCK_MONOTONIC, &deadline)
                         : pthread_cond_wait(&wait_cv, &wait_mu);
  int got = frames_signalled != frames_seen;
  frames_seen = frames_signalled;
  pthread_mutex_unlock(&wait_mu);
  return got;
}
