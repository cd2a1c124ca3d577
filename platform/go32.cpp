// go32.cpp: the loader stand-in.
//
// Plays DOS loading the executable and the go32 stub loader taking over: the image
// goes into conventional memory as the real executable's load image would, the
// start-up code runs on the CPU exactly as DOS would enter it, and the loader's entry
// point is a host trap where we note the machine state and fill the run time's
// start-up information from the loader's information block.
#include "platform/go32.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/dosmem.h"
#include "support/console.h"

go32_info_block _go32_info_block;

namespace {

const uint8_t *rx_image = nullptr;
unsigned rx_image_size = 0;
const uint8_t *startup_image = nullptr;
unsigned startup_image_size = 0;
uint16_t first_segment = 0;
cpu_regs entry_state;
bool entry_reached = false;

constexpr uint16_t loader_seg = dosmem_load_seg + go32_loader_para;

// The stub loader's information block (84 bytes), as its start-up reads it.
struct stub_info {
  char magic[16];            // "go32stub, v 2.02"
  uint32_t size;             // of this block
  uint32_t minstack;         // 64 KB
  uint32_t memory_handle;
  uint32_t initial_size;
  uint16_t minkeep;          // transfer buffer size
  uint16_t ds_selector;
  uint16_t ds_segment;
  uint16_t psp_selector;
  uint16_t cs_selector;
  uint16_t env_size;
  char basename[8];
  char argv0[16];
  char dpmi_server[16];      // started when no DPMI host is present
} __attribute__((packed));
static_assert(sizeof(stub_info) == go32_stub_info_size);

void on_loader_entry(cpu_regs *regs, void *) {
  entry_state = *regs;
  entry_state.ip = uint16_t(regs->ip - 2);   // the entry itself, not behind the INT
  entry_reached = true;
}

void lay_psp() {
  uint32_t psp = rm_linear(dosmem_psp_seg, 0);
  const uint8_t int20[] = {0xCD, 0x20};
  dosmemput(int20, sizeof int20, psp);
  dosmem_pokew(psp + 2, 0xA000);           // first segment past the memory DOS gave
  dosmem_pokeb(psp + 0x81, 0x0D);          // empty command tail
}

void lay_loader() {
  stub_info info{};
  memcpy(info.magic, "go32stub, v 2.02", 16);
  info.size = sizeof info;
  info.minstack = 0x10000;
  info.minkeep = uint16_t(go32_transfer_buffer_size);
  memcpy(info.basename, "ZOLMAR", 6);
  memcpy(info.dpmi_server, "CWSDPMI.EXE", 11);
  dosmemput(&info, sizeof info, rm_linear(loader_seg, 0));
  // The entry: hand over to the stand-in, then end the run at the CPU's sentinel.
  const uint8_t entry[] = {0xCD, cpu_trap_loader, 0xEA, 0x00, 0x00,
                           uint8_t(dosmem_sentinel_seg), uint8_t(dosmem_sentinel_seg >> 8)};
  dosmemput(entry, sizeof entry, rm_linear(loader_seg, go32_loader_entry));
}

int boot_protected_form() {
  unsigned stub_para = (rx_image_size + 15) / 16;
  if (stub_para * 16 + startup_image_size > go32_loader_para * 16u) {
    con_fprintf(stderr, "loader: the start-up code runs into the loader\n");
    return -1;
  }
  uint16_t stub_seg = uint16_t(dosmem_load_seg + stub_para);
  dosmemput(startup_image, startup_image_size, rm_linear(stub_seg, 0));
  lay_loader();

  cpu_regs regs{};
  regs.ds = regs.es = dosmem_psp_seg;
  regs.ss = loader_seg;
  regs.sp = go32_loader_sp;
  regs.flags = cpu_flag_if;
  entry_reached = false;
  cpu_set_trap(cpu_trap_loader, on_loader_entry, nullptr);
  int rc = cpu_jump(stub_seg, 0, &regs);
  cpu_set_trap(cpu_trap_loader, nullptr, nullptr);
  if (rc != 0 || !entry_reached) {
    con_fprintf(stderr, "loader: the start-up code did not reach the loader (%s)\n",
                rc ? cpu_last_fault() : "it returned");
    return -1;
  }
  // The run time's start-up information, as it reads it from the loader's block.
  uint32_t tb = rm_linear(loader_seg, 0);
  _go32_info_block.size_of_transfer_buffer = dosmem_peekw(tb + offsetof(stub_info, minkeep));
  _go32_info_block.linear_address_of_transfer_buffer = tb;
  _go32_info_block.selector_for_linear_memory = dos_ds;
  _go32_info_block.load_segment = dosmem_load_seg;
  return 0;
}

}  // namespace

uint16_t rm_first_segment() { return first_segment; }

void loader_set_images(const uint8_t *rx_segment, unsigned rx_segment_size,
                       const uint8_t *startup, unsigned startup_size) {
  rx_image = rx_segment;
  rx_image_size = rx_segment_size;
  startup_image = startup;
  startup_image_size = startup_size;
}

const cpu_regs *loader_entry_state() { return &entry_state; }

int loader_boot(bool real_mode_form) {
  _go32_info_block = {};
  first_segment = 0;
  entry_state = {};
  if (!rx_image || rx_image_size == 0 || rx_image_size > 0x10000 ||
      (!real_mode_form && !startup_image)) {
    con_fprintf(stderr, "loader: no program image\n");
    return -1;
  }
  uint32_t psp = rm_linear(dosmem_psp_seg, 0);
  dosmem_fill(psp, dosmem_program_end - psp, 0);
  lay_psp();
  dosmemput(rx_image, rx_image_size, rm_linear(dosmem_load_seg, 0));
  if (real_mode_form) {
    first_segment = dosmem_load_seg;
    _go32_info_block.selector_for_linear_memory = dos_ds;
    _go32_info_block.load_segment = dosmem_load_seg;
    return 0;
  }
  return boot_protected_form();
}
