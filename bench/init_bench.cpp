// Times the init script over 100 directories under dash: start, status and
// stop, then the stop of three companions that ignore SIGTERM; for each
// script given (this one's, and 1.6.0's for comparison), in a world of its
// own as the init table runs them (tests/init/world.hpp). Prints one line
// a script, in seconds. Needs root.
// Usage: init_bench NAME=INIT_SCRIPT...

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
echo "$((t1 - t0)) $((t3 - t2)) $((t4 - t3)) $((t6 - t5)) $(launchers)"
)sh";

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "init_bench: needs root, for its namespaces, mounts and chroot\n");
    return 2;
  }
  std::printf("%-10s %10s %10s %10s %14s  (100 directories; 3 that ignore SIGTERM)\n", "script", "start", "status",
              "stop", "stop 3 stuck");
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string given = argv[i];
    const auto equals = given.find('=');
    const wbd::Outcome outcome = wbd::run_in_world({.init_script = given.substr(equals + 1),
                                                    .instances = WBD_INSTANCES,
                                                    .launcher = WBD_SHORT_LAUNCHER,
                                                    .table = WBD_TABLE,
                                                    .lines = kLines,
                                                    .deadline = std::chrono::seconds(600)});
    long start = 0, status = 0, stop = 0, stuck = 0, left = -1;
    if (std::sscanf(outcome.out.c_str(), "%ld %ld %ld %ld %ld", &start, &status, &stop, &stuck, &left) != 5 ||
        left != 0) {
      std::fprintf(stderr, "init_bench: %s: no timings, or launchers left (exit %d): %s%s\n", given.c_str(),
                   outcome.status, outcome.out.c_str(), outcome.err.c_str());
      failed = 1;
      continue;
    }
    std::printf("%-10s %9.2fs %9.2fs %9.2fs %13.2fs\n", given.substr(0, equals).c_str(), start / 100.0, status / 100.0,
                stop / 100.0, stuck / 100.0);
  }
  return failed;
}
