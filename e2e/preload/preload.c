/* A library that the ordinary user preloads into a program of their own choosing (LD_PRELOAD):
 * its constructor says on standard error which executable it runs in. The real-kernel suite
 * uses it to show what admission does not prove: the genuine, root-installed "brindle" runs the
 * user's code and is still admitted, while the set-user-ID helper does not load it. */
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void say_where(void) {
  char line[4200] = "e2e preload: running in ";
  size_t at = strlen(line);
  ssize_t n = readlink("/proc/self/exe", line + at, sizeof line - at - 2);
  if (n < 0) return;
  at += (size_t)n;
  line[at++] = '\n';
  if (write(2, line, at) < 0) return;
}
