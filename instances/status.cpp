// status: every recorded instance, listed or not, and every listed
// directory, reported with the LSB's exit codes.

#include "guard.hpp"

namespace wbd {
namespace {

bool runs_in(const char* listed) {
  struct stat status {};
  if (listed[0] != '/' || stat(listed, &status) != 0) {
    return false;
  }
  for (int i = 0; i < g_count; ++i) {
    const Record& record = g_records[i];
    if (record.verdict == Verdict::kRuns && record.dev == status.st_dev && record.ino == status.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Every recorded instance, listed or not, and every listed directory.
int report_status(char* const* listed, int listed_count) {
  int runs = 0;
  int dead = 0;
  int stopped = 0;
  for (int i = 0; i < g_count; ++i) {
    const Verdict verdict = g_records[i].verdict;
    runs += verdict == Verdict::kRuns ? 1 : 0;
    dead += verdict != Verdict::kRuns && verdict != Verdict::kStale ? 1 : 0;
  }
  for (int i = 0; i < listed_count; ++i) {
    stopped += runs_in(listed[i]) ? 0 : 1;
  }
  const auto line = Line{} << "WatchBrisolmereD: " << runs << " running, " << stopped << " not running\n";
  static_cast<void>(write_all(STDOUT_FILENO, line.c_str(), line.view().size()));  // the code says it too
  if (dead > 0) {
    return kStatusDead;  // a launcher has died with its record left
  }
  if (runs == 0) {
    return kStatusNotRunning;
  }
  return stopped == 0 ? kOk : kStatusUnknown;  // some run, some not: no code of the LSB's says so
}

}  // namespace wbd
