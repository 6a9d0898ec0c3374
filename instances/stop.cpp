// stop: what each instance is signalled, and how its end is seen. When
// each signal is sent is the schedule's.

#include <csignal>

#include "guard.hpp"

namespace wbd {
namespace {

// Signals each member of the launcher's session that the last scan saw,
// while it is found to be that process, still in it.
void signal_session(const Record& record, int number) {
  const pid_t session = record.group;
  const Scanned scan = last_scan();
  for (std::size_t i = 0; i < scan.count; ++i) {
    const Process& member = scan.processes[i];
    if (member.session != session || member.group == session) {
      continue;  // the launcher's own group has had its signal
    }
    signal_checked(member.pid, number, [&] {
      Process now;
      return read_process(member.pid, now) && now.start == member.start && now.session == session;
    });
  }
}

// Signals the instance of a record being stopped: its proved launcher,
// then its control group, or without one its launcher's group and
// session. The launcher, held by its pidfd and not yet reaped, keeps the
// session's ID from being given to another; without it, the session must
// be known to be still ours.
void signal_instance(const Record& record, int number) {
  bool ours = false;
  if (pidref_held(record.launcher)) {  // else it is signalled with its group
    pidref_kill(record.launcher, number);
    ours = pidref_running(record.launcher);
  }
  if (record.in_group) {
    if (number == SIGKILL) {
      kill_group(record.cgroup);
    } else {
      signal_members(record.cgroup, number);
    }
    return;
  }
  if (ours || still_ours(record)) {
    kill(-record.group, number);
    signal_session(record, number);
  }
}

// Whether the instance has ended: its control group empty, or without one
// its session.
bool ended(const Record& record) { return record.in_group ? populated(record.cgroup) == 0 : !still_ours(record); }

// Removes the instance's control groups, then its record: false, having
// said why, where a group could not be removed, which keeps the record.
bool remove_instance(const Record& record, bool say_why = true) {
  if (record.in_group && !remove_group(record.cgroup)) {
    if (say_why) {
      say(Line{} << "WatchBrisolmereD in " << record.dir << ": cannot remove its control group " << record.cgroup
                 << " or a group below it: " << error_text(errno));
    }
    return false;
  }
  remove_record(record);
  return true;
}

// Sets each record that runs on its way out: its stop's start time written
// first, so that a stop cut short after this leaves what the next one can
// prove to be its group. Returns false where a record stands in the way.
bool mark_for_stop(unsigned long long stop_started, int* targets, int& count) {
  bool fine = true;
  for (int i = 0; i < g_count; ++i) {
    Record& record = g_records[i];
    switch (record.verdict) {
      case Verdict::kStale:
      case Verdict::kGone:
        fine = remove_instance(record) && fine;
        break;
      case Verdict::kOrphans:  // proved by their control group: ended as it is
        if (!record.in_group) {
          fine = false;
          break;
        }
        [[fallthrough]];
      case Verdict::kRuns:
        record.stopping = stop_started;
        // Unmarked, it is still ended now; a stop cut short then cannot finish its group.
        if (!mark_record(record) && !write_record(record)) {
          say(Line{} << "WatchBrisolmereD in " << record.dir << ": cannot mark its record for the stop ("
                     << error_text(errno) << "); stopping it all the same");
        }
        targets[count++] = i;
        break;
      case Verdict::kEnding:
        targets[count++] = i;
        break;
      case Verdict::kRefused:
        fine = false;
        break;
    }
  }
  return fine;
}

// Whether every target of a stop has ended, saying which did not.
bool all_ended(const int* targets, int count) {
  bool all = true;
  for (int target = 0; target < count; ++target) {
    if (targets[target] < 0) {
      continue;
    }
    const Record& record = g_records[targets[target]];
    if (record.in_group) {
      thaw_group(record.cgroup);  // whatever is left runs on, never frozen
      if (populated(record.cgroup) != 0) {
        say(Line{} << "WatchBrisolmereD in " << record.dir << ": control group " << record.cgroup << " did not end");
      }
    } else {
      say(Line{} << "WatchBrisolmereD in " << record.dir << ": process group " << static_cast<int>(record.group)
                 << " did not end");
    }
    all = false;
  }
  return all;
}

}  // namespace

// Ends every instance that runs, or whose stop was cut short, all at once:
// SIGTERM to each, one wait, SIGKILL to what is left of them, at the times
// that `when` gives.
bool stop_all(const Schedule& when) {
  Process self;
  if (!read_process(getpid(), self)) {
    say(Line{} << "WatchBrisolmereD: cannot read /proc/self/stat");
    return false;
  }
  int targets[kMaxRecords];
  int count = 0;
  hold_interrupts();
  bool fine = mark_for_stop(self.start, targets, count);
  for (int target = 0; target < count; ++target) {
    signal_instance(g_records[targets[target]], SIGTERM);
  }
  int left = count;
  const auto round = [&](bool kill, bool last) {
    if (!scan_processes()) {
      return true;  // an incomplete look proves no group gone
    }
    for (int target = 0; target < count; ++target) {
      if (targets[target] < 0) {
        continue;
      }
      const Record& record = g_records[targets[target]];
      // Its groups removed too: one that a process has just left may
      // still be busy for a moment.
      if (ended(record) && remove_instance(record, last)) {
        targets[target] = -1;
        --left;
      } else if (kill) {  // again at each round: what forked meanwhile, too
        signal_instance(record, SIGKILL);
      }
    }
    return left > 0;
  };
  if (left > 0) {
    each_round(stop_times(when, now_ms()), round);
  }
  fine = all_ended(targets, count) && fine;
  release_interrupts();
  return fine;
}

}  // namespace wbd
