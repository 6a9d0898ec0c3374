// Whole-process launch times, side by side: the companion alone, the
// launcher of each flavour in a pass-through mode, the least a launcher can
// do (a minimal C launcher, the floor for any launcher), and the shell
// one-liner that a launcher replaces. Repetitions of the five are randomly
// interleaved, so drift in the machine's speed touches them alike; the
// ratios of the medians come last.
//
// Usage: launch_bench COMPANION_DIR GLIBC_LAUNCHER MUSL_LAUNCHER FLOOR_LAUNCHER [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char kMode[] = "-bench";

void spawn_and_wait(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the command did not run and exit 0");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Keeps the median of every benchmark for the ratios.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s COMPANION_DIR GLIBC_LAUNCHER MUSL_LAUNCHER FLOOR_LAUNCHER [benchmark flags]\n",
                 argv[0]);
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::map<std::string, std::vector<std::string>> commands{
      {"companion_alone", {"./WatchBrisolmere", kMode}},
      {"launcher_glibc", {argv[2], kMode}},
      {"launcher_musl", {argv[3], kMode}},
      {"floor_launcher", {argv[4], kMode}},
      {"shell_one_liner", {"/bin/sh", "-c", std::string("./WatchBrisolmere ") + kMode + " </dev/null >/dev/null 2>&1"}},
  };
  for (const auto& [name, command] : commands) {
    benchmark::RegisterBenchmark(name.c_str(), spawn_and_wait, command)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.05)
        ->Repetitions(40)
        ->ReportAggregatesOnly(true);
  }

  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 5, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto& m = reporter.medians;
  const auto ratio = [&m](const char* a, const char* b) {
    std::printf("  %-16s / %-16s = %.2f\n", a, b, m.count(a) && m.count(b) ? m[a] / m[b] : 0.0);
  };
  std::printf("\nRatios of median wall times:\n");
  ratio("launcher_musl", "shell_one_liner");
  ratio("launcher_musl", "companion_alone");
  ratio("launcher_musl", "floor_launcher");
  ratio("floor_launcher", "companion_alone");
  ratio("launcher_glibc", "shell_one_liner");
  ratio("launcher_glibc", "companion_alone");
  ratio("launcher_musl", "launcher_glibc");
  benchmark::Shutdown();
  return 0;
}
