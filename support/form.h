// form.h: what differs between the two programs built from this tree.
//
// ZOLMAR is the 32-bit protected-mode program (TLS, reserve-backed allocation);
// ZOLMARR is the 16-bit real-mode program (no TLS, 16-bit ints). The build passes
// ZOLMARR=0 or ZOLMARR=1. Code that must differ tests these names, not the macro
// scattered through function bodies.
#pragma once
#include <cstddef>
#include <cstdint>

#ifndef ZOLMARR
#error "build with ZOLMARR=0 (ZOLMAR) or ZOLMARR=1 (ZOLMARR)"
#endif

#if ZOLMARR
using dos_int = int16_t;     // the run time's int
using dos_uint = uint16_t;
using dos_size = uint16_t;   // the run time's size type: a block is at most 65,535 bytes
constexpr bool form_has_tls = false;
constexpr const char *form_name = "ZOLMARR";
#else
using dos_int = int32_t;
using dos_uint = uint32_t;
using dos_size = uint32_t;
constexpr bool form_has_tls = true;
constexpr const char *form_name = "ZOLMAR";
#endif

// The run time's errno values, which the socket layer sets (not the host's numbering).
constexpr int dos_EBADF = 6;
#if ZOLMARR
constexpr int dos_EMFILE = 4;
#else
constexpr int dos_EMFILE = 17;
#endif
