// A stand-in for the desktop application in tests: starts the program named by
// its first argument as its child, sharing its standard streams, waits for it
// and exits with its status (128 + the signal when a signal ended it).

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    return 64;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return 71;
  }
  if (child == 0) {
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
