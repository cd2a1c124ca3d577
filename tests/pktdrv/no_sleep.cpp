// no_sleep.cpp: the fatal stop pauses 15 seconds before it exits; in the test
// binaries the pause returns at once.
#include <ctime>
#include <unistd.h>

extern "C" unsigned int sleep(unsigned int) { return 0; }
