// start.cpp: what happens before main, in place of DOS loading the program.
//
// Compiled into each program (ZOLMARR says which form). The packet driver is installed
// first, as it would have been loaded before the program; then the loader lays the
// program's 16-bit code into conventional memory and, in ZOLMAR, runs its start-up
// code, which points the receiver at its pool before the 32-bit program starts.
#include <cstdio>
#include <cstdlib>

#include "pktdrv/receiver/image.h"
#include "platform/go32.h"
#include "platform/pdhost.h"

#ifndef ZOLMARR
#error "start.cpp is built for one of the two forms"
#endif

__attribute__((constructor)) static void start_program() {
  if (pdhost_install_from_env() != 0) {
    printf("Cannot install the packet driver (PKTDRV).\n");
    exit(1);
  }
  loader_set_images(rx_segment_image, rx_segment_image_size, stub_startup_image,
                    stub_startup_image_size);
  if (loader_boot(ZOLMARR != 0) != 0) {
    printf("Cannot load the program into conventional memory.\n");
    exit(1);
  }
}
