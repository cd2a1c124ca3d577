// child.h: running a piece of the program in a child process of its own.
//
// The fatal stop and memory exhaustion end the process, so they are run in a fork
// whose standard output (and standard error) are caught in files.
#pragma once
#include <string>

struct child_result {
  int status;          // as waitpid gives it
  std::string out;     // what reached standard output
  std::string err;     // what reached standard error
};

// Runs body in a forked child; the child ends with _exit(0) when body returns.
child_result run_child(void (*body)());

bool exited_with(const child_result &r, int code);
bool killed_by(const child_result &r, int signal);

// Limits the child's address space to what it uses now plus headroom bytes, then
// takes every byte malloc still has with plain malloc calls, so the next allocation
// that needs more than a few bytes fails. false when the limit could not be set.
bool exhaust_heap(unsigned long headroom);

// The time the fatal stop asked to pause, and how many bytes were on standard output
// when it did; this test binary's sleep() records them and returns at once.
extern unsigned slept_seconds;
extern long visible_at_sleep;

// Sanitizer builds reserve far more address space than any limit would allow.
#if defined(__SANITIZE_ADDRESS__)
#define SUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SUPPORT_ASAN 1
#endif
#endif
#ifndef SUPPORT_ASAN
#define SUPPORT_ASAN 0
#endif
