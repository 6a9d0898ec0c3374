// instances: starts, stops and reports the root launchers that the init
// script runs, one per listed directory. The script only reads its
// configuration; everything that must hold against signals, crashes, other
// accounts and directories swapped under a running launcher is here, where
// a lock, a pidfd, a signal mask and a clean exec can be had.
//
//   instances config FD            judge the opened configuration
//   instances start   [--] DIR...  start each listed directory's launcher
//   instances stop    [--] [DIR...] stop every recorded launcher
//   instances restart [--] DIR...  stop them all, then start the listed ones
//   instances status  [--] DIR...  report, with the LSB's exit codes
//
// An instance is a physical directory, by device and inode. Its record in
// /run/watchbrisolmered names the launcher by PID and start time, its
// process group, the boot, the directory and its device and inode. Every
// signal goes only to a launcher proved to be that one.
//
// Built like the launcher: no exceptions, no heap, nothing of the C++
// library beyond its headers.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr const char* kLauncher = "/usr/bin/WatchBrisolmereD";
constexpr std::string_view kLauncherDeleted = "/usr/bin/WatchBrisolmereD (deleted)";
constexpr const char* kCheck = "/usr/lib/watchbrisolmered/check-companion";
constexpr const char* kConfig = "/etc/default/watchbrisolmered";
constexpr const char* kRun = "/run";
constexpr const char* kRecordsName = "watchbrisolmered";
constexpr const char* kRecords = "/run/watchbrisolmered";
constexpr const char* kLockName = "instances.lock";  // 1.6's "lock" was a symbolic link
constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";
constexpr const char* kMode = "-startdv";
// What systemd gives a service, and all that a launcher or the check gets.
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr int kLockSeconds = 120;  // how long an action waits for another one
constexpr int kStopSeconds = 10;   // how long stop waits for the groups before SIGKILL
constexpr int kKillSeconds = 2;    // and after it
constexpr long kPollMilliseconds = 50;

constexpr int kMaxRecords = 1024;
constexpr int kMaxProcesses = 32768;
constexpr std::size_t kRecordBytes = 8192;
constexpr std::size_t kCheckOutput = 4096;
constexpr int kMaxSignal = 128;  // MIPS has 127 signals; EINVAL past the last is fine

// The LSB's exit codes.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kStatusDead = 1;
constexpr int kStatusNotRunning = 3;
constexpr int kStatusUnknown = 4;
constexpr int kNotRoot = 4;
constexpr int kNotInstalled = 5;
constexpr int kBadConfig = 6;

// ---------------------------------------------------------------- messages

// One line to stderr and, where a syslog daemon listens, to syslog.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  const std::size_t size = std::strlen(line);
  line[size] = '\n';
  for (std::size_t done = 0; done <= size;) {
    const ssize_t n = write(STDERR_FILENO, line + done, size + 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // stderr closed: syslog may still hear it
    done += static_cast<std::size_t>(n);
  }
  line[size] = '\0';
  syslog(LOG_ERR, "%s", line);
}

