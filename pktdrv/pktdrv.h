// pktdrv.h: the link to the DOS packet driver beneath the TCP/IP kit.
//
// Finds the driver on interrupts 0x60..0x80, registers the real-mode receiver for IP
// (and ARP on Ethernet), sends frames through conventional memory and hands received
// frames from the receive pool to the kit. Main line only: the receiver fills the
// pool at interrupt time and the flag bytes are the whole hand-over.
//
// Where things are (pktdrv_pm.cpp, pktdrv_rm.cpp):
//   ZOLMAR:  pool at TB - 0x4E00, receiver at ((TB >> 4) - 0x4E0):0x3E9C, scratch area
//            (type words, hardware address, 4096-byte send buffer) at TB + TB size +
//            0x800, where TB is the loader's transfer buffer (_go32_info_block).
//   ZOLMARR: pool and receiver in the first segment (rm_first_segment()), the type words
//            and hardware address in the program's data area at segment 0x1A90.
#pragma once
#include <cstdint>
#include "support/form.h"

constexpr int rx_buf_count = 10;
constexpr int rx_data_len = 1600;
constexpr int rx_buf_size = rx_data_len + 2;             // flag, spare, data
constexpr int rx_pool_size = rx_buf_count * rx_buf_size; // 16,020
constexpr uint16_t rx_params_offset = 0x3E94;            // upcall_params in the receiver segment
constexpr uint16_t rx_upcall_offset = 0x3E9C;            // pkt_upcall entry
constexpr int pkt_send_max = 4096;                       // ZOLMAR's send buffer

extern uint16_t pkt_int;         // the driver's interrupt, once found
extern int16_t pkt_class;        // 1 Ethernet, 6 SLIP; 1 until the driver says otherwise
extern int16_t pkt_ip_offset;    // 14 Ethernet, 0 SLIP
extern uint16_t pkt_ip_handle;
extern uint16_t pkt_arp_handle;  // Ethernet only
extern uint8_t pkt_hwaddr[6];

// Opening: search the vectors for "PKT DRVR" three bytes past the handler's entry
// (lowest vector wins), driver_info for the class (a driver without it is probed:
// access_type for class 1 with interface types 1..127, then class 6; the first class
// that takes a type is used, so Ethernet wins when both would; each probe handle is
// released at once), access_type for IP and on Ethernet for ARP with the receiver,
// get_address. On any failure the registrations made are released, one line is
// printed through con_outs and the open fails:
//   "NO PACKET DRIVER FOUND.\n", "ERROR: only Ethernet or SLIP packet drivers allowed.\n",
//   "ERROR initializing packet driver.\n" (probe found no class),
//   "ERROR # 0x" XX " accessing packet driver.\n" (XX: the driver's code, upper-case hex),
//   "ERROR reading ethernet address.\n".
#if ZOLMARR
int pkt_open_driver();           // sets the receiver up first; 0 success, 1 failure
uint8_t *pkt_hw_address();       // runs pkt_open_driver; pkt_hwaddr, or null
#else
uint8_t *pkt_open_driver();      // pkt_hwaddr, or null after its message
// The protected-mode copies of the pool's buffers, slot i for buffer i, laid out as
// rx_buf; the kit's reassembly writes 2 into a slot's flag byte to keep it.
extern uint8_t rx_mirror[rx_buf_count][rx_buf_size];
#endif
// Releases ARP (unless SLIP), then IP, whatever the first gave; a failure prints
// "ERROR releasing packet driver for ARP.\n" / "... for IP.\n". Resets nothing.
void pkt_close_driver();

// Up to five send_pkt calls, back to back: 0 when one was accepted, 1 after five
// refusals (nothing printed). A negative length is refused at once (1). ZOLMAR copies
// the frame into its send buffer once and ends the program through breakout
// ("pkt_send", 48) for a length over 4096; ZOLMARR has no limit and hands the driver
// the frame where it lies (a frame outside conventional memory is copied first).
int pkt_send(const uint8_t *frame, int length);
// Zeroes all 16,020 bytes of the pool: frees every buffer, pending frames too.
void pkt_clear_pool();
// ip = a frame pointer from pkt_poll or the reassembly + pkt_ip_offset: writes 0 into
// that buffer's pool flag. A pointer that names no buffer is ignored.
void pkt_free_buffer(uint8_t *ip);
// The next frame to process (mirror slot + 2 in ZOLMAR, pool buffer + 2 in ZOLMARR),
// or null. Runs tcpip_frag_sweep first while reassembly is in use. Fragments (any of
// reserved, MF or offset bits) go to tcpip_frag_reassemble, whose completed datagram
// is returned at once. Otherwise the lowest key wins, the key being the bytes at
// header + 4 and + 5 read little-endian; the later buffer wins a tie. An offered frame
// stays pending, and is offered again, until it is freed.
uint8_t *pkt_poll();
