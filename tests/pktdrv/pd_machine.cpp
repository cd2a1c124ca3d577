// pd_machine.cpp: see pd_machine.h.
#include "pd_machine.h"

#include <cstring>

#include "platform/dosmem.h"
#include "platform/go32.h"
#include "pktdrv/receiver/image.h"
#include "rx_machine.h"

#if ZOLMARR
uint16_t pd_rx_segment() { return rm_first_segment(); }
uint8_t *pd_frame(int i) { return dosmem_host(pd_pool() + uint32_t(i) * rx_buf_size + 2); }
uint8_t *pd_kit_open() { return pkt_hw_address(); }
#else
uint16_t pd_rx_segment() { return uint16_t(pd_tb_segment - 0x4E0); }
uint8_t *pd_frame(int i) { return &rx_mirror[i][2]; }
uint8_t *pd_kit_open() { return pkt_open_driver(); }
#endif

uint32_t pd_pool() { return rm_linear(pd_rx_segment(), 0); }
uint8_t pd_pool_flag(int i) { return _farpeekb(dos_ds, pd_pool() + uint32_t(i) * rx_buf_size); }

// As the program starts: the loader stand-in lays the real images and, for ZOLMAR,
// runs the real stub start-up code, which sets the receiver up.
void pd_machine_reset() {
  dosmem_reset();
  pkt_int = 0;
  pkt_class = 1;
  pkt_ip_offset = 0;
  pkt_ip_handle = pkt_arp_handle = 0;
  memset(pkt_hwaddr, 0, sizeof pkt_hwaddr);
#if !ZOLMARR
  memset(rx_mirror, 0, sizeof rx_mirror);
#endif
  loader_set_images(rx_segment_image, rx_segment_image_size, stub_startup_image, stub_startup_image_size);
  ASSERT_EQ(loader_boot(ZOLMARR != 0), 0);
#if !ZOLMARR
  ASSERT_EQ(_go32_info_block.linear_address_of_transfer_buffer, rm_linear(pd_tb_segment, 0));
  ASSERT_EQ(_go32_info_block.size_of_transfer_buffer, 0x4000u);
#endif
}
