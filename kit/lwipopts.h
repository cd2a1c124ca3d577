/* lwipopts.h: lwIP's build options for the kit.
 *
 * One thread, no operating system (NO_SYS), raw API only, IPv4 over the packet driver.
 * The limits below follow from the packet driver's receive pool: ten 1600-byte buffers,
 * so the peer may never have more frames in flight than the pool can hold.
 */
#ifndef KIT_LWIPOPTS_H
#define KIT_LWIPOPTS_H

#define NO_SYS                      1
#define SYS_LIGHTWEIGHT_PROT        0
#define LWIP_NETCONN                0
#define LWIP_SOCKET                 0
#define LWIP_TIMERS                 1

#define LWIP_IPV4                   1
#define LWIP_IPV6                   0
#define LWIP_ARP                    1
#define LWIP_ETHERNET               1
#define ETHARP_SUPPORT_VLAN         0
#define LWIP_ICMP                   1
#define LWIP_RAW                    0
#define LWIP_UDP                    1
#define LWIP_TCP                    1
#define LWIP_IGMP                   0
#define LWIP_AUTOIP                 0
#define LWIP_SINGLE_NETIF           0  /* extra interfaces carry the MULTIHOMES addresses */
#define LWIP_NETIF_HOSTNAME         1  /* DHCP option 12 */
#define LWIP_NETIF_LOOPBACK         0
#define LWIP_HAVE_LOOPIF            0

/* Fragments are reassembled by the kit inside the packet driver's pool buffers (they
 * are handed over before lwIP sees them), and we never send datagrams above the MTU. */
#define IP_REASSEMBLY               0
#define IP_FRAG                     0

#define LWIP_DHCP                   1
/* Room for a request's options: RFC 2131's 312 bytes, not lwIP's minimum of 68. A request
 * may carry a 49-character HOSTNAME beside the requested address, the server's id, the
 * parameter list (with the domain) and the client identifier; in 68 bytes a name of more
 * than 40 characters trips lwIP's check. Requests are still sent padded to 68 bytes only. */
#define DHCP_OPTIONS_LEN            312
#define DHCP_DOES_ARP_CHECK         0  /* the address check costs start-up time on every run */
#define LWIP_DHCP_MAX_DNS_SERVERS   4
#define LWIP_DNS                    1
#define DNS_MAX_SERVERS             10 /* NAMESERVER keeps up to ten */
#define DNS_TABLE_SIZE              4
#define DNS_MAX_NAME_LENGTH         256

/* Memory: a static heap and pools, sized for at most 16 sockets of one session. */
#define MEM_ALIGNMENT               8
#define MEM_SIZE                    (128 * 1024)
#define MEMP_NUM_PBUF               32
#define MEMP_NUM_UDP_PCB            6
#define MEMP_NUM_TCP_PCB            20
#define MEMP_NUM_TCP_PCB_LISTEN     2
#define MEMP_NUM_TCP_SEG            192
#define MEMP_NUM_ARP_QUEUE          16
/* A pool buffer holds a whole frame of the largest size the driver delivers. */
#define PBUF_POOL_SIZE              48
#define PBUF_POOL_BUFSIZE           1536

/* The MSS setting is read at run time (MSS key); lwIP takes it wherever it uses TCP_MSS:
 * the option in our SYN and the cap on what we send. */
#ifdef __cplusplus
extern "C" unsigned short lwip_kit_mss;
#else
extern unsigned short lwip_kit_mss;
#endif
#define TCP_MSS                     lwip_kit_mss
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
/* Every received segment is checksummed on the main line: the routine that sums eight
 * bytes a step, not the default's two. */
#define LWIP_CHKSUM_ALGORITHM       3
#define TCP_CALCULATE_EFF_SEND_MSS  1
/* The window is fixed by the full-size segment, not by TCP_MSS: slirp (and other peers)
 * send 1460-byte segments whatever MSS we announce, and each segment takes one of the
 * ten pool buffers. A window of sixteen keeps a stream moving while the main line works
 * on the last segments: what the pool cannot take waits in the card's ring of 64 frames
 * and is offered again as buffers come free. The window, not the pool, bounds the
 * transfer's speed (each window is one round trip through the driver's thread and the
 * main line). */
#define KIT_FULL_SEGMENT            1460
#define TCP_WND                     (16 * KIT_FULL_SEGMENT)
#define TCP_WND_UPDATE_THRESHOLD    (TCP_WND / 4)
/* Sending costs the pool nothing (only acknowledgements come back), so the send buffer
 * may be larger than the window. */
#define TCP_SND_BUF                 (32 * KIT_FULL_SEGMENT)
#define TCP_SND_QUEUELEN            128
#define TCP_SNDLOWAT                (TCP_SND_BUF / 2)
#define TCP_SNDQUEUELOWAT           64
#define TCP_OVERSIZE                KIT_FULL_SEGMENT
#define TCP_QUEUE_OOSEQ             1
/* The pool hands frames over lowest IP identification first, with its bytes swapped, so
 * segments of one window can reach TCP out of order: the queue holds a whole window
 * and more, or a segment dropped from it stops the stream until the peer's time-out. */
#define TCP_OOSEQ_MAX_PBUFS         24
#define LWIP_TCP_KEEPALIVE          0
#define LWIP_WND_SCALE              0
#define LWIP_TCP_TIMESTAMPS         0
#define LWIP_CALLBACK_API           1

#define LWIP_STATS                  0
#define LWIP_DEBUG                  0

#define LWIP_HOOK_FILENAME          "kit/lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  kit_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))
#define LWIP_HOOK_ETHARP_GET_GW(netif, dest) kit_route_gw((netif), (dest))
#define LWIP_HOOK_DHCP_APPEND_OPTIONS(netif, dhcp, state, msg, msg_type, options_len_ptr) \
  kit_dhcp_append((netif), (msg), (msg_type), (options_len_ptr))
#define LWIP_HOOK_DHCP_PARSE_OPTION(netif, dhcp, state, msg, msg_type, option, len, pbuf, offset) \
  kit_dhcp_option((option), (len), (pbuf), (offset))

#endif
