// kit_double.h: a scripted stand-in for the TCP/IP kit beneath the socket layer.
//
// The script says how the next open, waits and writes turn out; every kit call is
// logged, so a test sees exactly what the layer asked of the kit and in which order.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum double_event { EV_DATA, EV_CLOSED, EV_TIMEOUT };

struct double_input {
  double_event event;
  std::string data;   // EV_DATA: the bytes that have arrived
};

struct double_script {
  int open_result = 1;          // tcpip_open: non-zero when started
  int wait_open_result = 0;     // 0 established, -1 failed
  std::string error_text;       // tcpip_error's text
  bool error_null = false;      // tcpip_error gives null
  std::deque<double_input> input;   // what each tcpip_wait_input or _data finds, in turn
  bool alive = true;            // tcpip_write queues all (else 0) and tcpip_tick reports it
  int wait_closed_result = 1;   // 1 gone, -1 time-out
};

extern double_script script;
extern std::vector<std::string> kit_log;   // "open 1099 0a000001 110", "wait_input 30", ...
extern int init_calls;                     // tcpip_init calls
extern uint16_t in_wait_during_open;       // tcpip_in_wait as tcpip_wait_open saw it
extern std::vector<void *> opened_records; // records handed to tcpip_open

void double_reset();
