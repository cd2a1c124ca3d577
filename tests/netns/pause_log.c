/* pause_log.c: preloaded into the program by the namespace tests. A fatal start-up stop
 * pauses 15 seconds before it exits; here the pause returns at once and its length is
 * appended to the file named by ZN_PAUSE_LOG, so a test sees that it was asked for. */
#include <stdio.h>
#include <stdlib.h>

unsigned int sleep(unsigned int seconds) {
  const char *path = getenv("ZN_PAUSE_LOG");
  if (path) {
    FILE *f = fopen(path, "a");
    if (f) {
      fprintf(f, "%u\n", seconds);
      fclose(f);
    }
  }
  return 0;
}
