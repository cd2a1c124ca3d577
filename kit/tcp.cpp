// tcp.cpp: the kit's TCP connections, one per 4300-byte record, over lwIP's raw API.
//
// The record holds the pcb, the received bytes not yet read (a ring, with the segments
// that did not fit kept as lwIP's pbufs behind it), the send accounting and the state
// the waits look at. lwIP calls back into the record while the pcb points at it; every
// path that lets go of a record detaches it first, so no callback outlives it.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kit/kitpriv.h"
#include "kit/tcpip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "support/console.h"

namespace {

constexpr uint32_t record_magic = 0x4B544350;  // "KTCP"
constexpr int ring_size = 4096;

enum kit_state : uint8_t {
  st_idle,         // not opened, or let go
  st_connecting,
  st_established,
  st_closing,      // we have started the close
  st_gone,         // the pcb is gone (reset, aborted, closed to the end)
};

struct kit_tcp {
  uint32_t magic;
  tcp_pcb *pcb;
  kit_state state;
  bool peer_closed;     // FIN received: no data will follow what is buffered
  int mode;
  const char *error;
  tcpip_handler handler;
  uint32_t tx_unacked;  // bytes handed to lwIP and not yet acknowledged
  uint32_t ack_timer;   // when the oldest unacknowledged data was queued or last acked
  uint32_t activity;    // last data in either direction
  pbuf *pending;        // received segments beyond the ring, in order
  uint16_t rx_head, rx_count;
  uint16_t unrecved;    // received bytes the window has not been opened for again
  uint8_t ring[ring_size];
};
static_assert(sizeof(kit_tcp) <= tcpip_record_size, "the record is allocated at 4300 bytes");

const char *const text_open_timeout = "Open timed out";
const char *const text_reset = "Remote reset connection";
const char *const text_refused = "Host refused connection";
const char *const text_timeout = "Connection timed out";

kit_tcp *rec_of(void *record) {
  auto *r = static_cast<kit_tcp *>(record);
  return r && r->magic == record_magic ? r : nullptr;
}

void detach(tcp_pcb *pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

bool in_list(tcp_pcb *list, tcp_pcb *pcb) {
  for (tcp_pcb *p = list; p; p = p->next)
    if (p == pcb) return true;
  return false;
}

// Whether the record's pcb still carries a connection. lwIP frees a pcb without telling
// us when a close we started runs to its end, and moves it silently to TIME-WAIT; both
// count as gone here, and a pcb left in TIME-WAIT is detached from the record.
bool live(kit_tcp *r) {
  if (!r->pcb) return false;
  if (in_list(tcp_active_pcbs, r->pcb) && r->pcb->callback_arg == r) return true;
  if (in_list(tcp_tw_pcbs, r->pcb) && r->pcb->callback_arg == r) detach(r->pcb);
  r->pcb = nullptr;
  r->state = st_gone;
  return false;
}

void free_pending(kit_tcp *r) {
  if (r->pending) pbuf_free(r->pending);
  r->pending = nullptr;
}

// The record is handed back to its owner: nothing of lwIP may point at it any more.
void let_go(kit_tcp *r) {
  if (live(r)) {
    detach(r->pcb);
    tcp_abort(r->pcb);
  }
  r->pcb = nullptr;
  r->state = st_gone;
  free_pending(r);
}

void abort_with(kit_tcp *r, const char *text) {
  r->error = text;
  let_go(r);
}

// Moves pending segments into the ring as far as it has room.
void fill_ring(kit_tcp *r) {
  while (r->pending && r->rx_count < ring_size) {
    int room = ring_size - r->rx_count;
    int n = r->pending->len < room ? r->pending->len : room;
    int tail = (r->rx_head + r->rx_count) % ring_size;
    int first = n < ring_size - tail ? n : ring_size - tail;
    if (r->rx_count + n > ring_size) breakout("tcp_ProcessData", BREAKOUT_KIT);
    const uint8_t *src = static_cast<const uint8_t *>(r->pending->payload);
    std::memcpy(r->ring + tail, src, size_t(first));
    std::memcpy(r->ring, src + first, size_t(n - first));
    r->rx_count = uint16_t(r->rx_count + n);
    r->pending = pbuf_free_header(r->pending, uint16_t(n));
  }
}

bool has_data(const kit_tcp *r) { return r->rx_count > 0 || r->pending; }

// Opens the window again for what was received, except as much of the unread bytes as
// lie beyond one ring's worth. The window bounds the segments in flight, and so the
// frames that can wait in the packet driver's pool while the main line works on the
// mail; what lwIP already holds is in no pool buffer. The ring's worth taken in outside
// the window lets the next window's segments come while the caller still works on the
// last ones, instead of after its next read.
void open_window(kit_tcp *r) {
  int unread = r->rx_count + (r->pending ? r->pending->tot_len : 0);
  int closed = unread > ring_size ? unread - ring_size : 0;
  if (r->unrecved <= closed || !live(r)) return;
  tcp_recved(r->pcb, uint16_t(r->unrecved - closed));
  r->unrecved = uint16_t(closed);
}

err_t on_recv(void *arg, tcp_pcb *, pbuf *p, err_t) {
  auto *r = static_cast<kit_tcp *>(arg);
  if (!r) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    r->peer_closed = true;
    return ERR_OK;
  }
  r->activity = sys_now();
  r->unrecved = uint16_t(r->unrecved + p->tot_len);
  if (r->pending) pbuf_cat(r->pending, p);
  else r->pending = p;
  fill_ring(r);
  open_window(r);
  return ERR_OK;
}

err_t on_sent(void *arg, tcp_pcb *pcb, u16_t len) {
  auto *r = static_cast<kit_tcp *>(arg);
  if (!r) return ERR_OK;
  // More waiting than the send buffer can hold, or more acknowledged than was sent: the
  // accounting is broken and nothing sent after this could be trusted.
  if (r->tx_unacked > TCP_SND_BUF || len > r->tx_unacked)
    breakout("tcp_handler", pcb->state == FIN_WAIT_1 ? BREAKOUT_KIT_FINWAIT : BREAKOUT_KIT);
  r->tx_unacked -= len;
  r->ack_timer = r->activity = sys_now();
  return ERR_OK;
}

void on_err(void *arg, err_t err) {
  auto *r = static_cast<kit_tcp *>(arg);
  if (!r) return;
  r->pcb = nullptr;  // lwIP has freed it
  // ERR_CLSD is the peer's orderly close reaching its end: no failure to report.
  if (err == ERR_RST) r->error = text_reset;
  else if (err != ERR_CLSD && !r->error) r->error = r->state == st_connecting ? text_refused : text_timeout;
  r->state = st_gone;
}

err_t on_connected(void *arg, tcp_pcb *, err_t) {
  auto *r = static_cast<kit_tcp *>(arg);
  if (r) r->state = st_established, r->activity = r->ack_timer = sys_now();
  return ERR_OK;
}

// The time-outs of DATATIMEOUT (sent data not acknowledged) and INACTIVE (no data at all).
void check_timers(kit_tcp *r) {
  if (!live(r)) return;
  uint32_t now = sys_now();
  if (datatimeout && r->tx_unacked > 0 && now - r->ack_timer >= datatimeout * 1000u) {
    abort_with(r, text_timeout);
  } else if (inactive && r->state == st_established && now - r->activity >= inactive * 1000u) {
    r->error = text_timeout;
    tcpip_close(r);
  }
}

struct wait_ctx {
  kit_tcp *r;
  int kind;  // 0 open, 1 input, 2 closed
};

bool wait_done(void *arg) {
  auto *w = static_cast<wait_ctx *>(arg);
  kit_tcp *r = w->r;
  check_timers(r);
  bool alive = live(r);
  switch (w->kind) {
    case 0: return !alive || r->state == st_established;
    case 1: return has_data(r) || !alive || r->peer_closed;
    default: return !alive;
  }
}

bool run_wait(kit_tcp *r, int kind, int seconds) {
  wait_ctx w{r, kind};
  return kit_wait(wait_done, &w, kit_seconds_ms(unsigned(seconds < 0 ? 0 : seconds)));
}

}  // namespace

