// The loader stand-in: the load image in conventional memory, the start-up code's run
// up to the loader's entry, and the addresses the 32-bit side derives from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/cpu.h"
#include "platform/dosmem.h"
#include "platform/go32.h"
#if HAVE_RX_IMAGE
#include "pktdrv/receiver/image.h"
#endif

namespace {

// A stand-in receiver segment: a zero pool and parameter words, and at 0x3F00 a setter
// that stores its four stack words (offset, segment, count, length) into them.
std::vector<uint8_t> tiny_rx_segment() {
  const uint8_t setup[] = {0x55, 0x89, 0xE5, 0x50,                  // push bp; mov bp,sp; push ax
                           0x8B, 0x46, 0x06, 0x2E, 0xA3, 0x98, 0x3E,  // [cs:3E98] = offset
                           0x8B, 0x46, 0x08, 0x2E, 0xA3, 0x9A, 0x3E,  // [cs:3E9A] = segment
                           0x8B, 0x46, 0x0A, 0x2E, 0xA3, 0x94, 0x3E,  // [cs:3E94] = count
                           0x8B, 0x46, 0x0C, 0x2E, 0xA3, 0x96, 0x3E,  // [cs:3E96] = length
                           0x58, 0x5D, 0xCB};                        // pop ax; pop bp; retf
  std::vector<uint8_t> seg(0x3F00 + sizeof setup, 0);
  memcpy(seg.data() + 0x3F00, setup, sizeof setup);
  return seg;
}

// A stand-in start-up: saves DS/ES, calls the setter with (0, 1000h, 10, 1600), spoils
// DS/ES, restores them and jumps to the loader's entry.
const std::vector<uint8_t> tiny_startup = {
    0x1E, 0x06,                          // push ds; push es
    0xB8, 0x40, 0x06, 0x50,              // push 1600
    0xB8, 0x0A, 0x00, 0x50,              // push 10
    0xB8, 0x00, 0x10, 0x50,              // push 1000h
    0x31, 0xC0, 0x50,                    // push 0
    0x9A, 0x00, 0x3F, 0x00, 0x10,        // call far 1000:3F00
    0x83, 0xC4, 0x08,                    // add sp,8
    0xB8, 0x34, 0x12, 0x8E, 0xD8, 0x8E, 0xC0,   // ds = es = 1234h
    0x07, 0x1F,                          // pop es; pop ds
    0xEA, 0x54, 0x00, 0xE0, 0x14};       // jmp far 14E0:0054

struct image_set {
  const char *name;
  const uint8_t *rx;
  unsigned rx_size;
  const uint8_t *startup;
  unsigned startup_size;
};

std::vector<image_set> image_sets() {
  static std::vector<uint8_t> rx = tiny_rx_segment();
  std::vector<image_set> sets = {
      {"stand-in images", rx.data(), unsigned(rx.size()), tiny_startup.data(),
       unsigned(tiny_startup.size())}};
#if HAVE_RX_IMAGE
  sets.push_back({"the program's images", rx_segment_image, rx_segment_image_size,
                  stub_startup_image, stub_startup_image_size});
#endif
  return sets;
}

struct LoaderTest : ::testing::Test {
  void SetUp() override { dosmem_reset(); }
};

TEST_F(LoaderTest, ProtectedFormLaysTheImageAndRunsTheStartUp) {
  for (const image_set &set : image_sets()) {
    SCOPED_TRACE(set.name);
    dosmem_reset();
    // Something resident below the program and a vector: the loader leaves them.
    dosmem_pokew(0x60 * 4, 0x0000);
    dosmem_pokew(0x60 * 4 + 2, dosmem_driver_seg);
    dosmem_pokeb(rm_linear(dosmem_driver_seg, 3), 'P');
    dosmem_pokeb(dosmem_program_end, 0xA5);
    loader_set_images(set.rx, set.rx_size, set.startup, set.startup_size);
    ASSERT_EQ(loader_boot(false), 0) << cpu_last_fault();

    // The run time's start-up information.
    uint32_t tb = _go32_info_block.linear_address_of_transfer_buffer;
    EXPECT_EQ(tb, 0x14E00u);
    EXPECT_EQ(_go32_info_block.size_of_transfer_buffer, 0x4000u);
    EXPECT_EQ(_go32_info_block.selector_for_linear_memory, dos_ds);
    // What the 32-bit side derives from the transfer buffer.
    uint32_t pool = tb - 0x4E00;
    uint16_t rx_seg = uint16_t((tb >> 4) - 0x4E0);
    EXPECT_EQ(pool, rm_linear(dosmem_load_seg, 0));
    EXPECT_EQ(rx_seg, _go32_info_block.load_segment);
    EXPECT_EQ(rm_linear(dosmem_psp_seg, 0) + 0x100 + 0x4E00 + 0x4000 + 6912, dosmem_program_end);

    // The start-up pointed the receiver at its pool.
    uint32_t params = rm_linear(rx_seg, 0x3E94);
    EXPECT_EQ(dosmem_peekw(params), 10);
    EXPECT_EQ(dosmem_peekw(params + 2), 1600);
    EXPECT_EQ(dosmem_peekw(params + 4), 0);
    EXPECT_EQ(dosmem_peekw(params + 6), rx_seg);
    std::vector<uint8_t> p(16020);
    dosmemget(pool, p.size(), p.data());
    EXPECT_EQ(std::count(p.begin(), p.end(), 0), 16020);
    EXPECT_EQ(memcmp(dosmem_host(pool + 0x3E9C), set.rx + 0x3E9C, set.rx_size - 0x3E9C), 0);

    // The machine state at the loader's entry: what DOS gave the program.
    const cpu_regs *at = loader_entry_state();
    EXPECT_EQ(at->cs, 0x14E0);
    EXPECT_EQ(at->ip, 0x0054);
    EXPECT_EQ(at->ds, dosmem_psp_seg);
    EXPECT_EQ(at->es, dosmem_psp_seg);
    EXPECT_EQ(at->ss, 0x14E0);
    EXPECT_EQ(at->sp, go32_loader_sp);
    EXPECT_TRUE(at->flags & cpu_flag_if);

    // The loader's information block.
    char magic[17] = {};
    dosmemget(tb, 16, magic);
    EXPECT_STREQ(magic, "go32stub, v 2.02");
    EXPECT_EQ(dosmem_peekw(tb + 16), 84);
    EXPECT_EQ(dosmem_peekw(tb + 20) | dosmem_peekw(tb + 22) << 16, 0x10000);
    EXPECT_EQ(dosmem_peekw(tb + 32), 0x4000);
    char server[17] = {};
    dosmemget(tb + 68, 16, server);
    EXPECT_STREQ(server, "CWSDPMI.EXE");
    EXPECT_EQ(dosmem_peekb(rm_linear(dosmem_psp_seg, 0)), 0xCD);

    // Left alone.
    EXPECT_EQ(dosmem_peekw(0x60 * 4 + 2), dosmem_driver_seg);
    EXPECT_EQ(dosmem_peekb(rm_linear(dosmem_driver_seg, 3)), 'P');
    EXPECT_EQ(dosmem_peekb(dosmem_program_end), 0xA5);
  }
}

TEST_F(LoaderTest, RealModeFormLaysOnlyTheReceiverSegment) {
  for (const image_set &set : image_sets()) {
    SCOPED_TRACE(set.name);
    dosmem_reset();
    loader_set_images(set.rx, set.rx_size, set.startup, set.startup_size);
    ASSERT_EQ(loader_boot(true), 0);
    EXPECT_EQ(rm_first_segment(), dosmem_load_seg);
    EXPECT_EQ(memcmp(dosmem_host(rm_linear(rm_first_segment(), 0)), set.rx, set.rx_size), 0);
    // Nothing ran: the receiver waits for the interface to set it up.
    EXPECT_EQ(dosmem_peekw(rm_linear(rm_first_segment(), 0x3E94)), 0);
    EXPECT_EQ(dosmem_peekb(0x14E00), 0);
    EXPECT_EQ(_go32_info_block.linear_address_of_transfer_buffer, 0u);
  }
}

TEST_F(LoaderTest, BadImagesFailTheBoot) {
  std::vector<uint8_t> rx = tiny_rx_segment();
  std::vector<uint8_t> returns = {0xCB};               // retf: never reaches the loader
  std::vector<uint8_t> faults = {0xE4, 0x60};          // in al,60h
  unsigned room = 0x4E00 - (unsigned(rx.size()) + 15) / 16 * 16;
  std::vector<uint8_t> big(room + 1, 0x90);            // runs into the loader
  struct {
    const char *name;
    const uint8_t *rx;
    unsigned rx_size;
    const std::vector<uint8_t> *startup;
  } cases[] = {
      {"no images", nullptr, 0, nullptr},
      {"start-up returns", rx.data(), unsigned(rx.size()), &returns},
      {"start-up faults", rx.data(), unsigned(rx.size()), &faults},
      {"start-up too big", rx.data(), unsigned(rx.size()), &big},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    loader_set_images(c.rx, c.rx_size, c.startup ? c.startup->data() : nullptr,
                      c.startup ? unsigned(c.startup->size()) : 0);
    EXPECT_EQ(loader_boot(false), -1);
    EXPECT_EQ(_go32_info_block.linear_address_of_transfer_buffer, 0u);
  }
}

#if HAVE_RX_IMAGE
// The booted receiver is live: a frame gets the lowest free buffer.
TEST_F(LoaderTest, ReceiverIsReadyAfterTheBoot) {
  loader_set_images(rx_segment_image, rx_segment_image_size, stub_startup_image,
                    stub_startup_image_size);
  ASSERT_EQ(loader_boot(false), 0);
  cpu_regs r{};
  r.ecx = 60;
  ASSERT_EQ(cpu_far_call(dosmem_load_seg, 0x3E9C, &r), 0) << cpu_last_fault();
  EXPECT_EQ(r.es, dosmem_load_seg);
  EXPECT_EQ(r.edi & 0xFFFF, 2u);
}
#endif

}  // namespace
