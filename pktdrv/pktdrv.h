// pktdrv.h: the link to the DOS packet driver beneath the TCP/IP kit.
//
// Finds the driver on interrupts 0x60..0x80, registers the real-mode receiver for IP
// (and ARP on Ethernet), sends frames through conventional memory and hands received
// frames from the receive pool to the kit. Main line only: the receiver fills the
// pool at interrupt time and the flag bytes are the whole hand-over.
#pragma once
#include <cstdint>
#include "support/form.h"

constexpr int rx_buf_count = 10;
constexpr int rx_data_len = 1600;
constexpr int rx_buf_size = rx_data_len + 2;             // flag, spare, data
constexpr int rx_pool_size = rx_buf_count * rx_buf_size; // 16,020
constexpr uint16_t rx_params_offset = 0x3E94;            // upcall_params in the receiver segment
constexpr uint16_t rx_upcall_offset = 0x3E9C;            // pkt_upcall entry
constexpr int pkt_send_max = 4096;

extern uint16_t pkt_int;
extern int16_t pkt_class;        // 1 Ethernet, 6 SLIP
extern int16_t pkt_ip_offset;    // 14 Ethernet, 0 SLIP
extern uint16_t pkt_ip_handle;
extern uint16_t pkt_arp_handle;
extern uint8_t pkt_hwaddr[6];

#if ZOLMARR
int pkt_open_driver();           // 0 success, 1 failure (message printed)
uint8_t *pkt_hw_address();       // runs pkt_open_driver; the address, or null
#else
uint8_t *pkt_open_driver();      // pkt_hwaddr, or null after its message
extern uint8_t rx_mirror[rx_buf_count][rx_buf_size];
#endif
void pkt_close_driver();

int pkt_send(const uint8_t *frame, int length);  // 0 accepted, 1 after five refusals
void pkt_clear_pool();
void pkt_free_buffer(uint8_t *ip);   // ip = frame pointer from pkt_poll + pkt_ip_offset
uint8_t *pkt_poll();                 // next frame to process (slot + 2), or null
