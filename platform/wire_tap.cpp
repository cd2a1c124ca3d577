// wire_tap.cpp: a Linux TAP device (Ethernet frames, class 1) or TUN device (raw IP
// datagrams, class 6) beneath the driver, without packet information headers.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/pdhost.h"
#include "platform/wire.h"
#include "support/console.h"

namespace {

// base has to stay the first member, because the driver passes back a pd_wire pointer and each
// callback casts it to tap_wire.
struct tap_wire {
  pd_wire base;
  int fd;
  char name[IFNAMSIZ + 4];
};

tap_wire the_wire;

int wire_send(pd_wire *base, const uint8_t *frame, int length) {
  auto *w = reinterpret_cast<tap_wire *>(base);
  // One write carries one whole frame, so a short count is a failure just like -1; a full queue is
  // not waited for, since the descriptor is non-blocking.
  return write(w->fd, frame, size_t(length)) == length ? 0 : -1;
}

int wire_prepare(pd_wire *base, pollfd *fds, int max, int *) {
  auto *w = reinterpret_cast<tap_wire *>(base);
  if (max < 1) return 0;
  // The timeout is left as it came, because this wire has no timers and only readable frames need
  // to wake the driver.
  fds[0] = {w->fd, POLLIN, 0};
  return 1;
}

void wire_dispatch(pd_wire *base, pollfd *fds, int n) {
  auto *w = reinterpret_cast<tap_wire *>(base);
  if (n < 1 || !(fds[0].revents & POLLIN)) return;
  uint8_t frame[2048];
  // Each read yields one frame; the loop empties the queue until the non-blocking read fails with
  // EAGAIN instead of sleeping.
  for (;;) {
    ssize_t got = read(w->fd, frame, sizeof frame);
    if (got <= 0) break;
    pdhost_input(frame, int(got));
  }
}

void wire_close(pd_wire *base) {
  auto *w = reinterpret_cast<tap_wire *>(base);
  if (w->fd >= 0) close(w->fd);
  w->fd = -1;
}

}  // namespace

pd_wire *wire_tap_open(const char *ifname, bool tun) {
  tap_wire *w = &the_wire;
  if (strlen(ifname) >= IFNAMSIZ) {
    con_fprintf(stderr, "pdhost: interface name too long: %s\n", ifname);
    return nullptr;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    con_fprintf(stderr, "pdhost: /dev/net/tun: %s\n", strerror(errno));
    return nullptr;
  }
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = short((tun ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    con_fprintf(stderr, "pdhost: %s %s: %s\n", tun ? "tun" : "tap", ifname, strerror(errno));
    close(fd);
    return nullptr;
  }
  w->fd = fd;
  snprintf(w->name, sizeof w->name, "%s", tun ? "TUN" : "TAP");
  // A locally administered address of our own; the host side has the device's.
  w->base = {tun ? 6 : 1, {0x02, 0x5A, 0x4F, 0x4C, 0x00, 0x01}, w->name,
             wire_send, wire_prepare, wire_dispatch, wire_close};
  return &w->base;
}
