// Runs COMMAND as a child subreaper that never reaps what is orphaned to
// it: a launcher that the command started, once killed, stays a zombie.
// For the init table's row on a zombie launcher.
// Usage: subreaper COMMAND...

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: subreaper COMMAND...\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    std::perror("subreaper: prctl");
    return 1;
  }
  const pid_t command = fork();
  if (command == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (command < 0 || waitpid(command, nullptr, 0) != command) {  // the command alone
    std::perror("subreaper: fork or wait");
    return 1;
  }
  for (;;) {
    pause();
  }
}
