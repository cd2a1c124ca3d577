// image_check.cpp: the C++ side's copy of the receiver layout must match the one the
// 16-bit code was assembled with; the build passes the assembler's values in.
#include "pktdrv/receiver/image.h"
#include "pktdrv/pktdrv.h"

static_assert(rx_image_params_offset == RX_LAYOUT_PARAMS_OFFSET);
static_assert(rx_image_upcall_offset == RX_LAYOUT_UPCALL_OFFSET);
static_assert(rx_image_setup_offset == RX_LAYOUT_SETUP_OFFSET);
static_assert(stub_loader_paragraph == RX_LAYOUT_LOADER_PARA);
static_assert(stub_loader_entry == RX_LAYOUT_LOADER_ENTRY);
static_assert(rx_params_offset == rx_image_params_offset);
static_assert(rx_upcall_offset == rx_image_upcall_offset);
static_assert(rx_pool_size == RX_LAYOUT_POOL_SIZE && rx_data_len == RX_LAYOUT_DATA_LEN &&
              rx_buf_count == RX_LAYOUT_BUF_COUNT);
