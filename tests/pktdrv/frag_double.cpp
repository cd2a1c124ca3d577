// frag_double.cpp: see frag_double.h. Provides the kit's three names.
#include "frag_double.h"

#include "kit/tcpip.h"
#include "pktdrv/pktdrv.h"
#include "platform/dosmem.h"

frag_double frag;
int tcpip_frag_in_use;

void frag_reset() {
  frag = frag_double{};
  tcpip_frag_in_use = 0;
}

uint8_t *tcpip_frag_reassemble(uint8_t *ip) {
  frag.seen.push_back(ip);
  if (frag.keep) {
    uint8_t *flag = ip - pkt_ip_offset - 2;
#if ZOLMARR
    _farpokeb(dos_ds, uint32_t(flag - dosmem_host(0)), 2);  // the pool buffer in place
#else
    *flag = 2;  // the mirror slot
#endif
  }
  return frag.result;
}

void tcpip_frag_sweep() {
  frag.sweeps++;
  frag.seen_at_sweep = int(frag.seen.size());
}
