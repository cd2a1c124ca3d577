// pktdrv_bench.cpp: frames per second through the receive path: the driver's two far
// calls into the real receiver on the CPU, its copy of the frame into the buffer the
// receiver lent, then pkt_poll (the copy into the mirror in ZOLMAR) and pkt_free_buffer.
// Then the same through the driver stand-in, which adds its card ring, its thread and
// the hand-over of the flag bytes between that thread and the main line.
//
//   pktdrv_bench_z [frames]      (default 200000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/tcpip.h"
#include "pktdrv/pktdrv.h"
#include "pktdrv/receiver/image.h"
#include "platform/cpu.h"
#include "platform/dosmem.h"
#include "platform/go32.h"
#include "platform/pdhost.h"
#include "platform/wire.h"

// Nothing here fragments; pkt_poll's reassembly hooks have nothing to do.
int tcpip_frag_in_use;
uint8_t *tcpip_frag_reassemble(uint8_t *) { return nullptr; }
void tcpip_frag_sweep() {}

namespace {

using clock_type = std::chrono::steady_clock;

uint16_t receiver_segment() {
#if ZOLMARR
  return rm_first_segment();
#else
  return uint16_t((_go32_info_block.linear_address_of_transfer_buffer >> 4) - 0x4E0);
#endif
}

// One frame as the driver delivers it: first call, copy, second call.
bool deliver(uint16_t seg, const uint8_t *frame, uint16_t length) {
  cpu_regs r{};
  r.ecx = length;
  r.flags = 0x0202;
  if (cpu_far_call(seg, rx_upcall_offset, &r) != 0 || r.es == 0) return false;
  uint16_t es = r.es, di = uint16_t(r.edi);
  dosmemput(frame, length, rm_linear(es, di));
  cpu_regs s{};
  s.eax = 1;
  s.ds = es;
  s.esi = di;
  s.flags = 0x0202;
  return cpu_far_call(seg, rx_upcall_offset, &s) == 0;
}

void bench_receive_path(long frames) {
  uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0x08, 0x00,
                       0x45, 0, 0, 46, 0, 0, 0x40, 0, 64, 17};
  uint16_t seg = receiver_segment();
  long polled = 0;
  auto start = clock_type::now();
  for (long i = 0; i < frames; i++) {
    frame[18] = uint8_t(i);
    frame[19] = uint8_t(i >> 8);
    if (!deliver(seg, frame, sizeof frame)) {
      fprintf(stderr, "receiver refused frame %ld\n", i);
      exit(1);
    }
    uint8_t *f = pkt_poll();
    if (!f) {
      fprintf(stderr, "no frame offered after frame %ld\n", i);
      exit(1);
    }
    pkt_free_buffer(f + pkt_ip_offset);
    polled++;
  }
  double s = std::chrono::duration<double>(clock_type::now() - start).count();
  printf("%s receive path: %ld frames in %.3f s: %.0f frames/s (%.2f us/frame)\n", form_name, polled, s,
         polled / s, s * 1e6 / double(polled));
}

// A wire of our own beneath the driver stand-in: frames put on it go through the card
// ring and the driver's thread, which makes the receiver's two calls; the main line
// polls them out of the pool as the kit's tick does, spinning a while before it
// sleeps on the driver. Batches of eight keep the pool of ten from filling.
int bench_wire_send(pd_wire *, const uint8_t *, int) { return 0; }
int bench_wire_prepare(pd_wire *, pollfd *, int, int *) { return 0; }
void bench_wire_dispatch(pd_wire *, pollfd *, int) {}
void bench_wire_close(pd_wire *) {}
pd_wire bench_wire = {1, {2, 0, 0x5E, 0, 0, 1}, "bench", bench_wire_send, bench_wire_prepare,
                      bench_wire_dispatch, bench_wire_close};

void bench_through_driver(long frames) {
  if (pdhost_install(&bench_wire, 0x60) != 0) return;
#if ZOLMARR
  uint8_t *hw = pkt_hw_address();
#else
  uint8_t *hw = pkt_open_driver();
#endif
  if (!hw) return;
  pkt_clear_pool();
  uint8_t frame[60] = {2, 0, 0x5E, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00,
                       0x45, 0, 0, 46, 0, 0, 0x40, 0, 64, 17};
  const int batch = 8;
  long received = 0;
  int idle = 0;
  auto start = clock_type::now();
  for (long sent = 0; sent < frames;) {
    for (int i = 0; i < batch; i++, sent++) {
      frame[18] = uint8_t(sent);
      frame[19] = uint8_t(sent >> 8);
      pdhost_input(frame, sizeof frame);
    }
    for (int got = 0; got < batch;) {
      uint8_t *f = pkt_poll();
      if (!f && ++idle < 2000) continue;  // the driver's thread is on its way
      idle = 0;
      if (!f) {
        if (pdhost_wait_frame(1000) == 0 && !pkt_poll()) {
          fprintf(stderr, "frames lost after %ld\n", received);
          exit(1);
        }
        continue;
      }
      pkt_free_buffer(f + pkt_ip_offset);
      got++;
      received++;
    }
  }
  double s = std::chrono::duration<double>(clock_type::now() - start).count();
  printf("%s through the driver: %ld frames in %.3f s: %.0f frames/s (%.2f us/frame)\n", form_name,
         received, s, received / s, s * 1e6 / double(received));
  pkt_close_driver();
  pdhost_uninstall();
}

}  // namespace

int main(int argc, char **argv) {
  long frames = argc > 1 ? atol(argv[1]) : 200000;
  dosmem_reset();
  loader_set_images(rx_segment_image, rx_segment_image_size, stub_startup_image, stub_startup_image_size);
  if (loader_boot(ZOLMARR != 0) != 0) return 1;
#if ZOLMARR
  // pkt_open_driver sets the receiver up in this form; without a driver do it here.
  {
    uint16_t seg = rm_first_segment();
    const uint16_t args[4] = {0, seg, rx_buf_count, rx_data_len};
    uint32_t stack = rm_linear(0x0700, 0x07F8);
    for (int i = 0; i < 4; i++) dosmem_pokew(stack + 2 * uint32_t(i), args[i]);
    cpu_regs r{};
    r.ss = 0x0700;
    r.sp = 0x07F8;
    cpu_far_call(seg, rx_image_setup_offset, &r);
  }
#endif
  pkt_class = 1;
  pkt_ip_offset = 14;
  bench_receive_path(frames);
  bench_through_driver(frames);
  return 0;
}
