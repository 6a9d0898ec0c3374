// The clock of an action: how long it waits for the lock, and when a stop
// sends SIGKILL and gives up, all on the monotonic clock, apart from what
// the stop signals.

#include <algorithm>
#include <ctime>

#include "guard.hpp"

namespace wbd {
namespace {

constexpr long kLockSeconds = 120;  // how long an action waits for another one
// How long a shutdown may take in all: OpenWrt's procd gives each K script
// 15 s at poweroff, then ends it; a second of that is the scripts'.
constexpr long kShutdownSeconds = 14;
constexpr long kStopSeconds = 10;  // how long stop waits for the groups before SIGKILL
constexpr long kKillSeconds = 2;   // and after it
constexpr long kNapMilliseconds = 50;
constexpr long kNanosPerMilli = 1000000;

}  // namespace

void nap() {
  const timespec pause{0, kNapMilliseconds * kNanosPerMilli};
  nanosleep(&pause, nullptr);  // cut short by a signal: only an earlier look
}

// Milliseconds on the monotonic clock, by which an action's waits are
// bounded: naps counted would stretch with the work between them.
long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * kMillisPerSecond + now.tv_nsec / kNanosPerMilli;
}

Schedule schedule(bool shutdown) {
  const long long started = now_ms();
  if (!shutdown) {
    return {started + kLockSeconds * kMillisPerSecond, 0};
  }
  // The stop's SIGKILL and its wait after, and a second of SIGTERM, fit
  // in whatever the lock leaves.
  const long long bound = started + kShutdownSeconds * kMillisPerSecond;
  return {bound - (kKillSeconds + 1) * kMillisPerSecond, bound - kKillSeconds * kMillisPerSecond};
}

StopTimes stop_times(const Schedule& when, long long signalled) {
  const long long kill = when.kill != 0 ? std::min(when.kill, signalled + kStopSeconds * kMillisPerSecond)
                                        : signalled + kStopSeconds * kMillisPerSecond;
  return {kill, kill + kKillSeconds * kMillisPerSecond};
}

}  // namespace wbd
