// Times the init script over 100 directories under dash: start, status and
// stop, then the stop of three companions that ignore SIGTERM, and, as the
// floor that start is held to, 100 fork-execs of a static program that
// exits at once (a tenth of 1,000, for the clock's hundredths); for each script given (this one's, and earlier ones for
// comparison, with their own guard and check where they differ), in a
// world of its own as the init table runs them (tests/init/world.hpp).
// Prints one line a script, in seconds. Needs root.
// Usage: init_bench NAME=INIT_SCRIPT[:INSTANCES[:CHECK]]...

#include <unistd.h>

#include <cstdio>
#include <string>

#include "init/world.hpp"

namespace {

// centiseconds (from the table's lib) around each action; dash's own.
constexpr const char* kLines = R"sh(
i=0 dirs=
while [ "$i" -lt 100 ]; do dirs="$dirs /srv/d$i" && i=$((i + 1)); done
app $dirs && list $dirs
t0=$(centiseconds)
"$script" start >/dev/null 2>&1
t1=$(centiseconds)
companions_started 100
t2=$(centiseconds)
"$script" status >/dev/null 2>&1
t3=$(centiseconds)
"$script" stop >/dev/null 2>&1
t4=$(centiseconds)
app /srv/s1 /srv/s2 /srv/s3 && list /srv/s1 /srv/s2 /srv/s3
echo ignore-term >/tmp/behaviour && rm -f /tmp/companions
"$script" start >/dev/null 2>&1 && companions_started 3
t5=$(centiseconds)
"$script" stop >/dev/null 2>&1
t6=$(centiseconds)
i=0
while [ "$i" -lt 1000 ]; do /wbd/floor && i=$((i + 1)); done
t7=$(centiseconds)
echo "$((t1 - t0)) $((t3 - t2)) $((t4 - t3)) $((t6 - t5)) $((t7 - t6)) $(launchers)"
)sh";

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "init_bench: needs root, for its namespaces, mounts and chroot\n");
    return 2;
  }
  std::printf("%-10s %10s %10s %10s %14s %10s %8s  (100 directories; 3 that ignore SIGTERM)\n", "script", "start",
              "status", "stop", "stop 3 stuck", "floor", "start/floor");
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string given = argv[i];
    const auto equals = given.find('=');
    // SCRIPT[:INSTANCES[:CHECK]]
    std::string parts[3] = {"", WBD_INSTANCES, ""};
    std::string rest = given.substr(equals + 1);
    for (std::string& part : parts) {
      const auto colon = rest.find(':');
      if (!rest.empty()) part = rest.substr(0, colon);
      rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    const wbd::Outcome outcome = wbd::run_in_world({.init_script = parts[0],
                                                    .openwrt_script = "",
                                                    .instances = parts[1],
                                                    .check = parts[2],
                                                    .floor = WBD_FLOOR,
                                                    .without = "",
                                                    .leave = "",
                                                    .launcher = WBD_SHORT_LAUNCHER,
                                                    .table = WBD_TABLE,
                                                    .lines = kLines,
                                                    .busybox = false,
                                                    .userland = "",
                                                    .deadline = std::chrono::seconds(600)});
    long start = 0, status = 0, stop = 0, stuck = 0, floor = 0, left = -1;  // floor: of 1,000
    if (std::sscanf(outcome.out.c_str(), "%ld %ld %ld %ld %ld %ld", &start, &status, &stop, &stuck, &floor, &left) !=
            6 ||
        left != 0) {
      std::fprintf(stderr, "init_bench: %s: no timings, or launchers left (exit %d): %s%s\n", given.c_str(),
                   outcome.status, outcome.out.c_str(), outcome.err.c_str());
      failed = 1;
      continue;
    }
    std::printf("%-10s %9.2fs %9.2fs %9.2fs %13.2fs %9.3fs %8.1f\n", given.substr(0, equals).c_str(), start / 100.0,
                status / 100.0, stop / 100.0, stuck / 100.0, floor / 1000.0,
                floor > 0 ? static_cast<double>(start) * 10 / static_cast<double>(floor) : 0.0);
  }
  return failed;
}
