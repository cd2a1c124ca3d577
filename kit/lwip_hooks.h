/* lwip_hooks.h: the kit's functions that lwIP calls through its hooks (see lwipopts.h).
 * Defined in the kit's C++ code with C linkage. */
#ifndef KIT_LWIP_HOOKS_H
#define KIT_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip4_addr.h"

struct netif;
struct pbuf;
struct dhcp_msg;

#ifdef __cplusplus
extern "C" {
#endif
/* Initial sequence number: a keyed hash of the connection's addresses and ports plus a
 * clock, so a third party cannot predict it. */
u32_t kit_tcp_isn(const ip4_addr_t *local_ip, u16_t local_port, const ip4_addr_t *remote_ip,
                  u16_t remote_port);
/* The gateway for a destination off the local subnet, from the GATEWAY table; null when
 * the table has none for it. */
const ip4_addr_t *kit_route_gw(struct netif *netif, const ip4_addr_t *dest);
/* Asks for the domain (option 15) in our DHCP messages, and adds the client identifier
 * (option 61) when the boot mode asks. */
void kit_dhcp_append(struct netif *netif, struct dhcp_msg *msg, u8_t msg_type, u16_t *options_len);
/* Sees each DHCP option lwIP does not decode itself (domain name, host name). */
void kit_dhcp_option(u8_t option, u8_t len, struct pbuf *p, u16_t offset);
#ifdef __cplusplus
}
#endif

#endif
