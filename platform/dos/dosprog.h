// dosprog.h (platform): the program's own path, as DOS hands it to the run time.
//
// DOS puts the full path of the program it loaded behind the environment block, and
// the run time gives it to main as the first argument, so a program started through
// PATH still knows its directory. A host shell passes only what was typed (often a
// bare name); the kernel's /proc/self/exe names the file actually running.
#pragma once

// The running program's full path: /proc/self/exe, which names the real file behind
// any symbolic link it was started through; argv0 (may be null) when that cannot be
// read. The text lives in a static buffer until the next call.
const char *dos_program_path(const char *argv0);