int tcpip_open(void *record, uint16_t local_port, uint32_t address, uint16_t port,
               tcpip_handler data_handler) {
  if (!record || !kit_netif) return 0;
  auto *r = static_cast<kit_tcp *>(record);
  std::memset(r, 0, offsetof(kit_tcp, ring));
  r->magic = record_magic;
  r->handler = data_handler;
  tcp_pcb *pcb = tcp_new();
  if (!pcb) return 0;
  ip_addr_t remote;
  ip_addr_set_ip4_u32(&remote, lwip_htonl(address));
  tcp_arg(pcb, r);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  if (tcp_bind(pcb, IP_ADDR_ANY, local_port) != ERR_OK ||
      tcp_connect(pcb, &remote, port, on_connected) != ERR_OK) {
    detach(pcb);
    tcp_abort(pcb);
    r->state = st_idle;
    return 0;
  }
  r->pcb = pcb;
  r->state = st_connecting;
  return 1;
}

void tcpip_mode(void *record, int mode) {
  if (kit_tcp *r = rec_of(record)) r->mode = (r->mode & ~3) | (mode & ~3);
}

int tcpip_wait_open(void *record, int seconds, tcpip_handler, int *status) {
  int result = -1;
  if (kit_tcp *r = rec_of(record)) {
    bool done = run_wait(r, 0, seconds);
    if (done && live(r) && r->state == st_established) {
      result = 0;
    } else {
      // Still trying when the time ran out; else lwIP ended it and said why (or not).
      if (live(r)) r->error = text_open_timeout;
      else if (!r->error) r->error = text_refused;
      let_go(r);
    }
  }
  if (status) *status = result;
  return result;
}

int tcpip_wait_input(void *record, int seconds, tcpip_handler, int *status) {
  int result = 1;
  if (kit_tcp *r = rec_of(record)) {
    if (run_wait(r, 1, seconds)) {
      result = has_data(r) ? 0 : 1;
    } else if (has_data(r)) {
      result = 0;
    } else {
      result = -1;
      r->error = tcpip_wait_cancel ? text_open_timeout : text_timeout;
      tcpip_close(r);
    }
  }
  if (status) *status = result;
  return result;
}

