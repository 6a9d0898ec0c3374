// Times one companion check in-process, as `start` runs it, over a layout
// of six components on the way with a link and a #!/bin/sh companion,
// built under /run (root's 0755), which the check must pass. Linked with
// the guard's check and the files that it uses alone: should the check
// come to need records or control groups, this link fails. Needs root.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../instances/guard.hpp"

namespace {

constexpr const char* kLayout = "/run/wbd-check-bench";

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

void Check(benchmark::State& state) {
  const std::string dir = std::string(kLayout) + "/a/b/app";
  for (auto _ : state) {
    wbd::Place home;
    wbd::Line refusal;
    const bool passed = wbd::check_directory(dir, home, refusal) && wbd::check_companion_in(home, refusal);
    wbd::close_place(home);
    if (!passed) {
      state.SkipWithError(refusal.c_str());
      break;
    }
  }
}
BENCHMARK(Check)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "check_bench: needs root, for a layout of root's\n");
    return 2;
  }
  // /, run, wbd-check-bench, a, b, app: six directories; the companion a
  // relative link to a script in lib, run by /bin/sh.
  const std::string base = kLayout;
  if (!sh("rm -rf " + base + " && mkdir -p -m 0755 " + base + "/a/b/app " + base + "/a/lib && printf '#!/bin/sh\\n' >" +
          base + "/a/lib/c && chmod 0755 " + base + "/a/lib/c && ln -s ../../lib/c " + base +
          "/a/b/app/WatchBrisolmere")) {
    std::fprintf(stderr, "check_bench: cannot build the layout under %s\n", kLayout);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return sh("rm -rf " + base) ? 0 : 1;
}
