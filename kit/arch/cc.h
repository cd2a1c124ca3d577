/* cc.h: lwIP's compiler and platform glue for the kit (Linux host, gcc). */
#ifndef KIT_ARCH_CC_H
#define KIT_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
/* A broken consistency rule inside the stack ends the program as the kit's own checks do.
 * It shows the rule's text only: lwIP's source file name is a path on the machine that built
 * the program, which means nothing to its user. */
void kit_lwip_assert(const char *message);
/* Random numbers from the operating system's generator (DNS ids and ports, DHCP xid). */
uint32_t kit_lwip_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) kit_lwip_assert(x)
#define LWIP_RAND() kit_lwip_rand()
#define LWIP_NO_INTTYPES_H 0

#endif