int tcpip_wait_data(void *record, int seconds) {
  kit_tcp *r = rec_of(record);
  if (!r) return 1;
  if (run_wait(r, 1, seconds)) return has_data(r) ? 0 : 1;
  return has_data(r) ? 0 : -1;
}

int tcpip_wait_closed(void *record, int seconds, tcpip_handler, int *status) {
  int result = 1;
  if (kit_tcp *r = rec_of(record)) {
    if (!run_wait(r, 2, seconds)) {
      result = -1;
      r->error = tcpip_wait_cancel ? text_open_timeout : text_timeout;
    }
    let_go(r);
  }
  if (status) *status = result;
  return result;
}

const char *tcpip_error(void *record) {
  kit_tcp *r = rec_of(record);
  if (!r || !r->error || std::strlen(r->error) >= 80) return nullptr;
  return r->error;
}

int tcpip_fastread(void *record, uint8_t *buffer, int length) {
  kit_tcp *r = rec_of(record);
  if (!r || !buffer || length < 0) return -1;
  fill_ring(r);
  int n = r->rx_count < length ? r->rx_count : length;
  int first = n < ring_size - r->rx_head ? n : ring_size - r->rx_head;
  std::memcpy(buffer, r->ring + r->rx_head, size_t(first));
  std::memcpy(buffer + first, r->ring, size_t(n - first));
  r->rx_head = uint16_t((r->rx_head + n) % ring_size);
  r->rx_count = uint16_t(r->rx_count - n);
  // What is left can never be more than the ring less what was just taken out of it.
  if (r->rx_count > ring_size - n) {
    con_fprintf(stderr, "rdatalen=%8.1d  diff=%8.1d  maxrdatalen=%8.1u  x=%8.1d\n", r->rx_count,
                0, unsigned(ring_size), n);
    breakout("tcp_read", BREAKOUT_KIT);
  }
  // The segments behind the ring go straight to the caller while it has room: through
  // the ring they would cost a copy more and a read per 4096 bytes.
  while (r->rx_count == 0 && r->pending && n < length) {
    int take = r->pending->len < length - n ? r->pending->len : length - n;
    std::memcpy(buffer + n, r->pending->payload, size_t(take));
    r->pending = pbuf_free_header(r->pending, uint16_t(take));
    n += take;
  }
  fill_ring(r);
  if (n > 0) {
    r->activity = sys_now();
    open_window(r);
  }
  return n;
}

namespace {
bool can_send(void *arg) {
  auto *r = static_cast<kit_tcp *>(arg);
  check_timers(r);
  return !live(r) || r->state != st_established ||
         (tcp_sndbuf(r->pcb) > 0 && tcp_sndqueuelen(r->pcb) < TCP_SND_QUEUELEN - 1);
}
}  // namespace

int tcpip_write(void *record, const uint8_t *buffer, int length) {
  kit_tcp *r = rec_of(record);
  if (!r || length < 0) return 0;
  int done = 0;
  while (done < length) {
    if (!live(r) || r->state != st_established) return 0;
    int room = tcp_sndbuf(r->pcb);
    int n = length - done < room ? length - done : room;
    if (n > 0 && tcp_sndqueuelen(r->pcb) < TCP_SND_QUEUELEN - 1) {
      u8_t flags = TCP_WRITE_FLAG_COPY | (done + n < length ? TCP_WRITE_FLAG_MORE : 0);
      err_t e = tcp_write(r->pcb, buffer + done, uint16_t(n), flags);
      if (e == ERR_OK) {
        if (r->tx_unacked == 0) r->ack_timer = sys_now();
        r->tx_unacked += uint32_t(n);
        r->activity = sys_now();
        done += n;
      } else if (e != ERR_MEM) {
        return 0;
      }
    }
    tcp_output(r->pcb);
    if (done < length) kit_wait(can_send, r, -1);
  }
  return length;
}

int tcpip_tick(void *record) {
  kit_tcp *r = rec_of(record);
  if (!r || !kit_netif) return 0;
  kit_service();
  check_timers(r);
  if (live(r)) return 1;
  free_pending(r);
  return 0;
}

void tcpip_close(void *record) {
  kit_tcp *r = rec_of(record);
  if (!r || !live(r) || r->state == st_closing) return;
  r->state = st_closing;
  // Unread data makes lwIP answer the close with a reset and free the pcb at once.
  if (tcp_close(r->pcb) != ERR_OK) {
    detach(r->pcb);
    tcp_abort(r->pcb);
    r->pcb = nullptr;
    r->state = st_gone;
  }
  live(r);
}

void kit_tcp_abort_all() {
  while (tcp_active_pcbs) {
    tcp_pcb *pcb = tcp_active_pcbs;
    if (auto *r = static_cast<kit_tcp *>(pcb->callback_arg)) r->pcb = nullptr, r->state = st_gone;
    detach(pcb);
    tcp_abort(pcb);
  }
}
