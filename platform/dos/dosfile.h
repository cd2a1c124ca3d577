// dosfile.h (platform): the DOS file and date calls, on the host's file system.
//
// Paths are DOS paths: '\' and '/' both separate directories, a leading drive such as
// "C:" names the host's one drive (C:\MAIL\ is /MAIL/, C:X.CFG is X.CFG here), and
// names match without regard to case. Files the system creates get exactly the names
// it gives them; creating over an existing file whose name differs only in case reuses
// that file, as DOS would. Handles are small ints; -1 reports failure (errno is the
// host's). Text mode and binary mode both move bytes unchanged: the readers treat CR
// and LF alike as line ends and the files the system writes are binary.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

enum dos_open_mode { DOS_TEXT = 0, DOS_BINARY = 1 };

// Read-only. -1 when the name is missing or names a directory.
int dos_open_read(const char *path, int mode);
// Create, or truncate an existing file, for writing only; the file is made writable.
// -1 when the name is a directory, the existing file is read-only, or the directory
// is missing.
int dos_creat(const char *path, int mode);
// Write only, binary; -1 (errno EEXIST) when an entry of that name exists in any case.
int dos_creatnew(const char *path);
// Counts: bytes moved, 0 at end of file, -1 on error.
int dos_read(int handle, void *buffer, unsigned count);
// The DOS write's result: 0 with the count written in *written (less than asked for
// when the disk is full, as on DOS), or a DOS error code with the count written so
// far: DOS_E_ACCESS (a handle not open for writing, permission), DOS_E_HANDLE (no such
// handle), DOS_E_WRITE_FAULT (any other failure of the device).
int dos_write(int handle, const void *buffer, unsigned count, unsigned *written);
int dos_close(int handle);                           // 0 or -1
// 0 or -1; -1 for a directory or a read-only file (DOS denies both).
int dos_remove(const char *path);
// 0 or -1. Replaces an existing target in one step, so there is never a moment
// without one (an existing target of another case is the one replaced); -1 when the
// source is missing, or the target is a directory or read-only.
int dos_rename(const char *from, const char *to);

// 0 or -1. DOS's rename, which never replaces: -1 (errno EEXIST) when an entry of the
// target's name exists in any case, so a name given this way was free at that moment.
int dos_rename_new(const char *from, const char *to);
// Puts everything written so far to the file system that holds the open file on
// stable storage (one flush of the whole file system, not of the one file). 0 or -1.
int dos_sync_fs(int handle);

constexpr int DOS_E_FILE_NOT_FOUND = 2;
constexpr int DOS_E_PATH_NOT_FOUND = 3;
constexpr int DOS_E_ACCESS = 5;
constexpr int DOS_E_HANDLE = 6;
constexpr int DOS_E_NO_MORE_FILES = 18;
constexpr int DOS_E_WRITE_FAULT = 29;

constexpr unsigned DOS_ATTR_READONLY = 0x01;
constexpr unsigned DOS_ATTR_HIDDEN = 0x02;         // host names beginning with '.'
constexpr unsigned DOS_ATTR_SYSTEM = 0x04;         // entries neither file nor directory
constexpr unsigned DOS_ATTR_DIRECTORY = 0x10;
constexpr unsigned DOS_ATTR_ARCHIVE = 0x20;        // set on every regular file
constexpr unsigned DOS_ATTR_ALL = 0x17;            // files of any kind and directories

struct dos_find {
  uint8_t attrib;
  uint16_t time, date;                               // DOS packed form, local time
  uint32_t size;
  char name[13];                                     // the host's name, cut to 12
};
// Looks in the directory of path for an entry whose name matches the last component
// (wildcards '?' one character, '*' any run, case ignored). Hidden, system and
// directory entries are found only when their bit is in attrib; read-only and plain
// files always. 0 with *found filled; DOS_E_PATH_NOT_FOUND when the directory cannot
// be read; DOS_E_NO_MORE_FILES when nothing matches.
int dos_findfirst(const char *path, unsigned attrib, dos_find *found);

// The current date and time through the C library (local time follows TZ).
time_t dos_time();

// The host path of a DOS path, written into host (size bytes): separators and drive
// translated, every existing component spelt as on disk (an exact spelling wins over
// one that differs in case), a missing component kept as given. 0, or -1 with errno
// ENAMETOOLONG when it does not fit (host is then an empty text).
int dos_host_path(const char *path, char *host, std::size_t size);
