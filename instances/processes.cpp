// Processes as /proc shows them, the boot and the namespaces that name
// them, and the interrupts that an action holds while its state changes.

#include <dirent.h>

#include <csignal>

#include "guard.hpp"

namespace wbd {
namespace {

constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";
constexpr std::size_t kMaxProcesses = 32768;
constexpr std::size_t kStatBytes = 1024;

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int interrupt : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&set, interrupt);
  }
  return set;
}

// Two scans of every live process: the one just taken and the one before.
struct Scan {
  Process processes[kMaxProcesses];
  std::size_t count = 0;
};
Scan g_scans[2];
int g_now = 0;

bool in_scan(const Scan& scan, const Process& process) {
  for (std::size_t i = 0; i < scan.count; ++i) {
    if (scan.processes[i].pid == process.pid && scan.processes[i].start == process.start) {
      return true;
    }
  }
  return false;
}

}  // namespace

void hold_interrupts() {
  const sigset_t set = interrupts();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
void release_interrupts() {
  const sigset_t set = interrupts();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

Text<kNameBytes> g_boot;
Namespaces g_namespaces;

Path proc_path(pid_t pid, const char* what) { return Path{} << "/proc/" << static_cast<int>(pid) << "/" << what; }

void read_boot() {
  char buffer[kNameBytes];
  std::string_view text{buffer, read_file(kBootId, buffer, sizeof buffer) > 0 ? std::strlen(buffer) : 0};
  const std::string_view boot_id = next_line(text);
  g_boot << (boot_id.empty() ? "unknown" : boot_id);
}

// The PID and time namespaces that this action runs in, by inode: a PID
// and a start time name a process only within the PID namespace that
// reads them, and a start time only within one time namespace (0: none,
// as before Linux 5.6).
void read_namespaces() {
  struct stat status {};
  if (stat("/proc/self/ns/pid", &status) == 0) {
    g_namespaces.pid = status.st_ino;
  }
  if (stat("/proc/self/ns/time", &status) == 0) {
    g_namespaces.time = status.st_ino;
  }
}

bool read_process(pid_t pid, Process& process) {
  // After the command's name, which may hold anything, ")" included: the
  // state, then 18 more fields, then the start time.
  constexpr int kFieldsBeforeStart = 19;
  constexpr int kGroupField = 2;
  constexpr int kSessionField = 3;
  char buffer[kStatBytes];
  if (read_file(proc_path(pid, "stat").c_str(), buffer, sizeof buffer) <= 0) {
    return false;
  }
  const char* name_end = std::strrchr(buffer, ')');
  if (name_end == nullptr || name_end[1] != ' ') {
    return false;
  }
  std::string_view rest{name_end + 2};
  unsigned long long group = 0;
  unsigned long long session = 0;
  process.state = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
  for (int field = 0; field < kFieldsBeforeStart; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
      return false;
    }
    if ((field == kGroupField && !parse_number(head(rest, space), group)) ||
        (field == kSessionField && !parse_number(head(rest, space), session))) {
      return false;
    }
    rest = after(rest, space + 1);
  }
  if (!parse_number(head(rest, rest.find(' ')), process.start)) {
    return false;
  }
  process.pid = pid;
  process.group = static_cast<pid_t>(group);
  process.session = static_cast<pid_t>(session);
  return true;
}

bool is_zombie(const Process& process) { return process.state == 'Z'; }

bool scan_processes() {
  g_now ^= 1;
  Scan& scan = g_scans[g_now];
  scan.count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return false;
  }
  bool whole = true;
  while (const dirent* entry = readdir(proc)) {
    unsigned long long pid = 0;
    Process process;
    if (!parse_number(entry->d_name, pid) || !read_process(static_cast<pid_t>(pid), process) || is_zombie(process)) {
      continue;
    }
    if (scan.count == kMaxProcesses) {
      whole = false;
      break;
    }
    scan.processes[scan.count++] = process;
  }
  closedir(proc);
  return whole;
}

Scanned last_scan() { return {g_scans[g_now].processes, g_scans[g_now].count}; }

// The instance without a control group is the launcher's session, whose
// ID is its group's: a member that moved to a group of its own is in it.
bool has_members(pid_t session) {
  const Scan& scan = g_scans[g_now];
  for (std::size_t i = 0; i < scan.count; ++i) {
    if (scan.processes[i].session == session) {
      return true;
    }
  }
  return false;
}

// Whether a member of `session` started before `known_at`, a time when
// the session was known to be ours.
bool member_from_before(pid_t session, unsigned long long known_at) {
  const Scan& scan = g_scans[g_now];
  for (std::size_t i = 0; i < scan.count; ++i) {
    if (scan.processes[i].session == session && scan.processes[i].start < known_at) {
      return true;
    }
  }
  return false;
}

// Whether a member of `session` was one at the scan before too.
bool member_from_last_scan(pid_t session) {
  const Scan& scan = g_scans[g_now];
  for (std::size_t i = 0; i < scan.count; ++i) {
    if (scan.processes[i].session == session && in_scan(g_scans[g_now ^ 1], scan.processes[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace wbd
