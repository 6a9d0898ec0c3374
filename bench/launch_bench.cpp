// Whole-process launch times, side by side: the companion alone, each
// launcher given in a pass-through mode, the least a launcher can do (a
// minimal C launcher, the floor for any launcher), and the shell one-liner
// that a launcher replaces. Repetitions of all of them are randomly
// interleaved, so drift in the machine's speed touches them alike; the
// ratios of the medians come last.
//
// Usage: launch_bench COMPANION_DIR FLOOR_LAUNCHER LAUNCHER... [--benchmark flags]
// Each launcher is named for its directory, which names its flavour.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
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
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s COMPANION_DIR FLOOR_LAUNCHER LAUNCHER... [--benchmark flags]\n", argv[0]);
    return 2;
  }
  // Paths are made absolute before the change to the companion's directory.
  std::map<std::string, std::vector<std::string>> commands{
      {"companion_alone", {"./WatchBrisolmere", kMode}},
      {"floor_launcher", {std::filesystem::absolute(argv[2]).string(), kMode}},
      {"shell_one_liner", {"/bin/sh", "-c", std::string("./WatchBrisolmere ") + kMode + " </dev/null >/dev/null 2>&1"}},
  };
  std::vector<std::string> names;  // of the launchers, in the order given
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--")) {
      args.push_back(argv[i]);
      continue;
    }
    const auto launcher = std::filesystem::absolute(argv[i]);
    names.push_back("launcher_" + launcher.parent_path().filename().string());
    commands[names.back()] = {launcher.string(), kMode};
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  for (const auto& [name, command] : commands) {
    benchmark::RegisterBenchmark(name.c_str(), spawn_and_wait, command)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MinTime(0.05)
        ->Repetitions(40)
        ->ReportAggregatesOnly(true);
  }

  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto& m = reporter.medians;
  const auto ratio = [&m](const std::string& a, const std::string& b) {
    std::printf("  %-28s / %-16s = %.2f\n", a.c_str(), b.c_str(), m.count(a) && m.count(b) ? m[a] / m[b] : 0.0);
  };
  std::printf("\nRatios of median wall times:\n");
  ratio("floor_launcher", "companion_alone");
  for (const auto& name : names) {
    for (const char* base : {"floor_launcher", "companion_alone", "shell_one_liner"}) {
      ratio(name, base);
    }
  }
  benchmark::Shutdown();
  return 0;
}