// ---------------------------------------------------------------- signals

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}
// While state changes, an interrupt waits until the state is one that the
// next action can read and finish.
void hold_interrupts() {
  const sigset_t set = interrupts();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
void release_interrupts() {
  const sigset_t set = interrupts();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// In a child about to exec: default dispositions, an empty mask, the null
// device on stdin (and on stdout and stderr unless `out` is given), and no
// other descriptor but `keep` (-1: none), which must be above 2.
void clean_child(int out, int keep) {
  for (int s = 1; s < kMaxSignal; ++s) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(127);
  const int to = out >= 0 ? out : null;
  if (dup2(null, 0) < 0 || dup2(to, 1) < 0 || dup2(to, 2) < 0) _exit(127);
#ifdef SYS_close_range
  const unsigned first = 3, spared = keep < 0 ? first : static_cast<unsigned>(keep);
  if ((spared == first || syscall(SYS_close_range, first, spared - 1, 0U) == 0) &&
      syscall(SYS_close_range, keep < 0 ? first : spared + 1, ~0U, 0U) == 0)
    return;
#endif
  // Before 5.9: every descriptor up to the hard limit, not the soft one,
  // which may have been lowered below an open descriptor.
  rlimit limit{};
  long last = 1L << 20;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY &&
      limit.rlim_max < static_cast<rlim_t>(last))
    last = static_cast<long>(limit.rlim_max);
  for (long fd = 3; fd < last; ++fd) {
    if (fd != keep) close(static_cast<int>(fd));
  }
}

// ---------------------------------------------------------------- small I/O

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads at most size - 1 bytes of fd, NUL-terminated; -1 on an error.
ssize_t read_all(int fd, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have + 1 < size) {
    const ssize_t n = read(fd, buffer + have, size - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  buffer[have] = '\0';
  return static_cast<ssize_t>(have);
}

ssize_t read_file(const char* path, char* buffer, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read_all(fd, buffer, size);
  close(fd);
  return n;
}

// A decimal number that is all of `text`.
bool number(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Splits off the next line of `text`.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

char g_boot[64] = "unknown";

void read_boot() {
  char buffer[64];
  if (read_file(kBootId, buffer, sizeof buffer) > 0) {
    std::string_view id{buffer};
    id = next_line(id);
    if (!id.empty() && id.size() < sizeof g_boot) {
      std::memcpy(g_boot, id.data(), id.size());
      g_boot[id.size()] = '\0';
    }
  }
}

// ---------------------------------------------------------------- processes

struct Process {
  unsigned long long start = 0;  // clock ticks after boot
  pid_t pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  int state = '?';
};

// /proc/PID/stat; false when there is no such process.
bool read_process(pid_t pid, Process& p) {
  char path[64], buffer[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_file(path, buffer, sizeof buffer) <= 0) return false;
  // After the command's name, which may hold anything, ")" included.
  const char* close_paren = std::strrchr(buffer, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  std::string_view rest{close_paren + 2};
  // Fields 3 (state) to 21, then 22: the start time.
  unsigned long long fields[19]{};
  p.state = rest.empty() ? '?' : rest[0];
  for (int i = 0; i < 19; ++i) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    if ((i == 2 || i == 3) && !number(rest.substr(0, space), fields[i])) return false;
    rest = rest.substr(space + 1);
  }
  const std::size_t space = rest.find(' ');
  if (!number(rest.substr(0, space), p.start)) return false;
  p.pid = pid;
  p.group = static_cast<pid_t>(fields[2]);
  p.session = static_cast<pid_t>(fields[3]);
  return true;
}

Process g_scan[2][kMaxProcesses];
int g_scanned[2] = {0, 0};
int g_current = 0;

// Every live process, into the current scan; the one before is kept.
bool scan_processes() {
  g_current ^= 1;
  int& count = g_scanned[g_current];
  count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (const dirent* entry = readdir(proc)) {
    unsigned long long pid = 0;
    if (!number(entry->d_name, pid)) continue;
    Process p;
    if (!read_process(static_cast<pid_t>(pid), p) || p.state == 'Z') continue;
    if (count == kMaxProcesses) {
      closedir(proc);
      return false;
    }
    g_scan[g_current][count++] = p;
  }
  closedir(proc);
  return true;
}

bool in_scan(int which, pid_t pid, unsigned long long start) {
  for (int i = 0; i < g_scanned[which]; ++i) {
    if (g_scan[which][i].pid == pid && g_scan[which][i].start == start) return true;
  }
  return false;
}

// The live members of `group` in the current scan, counted.
int members(pid_t group) {
  int n = 0;
  for (int i = 0; i < g_scanned[g_current]; ++i) n += g_scan[g_current][i].group == group ? 1 : 0;
  return n;
}

// Whether `group` is still the group that we knew: a member that started
// no later than `since` (when its launcher was last proved alive), or one
// that was a member at the scan before. Otherwise the group was empty at
// some point, and a group of that ID now would be a stranger's.
bool still_ours(pid_t group, unsigned long long since, bool with_previous) {
  for (int i = 0; i < g_scanned[g_current]; ++i) {
    const Process& p = g_scan[g_current][i];
    if (p.group != group) continue;
    if ((since != 0 && p.start <= since) || (with_previous && in_scan(g_current ^ 1, p.pid, p.start))) return true;
  }
  return false;
}

int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
#else
  static_cast<void>(pid);
  errno = ENOSYS;
  return -1;
#endif
}

// ---------------------------------------------------------------- records

enum class Verdict {
  kStale,     // garbled or an earlier boot's: names nothing
  kRuns,      // its launcher is proven
  kGone,      // its launcher has ended, and its group with it
  kOrphans,   // its launcher has ended, and processes of its group remain
  kEnding,    // a stop began and was cut short: its group is still ours
  kRefused,   // not to be trusted, or names a process that is no launcher of ours
};

struct Record {
  char name[256] = "";
  char dir[4096] = "";
  unsigned long long start = 0;
  unsigned long long dev = 0, ino = 0;  // the instance; an inode is never 0
  unsigned long long stopping = 0;      // our start time when a stop first signalled it
  pid_t pid = 0;
  pid_t group = 0;
  Verdict verdict = Verdict::kStale;
  int pidfd = -1;
  bool has_id() const { return ino != 0; }
};

Record g_records[kMaxRecords];
int g_count = 0;
int g_dir = -1;  // the record directory

bool is_record_name(std::string_view name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".pid" && name.find('/') == std::string_view::npos;
}

// Fills `r` from the file's lines: this version's (PID, start, group, boot,
// directory, "DEV INO", and the stop's start time once one began), 1.6's
// (the first five) or 1.5's (PID, start, listed directory). Returns false
// for a record that names nothing of this boot.
bool parse_record(std::string_view text, Record& r) {
  std::string_view lines[7];
  int n = 0;
  while (!text.empty() && n < 7) lines[n++] = next_line(text);
  unsigned long long pid = 0, group = 0;
  if (!number(lines[0], pid) || !number(lines[1], r.start) || pid > 0x7fffffff) return false;
  r.pid = static_cast<pid_t>(pid);
  std::string_view dir;
  if (n == 3 && !lines[2].empty() && lines[2][0] == '/') {  // 1.5: no group, no boot
    r.group = r.pid;
    dir = lines[2];
  } else {
    if (n < 5 || !number(lines[2], group) || group > 0x7fffffff || lines[3] != g_boot) return false;
    r.group = static_cast<pid_t>(group);
    dir = lines[4];
    if (n >= 6) {
      const std::size_t space = lines[5].find(' ');
      if (space == std::string_view::npos || !number(lines[5].substr(0, space), r.dev) ||
          !number(lines[5].substr(space + 1), r.ino))
        return false;
      if (n == 7 && !number(lines[6], r.stopping)) return false;
    }
  }
  if (dir.empty() || dir.size() >= sizeof r.dir) return false;
  std::memcpy(r.dir, dir.data(), dir.size());
  r.dir[dir.size()] = '\0';
  if (n < 6) {
    // An earlier version's record: its directory as root sees it now.
    struct stat st {};
    if (stat(r.dir, &st) == 0) {
      r.dev = st.st_dev;
      r.ino = st.st_ino;
    }
  }
  return true;
}

// Whether `r` names its launcher, alive: PID and start time, a session and
// group of its own, the launcher's executable and the instance's directory.
// Held through a pidfd where the kernel has them, so that what was proved
// is what a signal reaches.
enum class Proof { kProven, kEnded, kStranger, kUnheld };
Proof prove(Record& r) {
  r.pidfd = pidfd_of(r.pid);
  const int error = r.pidfd < 0 ? errno : 0;
  Process p;
  if (!read_process(r.pid, p) || p.start != r.start || p.state == 'Z' || error == ESRCH) return Proof::kEnded;
  if (error != 0 && error != ENOSYS) return Proof::kUnheld;  // before 5.3 there are none to hold
  if (p.group != r.pid || p.session != r.pid || r.group != r.pid) return Proof::kStranger;
  char path[64], exe[4200];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(r.pid));
  const ssize_t n = readlink(path, exe, sizeof exe - 1);
  if (n < 0) return read_process(r.pid, p) && p.start == r.start ? Proof::kStranger : Proof::kEnded;
  const std::string_view target{exe, static_cast<std::size_t>(n)};
  if (target != kLauncher && target != kLauncherDeleted) return Proof::kStranger;
  std::snprintf(path, sizeof path, "/proc/%d/cwd", static_cast<int>(r.pid));
  struct stat st {};
  if (stat(path, &st) != 0 || !r.has_id() || st.st_dev != r.dev || st.st_ino != r.ino) return Proof::kStranger;
  // Read again: the process proved is still the one recorded.
  if (!read_process(r.pid, p) || p.start != r.start) return Proof::kEnded;
  return Proof::kProven;
}

// Writes `r` in this version's form under its own name, through a new file
// renamed into place: never through a link, never half-written.
bool write_record(Record& r) {
  char text[kRecordBytes];
  int length = std::snprintf(text, sizeof text, "%d\n%llu\n%d\n%s\n%s\n%llu %llu\n", static_cast<int>(r.pid), r.start,
                             static_cast<int>(r.group), g_boot, r.dir, r.dev, r.ino);
  if (r.stopping != 0 && length > 0)
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%llu\n", r.stopping);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return false;
  char name[256], fresh[280];
  std::snprintf(name, sizeof name, "%llu-%llu.pid", r.dev, r.ino);
  std::snprintf(fresh, sizeof fresh, "new.%d.%s", static_cast<int>(getpid()), name);
  unlinkat(g_dir, fresh, 0);
  const int fd = openat(g_dir, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write_all(fd, text, static_cast<std::size_t>(length));
  if (close(fd) != 0 || !written || renameat(g_dir, fresh, g_dir, name) != 0) {
    unlinkat(g_dir, fresh, 0);
    return false;
  }
  if (std::strcmp(r.name, name) != 0 && r.name[0] != '\0') unlinkat(g_dir, r.name, 0);  // an earlier version's
  std::memcpy(r.name, name, sizeof name);
  return true;
}

void remove_record(Record& r) {
  if (unlinkat(g_dir, r.name, 0) != 0 && errno != ENOENT)
    say("WatchBrisolmereD: cannot remove %s/%s: %s", kRecords, r.name, std::strerror(errno));
}

// Reads and judges one record; says why one is refused.
void judge(Record& r) {
  // This version's name is its instance, which a record refused unread keeps.
  unsigned long long dev = 0, ino = 0;
  const std::string_view name{r.name};
  const std::size_t dash = name.find('-');
  if (dash != std::string_view::npos && number(name.substr(0, dash), dev) &&
      number(name.substr(dash + 1, name.size() - dash - 5), ino)) {
    r.dev = dev;
    r.ino = ino;
  }
  const int fd = openat(g_dir, r.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    if (fd >= 0) close(fd);
    say("WatchBrisolmereD: refusing %s/%s: a record must be a file of root's that no other account can write", kRecords,
        r.name);
    r.verdict = Verdict::kRefused;
    return;
  }
  char text[kRecordBytes];
  const ssize_t n = read_all(fd, text, sizeof text);
  close(fd);
  if (n < 0 || !parse_record(std::string_view{text, static_cast<std::size_t>(n)}, r)) {
    r.verdict = Verdict::kStale;
    return;
  }
  if (r.pid <= 1 || r.group <= 1) {
    say("WatchBrisolmereD: refusing %s/%s: it names process %d in group %d", kRecords, r.name, static_cast<int>(r.pid),
        static_cast<int>(r.group));
    r.verdict = Verdict::kRefused;
    return;
  }
  switch (prove(r)) {
    case Proof::kProven:
      r.verdict = Verdict::kRuns;
      return;
    case Proof::kStranger:
      say("WatchBrisolmereD: refusing %s/%s: process %d is not the launcher that it records", kRecords, r.name,
          static_cast<int>(r.pid));
      r.verdict = Verdict::kRefused;
      return;
    case Proof::kUnheld:
      say("WatchBrisolmereD: refusing %s/%s: cannot hold process %d: %s", kRecords, r.name, static_cast<int>(r.pid),
          std::strerror(errno));
      r.verdict = Verdict::kRefused;
      return;
    case Proof::kEnded:
      break;
  }
  if (r.pidfd >= 0) close(r.pidfd);
  r.pidfd = -1;
  if (members(r.group) == 0) {
    r.verdict = Verdict::kGone;
  } else if (r.stopping != 0 && still_ours(r.group, r.stopping, false)) {
    r.verdict = Verdict::kEnding;
  } else {
    say("WatchBrisolmereD in %s: its launcher, PID %d, has ended, and processes of its group %d remain, which cannot "
        "be proved to be its own. Look at them with: ps -o pid,pgid,args | grep ' %d '; end them with: kill -TERM -%d, "
        "and if they remain, kill -KILL -%d; then stop again",
        r.dir, static_cast<int>(r.pid), static_cast<int>(r.group), static_cast<int>(r.group),
        static_cast<int>(r.group), static_cast<int>(r.group));
    r.verdict = Verdict::kOrphans;
  }
}

// Every record, judged; those of earlier versions that name a running
// launcher are rewritten in this version's form.
bool load_records() {
  const int fd = dup(g_dir);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    say("WatchBrisolmereD: cannot read %s: %s", kRecords, std::strerror(errno));
    return false;
  }
  g_count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (!is_record_name(entry->d_name) || std::strlen(entry->d_name) >= sizeof g_records[0].name) continue;
    if (g_count == kMaxRecords) {
      closedir(dir);
      say("WatchBrisolmereD: more than %d records in %s", kMaxRecords, kRecords);
      return false;
    }
    Record& r = g_records[g_count++];
    r = Record{};
    std::strcpy(r.name, entry->d_name);
  }
  closedir(dir);
  if (!scan_processes()) {
    say("WatchBrisolmereD: cannot read the processes in /proc");
    return false;
  }
  for (int i = 0; i < g_count; ++i) {
    Record& r = g_records[i];
    judge(r);
    char name[256];
    std::snprintf(name, sizeof name, "%llu-%llu.pid", r.dev, r.ino);
    if (r.verdict == Verdict::kRuns && std::strcmp(r.name, name) != 0) {
      hold_interrupts();
      if (!write_record(r)) say("WatchBrisolmereD: cannot rewrite %s/%s: %s", kRecords, r.name, std::strerror(errno));
      release_interrupts();
    }
  }
  return true;
}

