// frag_double.h: a stand-in for the kit's fragment reassembly as pkt_poll uses it.
#pragma once
#include <cstdint>
#include <vector>

struct frag_double {
  std::vector<uint8_t *> seen;   // headers handed to tcpip_frag_reassemble, in order
  uint8_t *result = nullptr;     // what it returns
  bool keep = false;             // keep the fragment's buffer: mark its slot 2
  int sweeps = 0;
  int seen_at_sweep = -1;        // reassemble calls already made when the sweep ran
};
extern frag_double frag;
void frag_reset();
