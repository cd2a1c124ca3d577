// kit_double.h: a stand-in for the TCP/IP kit's settings and the three kit calls the
// configuration keys make, so the reader is tested without a network stack.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Names given to tcpip_resolve, in order, and texts given to tcpip_add_gateway.
extern std::vector<std::string> double_resolved;
extern std::vector<std::string> double_gateways;

// Dotted quads resolve to themselves; the names below resolve to fixed addresses; any
// other name fails (0).
constexpr uint32_t double_mail_addr = 0x0A000009;    // "mail.example.org"
constexpr uint32_t double_dns_addr = 0x0A000035;     // "dns.example.org"

uint32_t double_quad(const char *text);   // 0 unless text is exactly a dotted quad

// Every kit setting back to the value it has when the reader runs; lists cleared.
void double_reset_kit();
