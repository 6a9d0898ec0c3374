// instances: starts, stops and reports the root launchers that the init
// scripts run, one per listed directory. A script only reads its
// configuration; all that must hold against signals, crashes, other
// accounts and directories swapped under a running launcher is here, where
// a kernel lock, a pidfd, a signal mask and a clean exec can be had.
//
//   instances config FD              judge the configuration, opened as FD
//   instances start   [--] DIR...    check and start each listed directory's launcher
//   instances stop    [--] [DIR...]  stop every recorded launcher
//   instances shutdown [--] [DIR...] the same within 14 s in all, as a poweroff allows
//   instances restart [--] DIR...    stop them all, then start the listed ones
//   instances status  [--] DIR...    report, with the LSB's exit codes
//   check-companion DIR              (a link to it) the companion check alone
//
// An instance is a physical directory, by device and inode. Its record in
// /run/watchbrisolmered names the launcher by PID and start time, its
// process group, the boot, the directory's path and its device and inode.
// A signal goes only to a launcher proved to be that one, or to a group
// known to be still its own.
//
// This file is the actions and the configuration; guard.hpp maps the rest.

#include "guard.hpp"

namespace wbd {
namespace {

constexpr mode_t kOwnUmask = S_IRWXG | S_IRWXO;

// The configuration as the script opened it: root's, and writable by no one
// else, judged on that open file, which the script then reads.
int judge_config(const char* descriptor_text) {
  unsigned long long descriptor = 0;
  struct stat status {};
  if (!parse_number(descriptor_text, descriptor) || descriptor > kMaxDescriptor ||
      fstat(static_cast<int>(descriptor), &status) != 0 || !S_ISREG(status.st_mode) || !root_alone(status)) {
    say(Line{} << "WatchBrisolmereD: refusing " << kConfig
               << ": it must be a file of root's, and writable by no one else");
    return kBadConfig;
  }
  return kOk;
}

int usage() {
  say(Line{} << "usage: instances {start|stop|shutdown|restart|status} [--] DIRECTORY... | instances config FD");
  return kUsage;
}

// shutdown: a stop at poweroff, bounded by kShutdownSeconds in all.
enum class Action { kStart, kStop, kShutdown, kRestart, kStatus, kUnknown };

Action action_of(std::string_view word) {
  if (word == "start") {
    return Action::kStart;
  }
  if (word == "stop") {
    return Action::kStop;
  }
  if (word == "shutdown") {
    return Action::kShutdown;
  }
  if (word == "restart") {
    return Action::kRestart;
  }
  return word == "status" ? Action::kStatus : Action::kUnknown;
}

// Descriptors 0, 1 and 2 on the null device where the caller left them
// closed: none of them is then taken for a record, a pidfd or the lock.
// Asked of each, so that a caller's low limit is not spent on a probe.
bool standard_descriptors_open() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);  // the lowest free: this one
    if (null != descriptor) {
      if (null >= 0) {
        close(null);
      }
      return false;
    }
  }
  return true;
}

int run_action(Action action, char* const* listed, int listed_count) {
  if ((action == Action::kStart || action == Action::kRestart) && listed_count > kMaxRecords) {  // before any change
    say(too_many());
    return kFailed;
  }
  const bool starts = action == Action::kStart || action == Action::kRestart;
  if (action == Action::kStart && listed_count == 0) {
    return not_configured();
  }
  const Schedule when = schedule(action == Action::kShutdown);
  if ((g_records_dir = open_records(g_records_path)) < 0 || !take_lock(when.lock_given_up)) {
    return action == Action::kStatus ? kStatusUnknown : kFailed;
  }
  // A stop that cannot reach the hierarchy still ends each launcher's session.
  const bool reached = open_hierarchy(g_records_dir, g_records_path.view(), starts);
  if ((starts && (!reached || (g_hierarchy >= 0 && !find_groups()))) || !load_records()) {
    return action == Action::kStatus ? kStatusUnknown : kFailed;
  }
  if (action == Action::kStatus) {
    return report_status(listed, listed_count);
  }
  if (action != Action::kStart) {
    if (!stop_all(when)) {
      return kFailed;
    }
    if (action != Action::kRestart) {
      return kOk;
    }
    g_count = 0;  // every record was removed
  }
  return start_all(listed, listed_count);
}

}  // namespace
}  // namespace wbd

// The body is main's own, not a call out of it: the hardening check looks
// for the stack protector in main.
int main(int argc, char** argv) {
  using namespace wbd;  // main, as it must, stands outside the namespace
  if (!standard_descriptors_open()) {
    return kFailed;  // no null device: nowhere to say so either
  }
  // The check alone, by its own name, as the unit and integrators run it.
  const std::string_view called{argc > 0 ? argv[0] : ""};
  if (const std::size_t slash = called.rfind('/');
      after(called, slash == std::string_view::npos ? 0 : slash + 1) == "check-companion") {
    return check_main(argc, argv);
  }
  if (argc < 2) {
    return usage();
  }
  if (std::string_view{argv[1]} == "config") {
    return argc == 3 ? judge_config(argv[2]) : usage();
  }
  const Action action = action_of(argv[1]);
  if (action == Action::kUnknown) {
    return usage();
  }
  char* const* listed = argv + 2;
  int listed_count = argc - 2;
  if (listed_count > 0 && std::string_view{listed[0]} == "--") {
    ++listed;
    --listed_count;
  }
  if (geteuid() != 0) {
    say(Line{} << "WatchBrisolmereD: " << (action == Action::kStatus ? "status, which reads root's records," : argv[1])
               << " needs root");
    return kNotRoot;  // status's "unknown" is the same 4
  }
  if (action != Action::kStop && action != Action::kShutdown && action != Action::kStatus &&
      access(kLauncher.data(), X_OK) != 0) {
    say(Line{} << "WatchBrisolmereD is not installed");
    return kNotInstalled;
  }
  umask(kOwnUmask);
  raise_descriptor_limit();
  read_boot();
  read_namespaces();
  return run_action(action, listed, listed_count);
}
