// fake_driver.cpp: see fake_driver.h.
#include "fake_driver.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/cpu.h"
#include "platform/dosmem.h"

namespace {

// Plays packet drivers inside the emulated machine. Planting writes a small real-mode stub, points
// an interrupt vector at it and binds the stub's trap to a handler. An interrupt then runs the
// stub, whose trap records the call's registers, runs the test's hook and answers in the caller's
// registers, with carry marking failure. The planted trap numbers are remembered so that one call
// can unbind them all.
std::set<uint8_t> planted;

void set_carry(cpu_regs *r, uint8_t error) {
  if (error) {
    r->flags |= 1;
    // The code goes in DH and DL is kept: error 2 with DX 0x1234 gives 0x0234.
    r->edx = (r->edx & ~0xFF00u) | uint32_t(error) << 8;
  } else {
    r->flags &= ~1;
  }
}

constexpr uint8_t BAD_HANDLE = 1, NO_CLASS = 2, NO_TYPE = 3, BAD_COMMAND = 11, CANT_SEND = 12;

std::vector<uint8_t> read(uint16_t seg, uint16_t off, unsigned n) {
  std::vector<uint8_t> v(n);
  if (n) dosmemget(rm_linear(seg, off), n, v.data());
  return v;
}

void access_type(fake_driver *d, const fake_call &c, cpu_regs *r) {
  bool accept;
  if (d->has_driver_info)
    accept = c.al == d->cls;
  else
    accept = d->probe_classes.count(c.al) && (c.bx == 0xFFFF || c.bx == d->probe_type);
  // Refusals return before a handle is taken, so next_handle and live change only on success.
  if (!accept) return set_carry(r, d->has_driver_info ? NO_CLASS : NO_TYPE);
  bool arp = c.type.size() == 2 && c.type[0] == 0x08 && c.type[1] == 0x06;
  uint8_t error = arp ? d->arp_access_error : d->ip_access_error;
  if (error) return set_carry(r, error);
  uint16_t h = d->next_handle++;
  d->live.insert(h);
  r->eax = (r->eax & ~0xFFFFu) | h;
  set_carry(r, 0);
}

void driver(cpu_regs *r, void *context) {
  auto *d = static_cast<fake_driver *>(context);
  fake_call c{uint8_t(r->eax >> 8), uint8_t(r->eax), uint16_t(r->ebx), uint16_t(r->ecx), uint16_t(r->edx),
              r->ds, uint16_t(r->esi), r->es, uint16_t(r->edi), {},
              dosmem_peekw(rm_linear(r->ss, uint16_t(r->sp + 4))), 0, rm_linear(r->ss, r->sp)};
  // Flushed first, so the file offset below counts text still in stdio's buffer.
  fflush(stdout);
  c.printed = long(lseek(1, 0, SEEK_CUR));
  if (c.ah == 2 || c.ah == 4) c.type = read(c.ds, c.si, c.cx);
  d->calls.push_back(c);
  // The hook gets the local copy, so a nested call that grows the calls vector can't invalidate
  // it.
  if (d->on_call) d->on_call(c);
  switch (c.ah) {
    case 1:
      if (!d->has_driver_info) return set_carry(r, BAD_COMMAND);
      r->ecx = (r->ecx & ~0xFFFFu) | uint32_t(d->cls) << 8;
      r->ebx = (r->ebx & ~0xFFFFu) | 1;
      r->edx = (r->edx & ~0xFFFFu) | 1;
      return set_carry(r, 0);
    case 2:
      return access_type(d, c, r);
    case 3:
      // A refused release leaves the handle in live.
      if (d->refuse_release.count(c.bx) || !d->live.count(c.bx)) return set_carry(r, BAD_HANDLE);
      d->live.erase(c.bx);
      return set_carry(r, 0);
    case 4:
      // With send_refusals at 2, two sends fail and the third succeeds.
      if (d->send_refusals > 0) {
        d->send_refusals--;
        return set_carry(r, CANT_SEND);
      }
      return set_carry(r, 0);
    case 6:
      if (d->address_error) return set_carry(r, d->address_error);
      if (c.cx < 6) return set_carry(r, 9);
      dosmemput(d->hwaddr, 6, rm_linear(c.es, c.di));
      r->ecx = (r->ecx & ~0xFFFFu) | 6;
      return set_carry(r, 0);
    default:
      return set_carry(r, BAD_COMMAND);
  }
}

}  // namespace

int fake_driver::count(uint8_t ah) const {
  int n = 0;
  for (auto &c : calls) n += c.ah == ah;
  return n;
}

void fake_plant(fake_driver *d, int n, uint16_t seg, uint8_t trap, int signature, const char *text) {
  // jmp near 0x20; the signature where asked; at 0x20: int trap; retf 2 (the driver's
  // own flags, carry included, go back to the caller instead of the pushed ones).
  uint8_t code[0x30] = {0xE9, 0x1D, 0x00};
  memcpy(code + signature, text, strlen(text));
  const uint8_t handler[] = {0xCD, trap, 0xCA, 0x02, 0x00};
  // Copied after the signature, so the handler's bytes win if the two overlap.
  memcpy(code + 0x20, handler, sizeof handler);
  dosmemput(code, sizeof code, rm_linear(seg, 0));
  _farpokew(dos_ds, uint32_t(n) * 4, 0);
  _farpokew(dos_ds, uint32_t(n) * 4 + 2, seg);
  // The trap keeps the raw pointer, so d must outlive it or be unplanted first.
  cpu_set_trap(trap, driver, d);
  planted.insert(trap);
}

// Only the traps go; the vectors and stub bytes stay in memory.
void fake_unplant_all() {
  for (uint8_t t : planted) cpu_set_trap(t, nullptr, nullptr);
  planted.clear();
}
