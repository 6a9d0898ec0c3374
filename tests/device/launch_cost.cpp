// What a whole launch in a pass-through mode costs on the device, beside
// the floor that any launcher costs: the two launched in turn, ROUNDS
// times each, from the directory of a do-nothing companion, and their
// medians printed in one line. A measurement for doc/performance.md, not a
// test: an emulated device's timings are too noisy for a gate.
// Usage: launch_cost COMPANION_DIR FLOOR LAUNCHER ROUNDS
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One launch of PROGRAM -bench, with the null device on its streams, to its
// end; -1 when it could not be started or did not exit with 0.
double launch_us(const char* program) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("-bench"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ran = posix_spawn(&pid, program, &actions, nullptr, argv, environ) == 0 &&
                   waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return ran ? std::chrono::duration<double, std::micro>(end - start).count() : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: launch_cost COMPANION_DIR FLOOR LAUNCHER ROUNDS\n");
    return 2;
  }
  const int rounds = std::atoi(argv[4]);
  std::vector<double> floor, launcher;
  for (int i = 0; i < rounds; ++i) {
    floor.push_back(launch_us(argv[2]));
    launcher.push_back(launch_us(argv[3]));
    if (floor.back() < 0 || launcher.back() < 0) {
      std::fprintf(stderr, "launch_cost: a launch failed\n");
      return 1;
    }
  }
  const double f = median(floor), l = median(launcher);
  std::printf("launch: floor %.0f us, launcher %.0f us: %.2f times the floor, medians of %d each\n", f, l, l / f,
              rounds);
  return 0;
}
