/* The floor for a launcher: the least that starting ./WatchBrisolmere with
 * the null device on its streams, waiting for it and staying takes. No mode
 * words, no delay, no environment handling, no error handling; measured
 * beside the real launcher, never shipped.
 * Usage: floor_launcher MODE (stays for -start) */
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char* argv[]) {
  (void)argc;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* child_argv[] = {"./WatchBrisolmere", argv[1], 0};
  pid_t pid;
  if (posix_spawn(&pid, child_argv[0], &actions, 0, child_argv, environ) == 0) waitpid(pid, 0, 0);
  if (strcmp(argv[1], "-start") == 0) pause();
  return 0;
}
