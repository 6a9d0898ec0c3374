// A companion's way out of its launcher's reach: leaves behind a process
// that has daemonized with daemon(3) (fork, setsid, fork), that has called
// setsid, or that has moved to a process group of its own with setpgid,
// notes its PID in /tmp/left, and stays: until SIGTERM, or until SIGKILL
// when "stubborn". The caller goes on at once.
// Usage: leave {daemon|setsid|setpgid} [stubborn]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view how = argc == 2 || argc == 3 ? argv[1] : "";
  const std::string_view stubborn = argc == 3 ? argv[2] : "";
  if ((how != "daemon" && how != "setsid" && how != "setpgid") || (argc == 3 && stubborn != "stubborn")) {
    std::fprintf(stderr, "usage: leave {daemon|setsid|setpgid} [stubborn]\n");
    return 2;
  }
  if (how == "daemon") {
    if (daemon(0, 0) != 0) {  // this process ends in it, with 0; its child goes on in a session of its own
      return 1;
    }
  } else {
    const pid_t child = fork();
    if (child != 0) {
      return child > 0 ? 0 : 1;
    }
    if ((how == "setsid" ? setsid() : setpgid(0, 0)) < 0) {
      return 1;
    }
  }
  FILE* left = std::fopen("/tmp/left", "a");
  if (left == nullptr || std::fprintf(left, "%d\n", static_cast<int>(getpid())) < 0 || std::fclose(left) != 0) {
    return 1;
  }
  signal(SIGTERM, stubborn.empty() ? SIG_DFL : SIG_IGN);
  for (;;) {
    pause();
  }
}
