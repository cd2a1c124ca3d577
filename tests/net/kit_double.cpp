// kit_double.cpp: the scripted kit calls and settings the socket layer uses.
#include "tests/net/kit_double.h"

#include <cstdio>
#include <cstring>

#include "kit/tcpip.h"

// Plays the TCP/IP kit for the socket tests without touching a network: opens, waits, reads,
// writes and closes append a line to kit_log and take their outcome from script. A wait reports
// what is at the front of script.input, and tcpip_fastread then consumes the data. All of this
// state is global, so double_reset has to run between cases.
uint16_t sockdelay = 30;
uint16_t tcpip_in_wait;
uint16_t tcpip_wait_cancel;

double_script script;
std::vector<std::string> kit_log;
int init_calls;
uint16_t in_wait_during_open;
std::vector<void *> opened_records;

// Leaves init_calls alone; a test that counts start-ups zeroes it itself.
void double_reset() {
  script = double_script();
  kit_log.clear();
  opened_records.clear();
  in_wait_during_open = 0;
  sockdelay = 30;
  tcpip_in_wait = 0;
  tcpip_wait_cancel = 0;
}

static void log(const char *format, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
  char line[96];
  snprintf(line, sizeof line, format, a, b, c);
  kit_log.push_back(line);
}

int tcpip_init() {
  init_calls++;
  return 0;
}

uint32_t tcpip_resolve(const char *name) {
  kit_log.push_back(std::string("resolve ") + name);
  return strcmp(name, "mail.example.org") == 0 ? 0x0A000009 : 0;
}

// Port 110 is 0x006E and becomes 0x6E00; the cast drops the bits shifted above 16.
uint16_t tcpip_swap16(uint16_t value) { return static_cast<uint16_t>(value >> 8 | value << 8); }

int tcpip_open(void *record, uint16_t local_port, uint32_t address, uint16_t port, tcpip_handler fn) {
  log("open %u %08x %u", local_port, address, port);
  if (fn) kit_log.push_back("open with a handler");
  opened_records.push_back(record);
  return script.open_result;
}

void tcpip_mode(void *, int mode) { log("mode %u", static_cast<unsigned>(mode)); }

int tcpip_wait_open(void *, int seconds, tcpip_handler, int *status) {
  log("wait_open %u", static_cast<unsigned>(seconds));
  // Sampled here because connect puts the old value back before it returns.
  in_wait_during_open = tcpip_in_wait;
  return *status = script.wait_open_result;
}

// Data and a close stay queued, so a close is reported again by every later wait; a scripted
// time-out is used up at once.
int tcpip_wait_input(void *, int seconds, tcpip_handler, int *status) {
  log("wait_input %u", static_cast<unsigned>(seconds));
  if (script.input.empty()) return *status = -1;   // a silent peer: the wait runs out
  switch (script.input.front().event) {
    case EV_DATA: return *status = 0;
    case EV_CLOSED: return *status = 1;
    default: script.input.pop_front(); return *status = -1;
  }
}

int tcpip_wait_data(void *, int seconds) {
  log("wait_data %u", static_cast<unsigned>(seconds));
  if (script.input.empty()) return -1;
  switch (script.input.front().event) {
    case EV_DATA: return 0;
    case EV_CLOSED: return 1;
    default: script.input.pop_front(); return -1;
  }
}

int tcpip_wait_closed(void *, int seconds, tcpip_handler, int *status) {
  log("wait_closed %u", static_cast<unsigned>(seconds));
  return *status = script.wait_closed_result;
}

const char *tcpip_error(void *) {
  return script.error_null ? nullptr : script.error_text.c_str();
}

int tcpip_fastread(void *, uint8_t *buffer, int length) {
  log("fastread %u", static_cast<unsigned>(length));
  if (script.input.empty() || script.input.front().event != EV_DATA) return 0;
  std::string &d = script.input.front().data;
  size_t n = d.size() < static_cast<size_t>(length) ? d.size() : static_cast<size_t>(length);
  memcpy(buffer, d.data(), n);
  d.erase(0, n);
  // With "hello world" queued, a read of 5 leaves " world"; the entry goes only once drained,
  // letting the next wait see the following event.
  if (d.empty()) script.input.pop_front();
  return static_cast<int>(n);
}

int tcpip_write(void *, const uint8_t *, int length) {
  log("write %u", static_cast<unsigned>(length));
  return script.alive ? length : 0;
}

int tcpip_tick(void *) {
  log("tick");
  return script.alive;
}

void tcpip_close(void *) { log("close"); }
