// Times the init script over 100 directories under dash: start, status and
// stop, then the stop of three companions that ignore SIGTERM, and, as the
// floor that start is held to, 100 fork-execs of a static program that
// exits at once (a tenth of 1,000, for the clock's hundredths); for each script given (this one's, and earlier ones for
// comparison, with their own guard and check where they differ), in a
// world of its own as the init table runs them (tests/init/world.hpp).
// Prints one line a script, in seconds; then, for the first script alone,
// the scale run below. Needs root.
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

// This version's alone: 1,000 and 2,000 directories (past the bound of
// 1,024, start refuses before any launcher runs), each with its
// companion's line awaited for up to 60 s; then the stop of 100
// companions that each left a daemon (daemon(3), by /wbd/leave).
constexpr const char* kScaleLines = R"sh(
mount -o remount,size=64m /run
for n in 1000 2000; do
  i=0 dirs=
  while [ "$i" -lt "$n" ]; do dirs="$dirs /srv/n$n-$i" && i=$((i + 1)); done
  app $dirs && list $dirs && rm -f /tmp/companions
  t0=$(centiseconds)
  "$script" start >/dev/null 2>&1
  started=$?
  t1=$(centiseconds)
  w=0
  while [ "$started" = 0 ] && [ "$(companions)" -lt "$n" ] && [ "$w" -lt 600 ]; do sleep 0.1 && w=$((w + 1)); done
  running=$(launchers)
  t2=$(centiseconds)
  "$script" status >/dev/null 2>&1
  t3=$(centiseconds)
  "$script" stop >/dev/null 2>&1
  t4=$(centiseconds)
  echo "$n $started $running $((t1 - t0)) $((t3 - t2)) $((t4 - t3)) $(launchers)"
done
i=0 dirs=
while [ "$i" -lt 100 ]; do dirs="$dirs /srv/l$i" && i=$((i + 1)); done
app $dirs && list $dirs && echo "leave daemon" >/tmp/behaviour && : >/tmp/left
"$script" start >/dev/null 2>&1
w=0
while [ "$(left_behind)" -lt 100 ] && [ "$w" -lt 600 ]; do sleep 0.1 && w=$((w + 1)); done
before=$(left_behind)
t0=$(centiseconds)
"$script" stop >/dev/null 2>&1
t1=$(centiseconds)
echo "daemons $before $((t1 - t0)) $(left_behind) $(launchers)"
)sh";

wbd::World world_of(const std::string& script, const std::string& instances, const std::string& check,
                    const char* lines) {
  return {.init_script = script,
          .openwrt_script = "",
          .instances = instances,
          .check = check,
          .floor = WBD_FLOOR,
          .without = "",
          .subreaper = "",
          .leave = WBD_LEAVE,
          .launcher = WBD_SHORT_LAUNCHER,
          .table = WBD_TABLE,
          .lines = lines,
          .busybox = false,
          .userland = "",
          .deadline = std::chrono::seconds(900)};
}

// The scale run's lines, as a table.
int print_scale(const wbd::Outcome& outcome) {
  std::printf("\n%-12s %10s %10s %10s %10s  (this version; its bound is 1,024 directories)\n", "directories", "start",
              "launchers", "status", "stop");
  int lines = 0;
  const char* at = outcome.out.c_str();
  long n = 0, started = 0, running = 0, start = 0, status = 0, stop = 0, left = -1;
  int used = 0;
  while (std::sscanf(at, "%ld %ld %ld %ld %ld %ld %ld%n", &n, &started, &running, &start, &status, &stop, &left,
                     &used) == 7) {
    std::printf("%-12ld %9.2fs %10ld %9.2fs %9.2fs  start exit %ld, %ld launchers left\n", n, start / 100.0, running,
                status / 100.0, stop / 100.0, started, left);
    at += used;
    ++lines;
  }
  long before = 0, after = -1;
  if (lines != 2 || std::sscanf(at, " daemons %ld %ld %ld %ld", &before, &stop, &after, &left) != 4 || after != 0 ||
      left != 0) {
    std::fprintf(stderr, "init_bench: scale: no timings, or processes left (exit %d): %s%s\n", outcome.status,
                 outcome.out.c_str(), outcome.err.c_str());
    return 1;
  }
  std::printf("stop of 100 companions that each left a daemon: %.2fs, %ld daemons before, %ld after\n", stop / 100.0,
              before, after);
  return 0;
}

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
    const wbd::Outcome outcome = wbd::run_in_world(world_of(parts[0], parts[1], parts[2], kLines));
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
  if (argc > 1 && failed == 0) {
    const std::string first = argv[1];
    failed =
        print_scale(wbd::run_in_world(world_of(first.substr(first.find('=') + 1), WBD_INSTANCES, "", kScaleLines)));
  }
  return failed;
}
