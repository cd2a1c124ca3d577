// rx_machine.cpp: see rx_machine.h.
#include "rx_machine.h"

#include "pktdrv/pktdrv.h"
#include "pktdrv/receiver/image.h"
#include "platform/dosmem.h"

void rx_load(uint16_t seg) { dosmemput(rx_segment_image, rx_segment_image_size, rm_linear(seg, 0)); }

int rx_call(uint16_t seg, uint16_t off, cpu_regs *regs) {
  // SS and SP both zero mean the caller chose no stack. The two upcall helpers rely on this;
  // rx_setup passes its own SP because its arguments already lie there.
  if (regs->ss == 0 && regs->sp == 0) {
    regs->ss = test_stack_segment;
    regs->sp = test_stack_top;
  }
  return cpu_far_call(seg, off, regs);
}

cpu_regs rx_setup(uint16_t seg, uint16_t pool_off, uint16_t pool_seg, uint16_t count, uint16_t len) {
  const uint16_t args[4] = {pool_off, pool_seg, count, len};
  // Four words take 8 bytes, so SP starts at 0x07F8 with pool_off lowest; the far call pushes its
  // return address below them.
  uint16_t sp = test_stack_top - 8;
  for (int i = 0; i < 4; i++) _farpokew(dos_ds, rm_linear(test_stack_segment, uint16_t(sp + 2 * i)), args[i]);
  cpu_regs r{};
  r.ss = test_stack_segment;
  r.sp = sp;
  r.flags = 0x0202;
  rx_call(seg, rx_image_setup_offset, &r);
  return r;
}

cpu_regs rx_first_call(uint16_t seg, uint16_t length) {
  cpu_regs r{};
  r.eax = 0;
  r.ecx = length;
  r.ds = 0x2222;
  // Nonzero ES and DI going in show that a refusal's 0:0 was written by the receiver.
  r.es = 0x3333;
  r.edi = 0x4444;
  r.flags = 0x0202;
  rx_call(seg, rx_upcall_offset, &r);
  return r;
}

cpu_regs rx_second_call(uint16_t seg, uint16_t ds, uint16_t si) {
  cpu_regs r{};
  r.eax = 1;
  r.ds = ds;
  r.esi = si;
  r.flags = 0x0202;
  rx_call(seg, rx_upcall_offset, &r);
  return r;
}

// The flag is the buffer's first byte, two below its frame data.
uint32_t rx_flag_at(uint16_t seg, int i) { return rm_linear(seg, 0) + uint32_t(i) * rx_buf_size; }