// ---------------------------------------------------------------- the lock

// The record directory: root's and writable by no one else, reached through
// one descriptor. Made 0700 where it is missing.
bool open_records() {
  const int run = open(kRun, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run < 0) {
    say("WatchBrisolmereD: cannot open %s: %s", kRun, std::strerror(errno));
    return false;
  }
  if (mkdirat(run, kRecordsName, 0700) != 0 && errno != EEXIST) {
    say("WatchBrisolmereD: cannot create %s: %s", kRecords, std::strerror(errno));
    close(run);
    return false;
  }
  g_dir = openat(run, kRecordsName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  close(run);
  struct stat st {};
  if (g_dir < 0) {
    say("WatchBrisolmereD: refusing %s: it is not a directory, or a symbolic link (%s)", kRecords, std::strerror(error));
    return false;
  }
  if (fstat(g_dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    say("WatchBrisolmereD: refusing %s: it is owned by uid %u with mode %o, not root's and writable by no one else",
        kRecords, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

// A kernel lock on a root-only file: it ends with its holder and every
// child of it, so none is ever stale. The holder writes its PID there for
// whoever waits to name.
bool take_lock() {
  const int fd = openat(g_dir, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    say("WatchBrisolmereD: cannot make the lock %s/%s: %s", kRecords, kLockName,
        fd < 0 ? std::strerror(errno) : "not a file of root's");
    return false;
  }
  // Tried at each nap until the deadline: a bounded wait that needs no
  // signal of its own.
  const long naps = kLockSeconds * 1000 / kPollMilliseconds;
  for (long nap = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++nap) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      say("WatchBrisolmereD: cannot lock %s/%s: %s", kRecords, kLockName, std::strerror(errno));
      return false;
    }
    char holder[32] = "";
    if (pread(fd, holder, sizeof holder - 1, 0) > 0) holder[std::strcspn(holder, "\n")] = '\0';
    const char* named = holder[0] != '\0' ? holder : "unknown";
    if (nap == naps) {
      say("WatchBrisolmereD: another action, process %s, still holds %s/%s after %d s", named, kRecords, kLockName,
          kLockSeconds);
      return false;
    }
    if (nap == 0) say("WatchBrisolmereD: waiting for another action, process %s, which holds %s/%s", named, kRecords,
                      kLockName);
    const timespec pause{0, kPollMilliseconds * 1000000L};
    nanosleep(&pause, nullptr);
  }
  char me[32];
  const int length = std::snprintf(me, sizeof me, "%d\n", static_cast<int>(getpid()));
  const bool named = ftruncate(fd, 0) == 0 && pwrite(fd, me, static_cast<std::size_t>(length), 0) == length;
  static_cast<void>(named);  // should it fail, only a waiter's message lacks the name
  return true;  // held until this process and its children have ended
}

// ---------------------------------------------------------------- start

// Runs the check on the listed path, with a fixed environment; on a
// refusal, says what it printed.
bool check_passes(const char* listed) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    say("not starting WatchBrisolmereD: %s: cannot run the companion check: %s", listed, std::strerror(errno));
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    clean_child(out[1], -1);
    const char* argv[] = {"check-companion", listed, nullptr};
    const char* envp[] = {kPath, nullptr};
    execve(kCheck, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  close(out[1]);
  char said[kCheckOutput];
  const ssize_t n = child < 0 ? -1 : read_all(out[0], said, sizeof said);
  close(out[0]);
  int status = 0;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string_view line{n > 0 ? said : ""};
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) {
    say("not starting WatchBrisolmereD: %s: the companion check failed", listed);
  } else {
    say("%.*s", static_cast<int>(line.size()), line.data());
  }
  return false;
}

// Forks the launcher's process and records it before it may exec: the child
// waits on a pipe for the go, and ends without exec when the pipe closes
// unwritten, so that no kill of this process, at any point, leaves a
// launcher that no record names.
bool launch(const char* listed, int directory, Record& r) {
  int go[2], failed[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
    say("not starting WatchBrisolmereD: %s: cannot make a pipe: %s", listed, std::strerror(errno));
    return false;
  }
  hold_interrupts();
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    close(failed[0]);
    char byte = 0;
    ssize_t n;
    while ((n = read(go[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) _exit(1);  // our parent is gone, or gave up: no record, no launcher
    int error = 0;
    if (setsid() < 0 || fchdir(directory) != 0) error = errno;
    umask(022);
    // Close-on-exec: it closes by itself when the exec succeeds.
    const int report = fcntl(failed[1], F_DUPFD_CLOEXEC, 3);
    clean_child(-1, report);
    if (error == 0) {
      const char* argv[] = {"WatchBrisolmereD", kMode, nullptr};
      const char* envp[] = {kPath, nullptr};
      execve(kLauncher, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      error = errno;
    }
    if (report >= 0) write_all(report, reinterpret_cast<const char*>(&error), sizeof error);
    _exit(127);
  }
  close(go[0]);
  close(failed[1]);
  bool started = false;
  if (child < 0) {
    say("not starting WatchBrisolmereD: %s: cannot fork: %s", listed, std::strerror(errno));
  } else {
    Process p;
    r.pid = r.group = child;
    if (read_process(child, p)) r.start = p.start;
    if (r.start == 0 || !write_record(r)) {
      say("not starting WatchBrisolmereD: %s: its record could not be written to %s, so the launcher was not started",
          listed, kRecords);
    } else {
      started = write_all(go[1], "", 1);
    }
  }
  close(go[1]);  // unwritten: the child ends
  release_interrupts();
  if (child > 0 && started) {
    char report[sizeof(int) + 1];
    int error = 0;
    if (read_all(failed[0], report, sizeof report) == sizeof error) {
      std::memcpy(&error, report, sizeof error);
      say("not starting WatchBrisolmereD: %s: %s cannot be run there: %s", listed, kLauncher, std::strerror(error));
      started = false;
      hold_interrupts();
      remove_record(r);
      release_interrupts();
    }
  }
  close(failed[0]);
  if (child > 0 && !started) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return started;
}

bool start_one(const char* listed) {
  if (listed[0] != '/') {
    say("WatchBrisolmereD: refusing \"%s\" in DIRECTORIES of %s: not an absolute path (one directory a line; a name "
        "with a newline cannot be listed)",
        listed, kConfig);
    return false;
  }
  const int directory = open(listed, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (directory < 0 || fstat(directory, &st) != 0) {
    say("not starting WatchBrisolmereD: %s: no such directory, or not one that root can enter", listed);
    if (directory >= 0) close(directory);
    return false;
  }
  Record r;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", directory);
  const ssize_t n = readlink(self, r.dir, sizeof r.dir - 1);
  bool ok = n > 0;
  if (ok) r.dir[n] = '\0';
  if (ok && std::strchr(r.dir, '\n') != nullptr) {
    say("not starting WatchBrisolmereD: %s: its physical path has a newline in it", listed);
    ok = false;
  } else if (!ok) {
    say("not starting WatchBrisolmereD: %s: its physical path cannot be read", listed);
  }
  for (int i = 0; ok && i < g_count; ++i) {
    Record& old = g_records[i];
    if (!old.has_id() || old.dev != r.dev || old.ino != r.ino) continue;
    switch (old.verdict) {
      case Verdict::kRuns:
        close(directory);
        return true;
      case Verdict::kOrphans:
      case Verdict::kEnding:
      case Verdict::kRefused:
        say("not starting WatchBrisolmereD: %s: see the line above%s", listed,
            old.verdict == Verdict::kEnding ? " (a stop was cut short: stop again)" : "");
        ok = false;
        break;
      case Verdict::kStale:
      case Verdict::kGone:
        break;
    }
  }
  ok = ok && check_passes(listed);
  struct stat again {};
  if (ok && (stat(listed, &again) != 0 || again.st_dev != r.dev || again.st_ino != r.ino)) {
    say("not starting WatchBrisolmereD: %s: it led to another directory while it was checked", listed);
    ok = false;
  }
  ok = ok && launch(listed, directory, r);
  close(directory);
  if (ok && g_count < kMaxRecords) {  // a second listing of it finds it running
    r.verdict = Verdict::kRuns;
    g_records[g_count++] = r;
  }
  return ok;
}

// ---------------------------------------------------------------- stop

void signal_group(Record& r, int signal) {
  if (r.pidfd >= 0) {
#ifdef SYS_pidfd_send_signal
    syscall(SYS_pidfd_send_signal, r.pidfd, signal, nullptr, 0U);
#endif
    // The launcher, held by its pidfd, has not been reaped: its PID, the
    // group's ID, cannot have been given to another.
    pollfd ended{r.pidfd, POLLIN, 0};
    if (poll(&ended, 1, 0) == 0) {
      kill(-r.group, signal);
      return;
    }
  }
  if (still_ours(r.group, r.stopping, true)) kill(-r.group, signal);
}

// Ends every instance that runs, or whose stop was cut short, all at once:
// SIGTERM to each group, one wait, SIGKILL to what is left.
bool stop_all() {
  Process me;
  if (!read_process(getpid(), me)) {
    say("WatchBrisolmereD: cannot read /proc/self/stat");
    return false;
  }
  bool ok = true;
  int targets[kMaxRecords], count = 0;
  hold_interrupts();
  for (int i = 0; i < g_count; ++i) {
    Record& r = g_records[i];
    switch (r.verdict) {
      case Verdict::kStale:
      case Verdict::kGone:
        remove_record(r);
        break;
      case Verdict::kRuns:
        // Noted first: a stop cut short after this leaves what the next one
        // can prove to be this group.
        r.stopping = me.start;
        if (!write_record(r)) {
          say("WatchBrisolmereD in %s: cannot write its record: %s", r.dir, std::strerror(errno));
          ok = false;
          break;
        }
        targets[count++] = i;
        break;
      case Verdict::kEnding:
        targets[count++] = i;
        break;
      case Verdict::kOrphans:
      case Verdict::kRefused:
        ok = false;
        break;
    }
  }
  for (int t = 0; t < count; ++t) signal_group(g_records[targets[t]], SIGTERM);
  const long ticks_term = kStopSeconds * 1000 / kPollMilliseconds;
  const long ticks_all = (kStopSeconds + kKillSeconds) * 1000 / kPollMilliseconds;
  int left = count;
  for (long tick = 0; left > 0 && tick <= ticks_all; ++tick) {
    const timespec nap{0, kPollMilliseconds * 1000000L};
    nanosleep(&nap, nullptr);
    if (!scan_processes()) continue;
    for (int t = 0; t < count; ++t) {
      if (targets[t] < 0) continue;
      Record& r = g_records[targets[t]];
      if (!still_ours(r.group, r.stopping, true)) {
        remove_record(r);
        targets[t] = -1;
        --left;
      } else if (tick == ticks_term) {
        signal_group(r, SIGKILL);
      }
    }
  }
  for (int t = 0; t < count; ++t) {
    if (targets[t] < 0) continue;
    say("WatchBrisolmereD in %s: process group %d did not end", g_records[targets[t]].dir,
        static_cast<int>(g_records[targets[t]].group));
    ok = false;
  }
  release_interrupts();
  return ok;
}

// ---------------------------------------------------------------- status

int status(char** listed, int n) {
  int runs = 0, dead = 0, stopped = 0;
  for (int i = 0; i < g_count; ++i) {
    const Verdict v = g_records[i].verdict;
    runs += v == Verdict::kRuns ? 1 : 0;
    dead += v == Verdict::kGone || v == Verdict::kOrphans || v == Verdict::kEnding || v == Verdict::kRefused ? 1 : 0;
  }
  for (int d = 0; d < n; ++d) {
    struct stat st {};
    bool running = false;
    if (listed[d][0] == '/' && stat(listed[d], &st) == 0) {
      for (int i = 0; i < g_count; ++i) {
        const Record& r = g_records[i];
        running = running || (r.verdict == Verdict::kRuns && r.dev == st.st_dev && r.ino == st.st_ino);
      }
    }
    stopped += running ? 0 : 1;
  }
  std::printf("WatchBrisolmereD: %d running, %d not running\n", runs, stopped);
  std::fflush(stdout);
  if (dead > 0) return kStatusDead;
  if (runs == 0) return kStatusNotRunning;
  return stopped == 0 ? kOk : kStatusUnknown;  // some run, some not: no code of the LSB's says so
}

// ---------------------------------------------------------------- config

// The configuration as the script opened it: root's, and writable by no one
// else, judged on that open file, which the script then reads.
int judge_config(const char* fd_text) {
  unsigned long long fd = 0;
  struct stat st {};
  if (!number(fd_text, fd) || fd > 1024 || fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != 0 || (st.st_mode & 022) != 0) {
    say("WatchBrisolmereD: refusing %s: it must be a file of root's, and writable by no one else", kConfig);
    return kBadConfig;
  }
  return kOk;
}

int usage() {
  say("usage: instances {start|stop|restart|status} [--] DIRECTORY... | instances config FD");
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  openlog("watchbrisolmered", 0, LOG_DAEMON);
  if (argc < 2) return usage();
  const std::string_view action{argv[1]};
  if (action == "config") return argc == 3 ? judge_config(argv[2]) : usage();
  const bool is_start = action == "start", is_stop = action == "stop", is_restart = action == "restart",
             is_status = action == "status";
  if (!is_start && !is_stop && !is_restart && !is_status) return usage();
  char** listed = argv + 2;
  int n = argc - 2;
  if (n > 0 && std::string_view{listed[0]} == "--") {
    ++listed;
    --n;
  }
  const int failure = is_status ? kStatusUnknown : kFailed;
  if (geteuid() != 0) {
    say("WatchBrisolmereD: %s needs root", is_status ? "status, which reads root's records," : argv[1]);
    return is_status ? kStatusUnknown : kNotRoot;
  }
  if ((is_start || is_restart) && (access(kLauncher, X_OK) != 0 || access(kCheck, X_OK) != 0)) {
    say("WatchBrisolmereD is not installed");
    return kNotInstalled;
  }
  umask(077);
  read_boot();
  if (!open_records() || !take_lock() || !load_records()) return failure;
  if (is_status) return status(listed, n);
  bool ok = true;
  if (is_stop || is_restart) {
    ok = stop_all();
    if (is_stop) return ok ? kOk : kFailed;
    if (!ok) return kFailed;
    g_count = 0;  // all ended
  }
  for (int d = 0; d < n; ++d) ok = start_one(listed[d]) && ok;
  return ok ? kOk : kFailed;
}
