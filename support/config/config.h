// config.h: the configuration reader and the program's own settings.
//
// One pass over ZOLMAR.CFG (or TCP.CFG) sets both the TCP/IP kit's settings
// (declared in kit/tcpip.h) and the program's settings below.
#pragma once
#include <cstdint>
#include "support/form.h"

// The program's settings, with their defaults.
extern char pop3host[52];     // at most 49 characters; empty unless configured
extern dos_int pop3port;      // 1..65534, default 110
extern char b64usrid[52];     // stored, read by nothing
extern char b64passw[52];     // stored, read by nothing
extern char maildir[82];      // directory prefix (<= 67 chars), names written behind it
extern dos_int pop3sec;       // 0 off (ZOLMAR only)
extern dos_int rettime;       // days, default 90
extern dos_int htmlwid;       // default 0
extern dos_int textwid;       // default 77

extern const char *config_name;   // base name of the file, "ZOLMAR.CFG"

// Reads the configuration: path, or the start-up search when null. 0 when a file was
// read, -1 after "Config file not found\n".
int load_config(const char *path);
// Applies one complete name/value line (upper-cases name in place).
void cfg_keyword(char *name, char *value);
// Six hardware-address bytes from text into out; the text after them, or null.
const char *parse_hw_addr(const char *text, uint8_t out[6]);
// Adds address to list unless it is 0, already there, or the list holds max.
void add_unique_server(int *count, int max, uint32_t *list, uint32_t address);
void set_config_name(const char *name);
