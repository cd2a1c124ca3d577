// dosfile.h (platform): the DOS file and date calls, on the host's file system.
//
// Paths are DOS paths: '\' and '/' both separate directories, a leading drive such as
// "C:" names the host's one drive (C:\MAIL\ is /MAIL/, C:X.CFG is X.CFG here), and
// names match without regard to case. Files the system creates get exactly the names
// it gives them. Handles are small ints; -1 reports failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

enum dos_open_mode { DOS_TEXT = 0, DOS_BINARY = 1 };

int dos_open_read(const char *path, int mode);       // read-only
int dos_creat(const char *path, int mode);           // create or truncate, write only
int dos_creatnew(const char *path);                  // write only, binary; fails if the name exists
// Counts: bytes moved, 0 at end of file, -1 on error.
int dos_read(int handle, void *buffer, unsigned count);
// The DOS write's result: 0 with the count written in *written, or a DOS error code.
int dos_write(int handle, const void *buffer, unsigned count, unsigned *written);
int dos_close(int handle);
int dos_remove(const char *path);                    // 0 or -1
int dos_rename(const char *from, const char *to);    // 0 or -1; replaces the target

struct dos_find {
  uint8_t attrib;
  uint16_t time, date;
  uint32_t size;
  char name[13];
};
constexpr unsigned DOS_ATTR_ALL = 0x17;              // files of any kind and directories
// 0 when an entry matching path (wildcards ? and *) with the attributes is found.
int dos_findfirst(const char *path, unsigned attrib, dos_find *found);

// The current date and time through the C library, with its time-zone variable.
time_t dos_time();
