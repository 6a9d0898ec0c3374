// What a record names: its launcher proved by PID, start time, session,
// executable and directory, and held by its pidfd; else what is left of
// the instance judged by its control group, or by its session.

#include "guard.hpp"

namespace wbd {
namespace {

constexpr std::string_view kLauncherDeleted = "/usr/bin/WatchBrisolmereD (deleted)";  // replaced by an upgrade

bool g_foreign = false;  // a record of another PID or time namespace: this action changes nothing

enum class Proof { kProven, kEnded, kStranger, kUnheld };

// Whether the record names its launcher, alive: PID and start time, a
// session and group of its own, the launcher's executable and the
// instance's directory. Held through a pidfd where the kernel has them (5.3
// on), so that what was proved is what a signal reaches.
Proof prove(Record& record) {
  const pid_t pid = record.launcher.pid;
  const int pidfd_error = pidref_set_pid(record.launcher, pid, Keep::kForTheAction);
  Process process;
  errno = 0;
  if (!read_process(pid, process)) {
    return out_of_room(errno) ? Proof::kUnheld : Proof::kEnded;
  }
  if (process.start != record.start || is_zombie(process) || pidfd_error == ESRCH) {
    return Proof::kEnded;
  }
  if (pidfd_error != 0 && pidfd_error != ENOSYS) {
    errno = pidfd_error;
    return Proof::kUnheld;
  }
  if (process.group != pid || process.session != pid || record.group != pid) {
    return Proof::kStranger;
  }
  char exe[kPathBytes + kNameBytes];
  const ssize_t length = readlink(proc_path(pid, "exe").c_str(), exe, sizeof exe);
  const std::string_view target{exe, length > 0 ? static_cast<std::size_t>(length) : 0};
  struct stat cwd {};
  if ((target != kLauncher && target != kLauncherDeleted) || stat(proc_path(pid, "cwd").c_str(), &cwd) != 0 ||
      record.ino == 0 || cwd.st_dev != record.dev || cwd.st_ino != record.ino) {
    // Unless it ended meanwhile, it is not the launcher recorded.
    return read_process(pid, process) && process.start == record.start ? Proof::kStranger : Proof::kEnded;
  }
  // Read again: the process proved is still the one recorded.
  return read_process(pid, process) && process.start == record.start ? Proof::kProven : Proof::kEnded;
}

// Reaches the record's control group, trusting only a group of root's
// that no one else can write. A group that is gone has no member; one
// that cannot be reached leaves the launcher's session to stand for it.
bool reach_group(Record& record) {
  if (record.cgroup[0] == '\0') {
    return true;
  }
  GroupPath first;
  const int alone = g_hierarchy < 0 ? -1 : groups_root_alone(record.cgroup, first);
  if (alone < 0) {
    if (g_hierarchy < 0 || errno != ENOENT) {
      const std::string_view why = g_hierarchy < 0 ? "no cgroup2 hierarchy is mounted" : error_text(errno);
      say(Line{} << "WatchBrisolmereD in " << record.dir << ": cannot reach its control group " << record.cgroup << " ("
                 << why << "); its launcher's session stands for it");
    }
    return true;
  }
  if (alone == 0) {
    say(about(record) << ": its control group " << record.cgroup << " must be root's, and writable by no one else, "
                      << "as must each group above it: " << first.view() << " is not");
    return false;
  }
  record.in_group = true;
  return true;
}

// A record whose launcher has ended, by its control group: every process
// left in it is the instance's.
Verdict group_verdict(const Record& record) {
  const int members = populated(record.cgroup);
  if (members == 0) {
    return Verdict::kGone;
  }
  if (members < 0) {
    say(about(record) << ": cannot read its control group " << record.cgroup << ": " << error_text(errno));
    return Verdict::kRefused;
  }
  if (record.stopping != 0) {
    return Verdict::kEnding;
  }
  say(Line{} << "WatchBrisolmereD in " << record.dir << ": its launcher, PID " << static_cast<int>(record.launcher.pid)
             << ", has ended, and processes of its control group " << record.cgroup << " remain: stop ends them");
  return Verdict::kOrphans;
}

// The same without a control group, by the launcher's session, which
// cannot prove what is left in it to be the instance's.
Verdict session_verdict(const Record& record) {
  if (!has_members(record.group)) {
    return Verdict::kGone;
  }
  if (record.stopping != 0 && member_from_before(record.group, record.stopping)) {
    return Verdict::kEnding;
  }
  const int group = static_cast<int>(record.group);
  say(Line{} << "WatchBrisolmereD in " << record.dir << ": its launcher, PID " << static_cast<int>(record.launcher.pid)
             << ", has ended, and processes of its group " << group
             << " remain, which cannot be proved to be its own. Look at them with: ps -o pid,pgid,args | grep ' "
             << group << " '; end them with: kill -TERM -" << group << ", and if they remain, kill -KILL -" << group
             << "; then stop again");
  return Verdict::kOrphans;
}

// Reads the record, trusting only a file of root's that no one else can
// write, and judges what it names. Says why a record is refused.
void judge(Record& record) {
  const int descriptor = openat(g_records_dir, record.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  char text[kRecordBytes];
  const bool trusted =
      descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && root_alone(status);
  const ssize_t length = trusted ? read_all(descriptor, text, sizeof text) : -1;
  if (descriptor >= 0) {
    close(descriptor);
  }
  if (!trusted) {
    say(about(record) << ": a record must be a file of root's that no other account can write");
    record.verdict = Verdict::kRefused;
    return;
  }
  if (length < 0 || !parse_record(std::string_view{text, static_cast<std::size_t>(length)}, record)) {
    record.verdict = Verdict::kStale;
    return;
  }
  if (record.made_in.pid != 0 && (record.made_in.pid != g_namespaces.pid || record.made_in.time != g_namespaces.time)) {
    const bool pid = record.made_in.pid != g_namespaces.pid;
    const unsigned long long theirs = pid ? record.made_in.pid : record.made_in.time;
    const unsigned long long ours = pid ? g_namespaces.pid : g_namespaces.time;
    say(about(record) << ": it was made in another " << (pid ? "PID" : "time") << " namespace (" << theirs
                      << "), not this action's (" << ours
                      << "): its launcher is seen as it is only from there, so nothing is changed");
    record.verdict = Verdict::kRefused;
    g_foreign = true;
    return;
  }
  if (record.launcher.pid <= 1 || record.group <= 1) {  // 0 and 1 stand for every process
    say(about(record) << ": it names process " << static_cast<int>(record.launcher.pid) << " in group "
                      << static_cast<int>(record.group));
    record.verdict = Verdict::kRefused;
    return;
  }
  if (!reach_group(record)) {
    record.verdict = Verdict::kRefused;
    return;
  }
  const Proof proof = prove(record);
  const int error = errno;
  if (proof != Proof::kProven) {  // only a launcher proved is held
    pidref_done(record.launcher);
  }
  switch (proof) {
    case Proof::kProven:
      record.verdict = Verdict::kRuns;
      return;
    case Proof::kStranger:
      say(about(record) << ": process " << static_cast<int>(record.launcher.pid)
                        << " is not the launcher that it records");
      record.verdict = Verdict::kRefused;
      return;
    case Proof::kUnheld:
      say(about(record) << ": cannot hold process " << static_cast<int>(record.launcher.pid) << ": "
                        << error_text(error));
      record.verdict = Verdict::kRefused;
      return;
    case Proof::kEnded:
      break;
  }
  record.verdict = record.in_group ? group_verdict(record) : session_verdict(record);
}

}  // namespace

// A group that has neither kind of member was empty at some point, and a
// group of that ID now would be a stranger's.
bool still_ours(const Record& record) {
  return member_from_before(record.group, record.stopping) || member_from_last_scan(record.group);
}

bool load_records() {
  if (!list_records()) {
    return false;
  }
  if (!scan_processes()) {
    say(Line{} << "WatchBrisolmereD: cannot read every process in /proc");
    return false;
  }
  for (int i = 0; i < g_count; ++i) {
    judge(g_records[i]);
  }
  if (g_foreign) {
    return false;
  }
  for (int i = 0; i < g_count; ++i) {
    Record& record = g_records[i];
    if (record.verdict == Verdict::kRuns && !named_as_written(record)) {
      hold_interrupts();
      if (!write_record(record)) {
        say(Line{} << "WatchBrisolmereD: cannot rewrite " << g_records_path.view() << "/" << record.name << ": "
                   << error_text(errno));
      }
      release_interrupts();
    }
  }
  return true;
}

}  // namespace wbd
