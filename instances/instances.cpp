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
// Built like the launcher: no exceptions, no heap, nothing of the C++
// library beyond its headers.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

namespace {

constexpr std::string_view kLauncher = "/usr/bin/WatchBrisolmereD";
constexpr std::string_view kLauncherDeleted = "/usr/bin/WatchBrisolmereD (deleted)";  // replaced by an upgrade
constexpr std::string_view kConfig = "/etc/default/watchbrisolmered";
constexpr const char* kRecordsName = "watchbrisolmered";
constexpr const char* kLockName = "instances.lock";  // 1.6's "lock" was a symbolic link
constexpr std::string_view kRecordSuffix = ".pid";
constexpr std::string_view kFreshPrefix = "new.";  // a record being written, before its rename
constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";
constexpr const char* kLauncherMode = "-startdv";
// What systemd gives a service, and all that a launcher or the check gets.
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr long kLockSeconds = 120;  // how long an action waits for another one
// How long a shutdown may take in all: OpenWrt's procd gives each K script
// 15 s at poweroff, then ends it; a second of that is the scripts'.
constexpr long kShutdownSeconds = 14;
constexpr long kStopSeconds = 10;  // how long stop waits for the groups before SIGKILL
constexpr long kKillSeconds = 2;   // and after it
constexpr long kNapMilliseconds = 50;
constexpr long kNanosPerMilli = 1000000;
constexpr long kMillisPerSecond = 1000;

constexpr int kMaxRecords = 1024;
constexpr int kSpareDescriptors = 16;                    // more than an action opens at once besides its pidfds
constexpr rlim_t kDescriptorsNeeded = kMaxRecords + 64;  // a pidfd for each record, and the rest
constexpr std::size_t kMaxProcesses = 32768;
constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kRecordBytes = 8192;
// A stop's start time in clock ticks, zero-padded: as many digits as a
// number read back may have.
constexpr std::size_t kMarkDigits = 19;
constexpr std::size_t kStatBytes = 1024;
constexpr int kMaxSignal = 128;       // MIPS has 127 signals; past the last, EINVAL is harmless
constexpr int kReportDescriptor = 3;  // where the exec report waits in the launcher's process
// /proc/self/fd read a few entries at a time, as the kernel's
// linux_dirent64 lays them out: the record's length, then its name.
constexpr std::size_t kListingBytes = 1024;
constexpr long kEntryLengthAt = 16;
constexpr long kEntryNameAt = 19;
constexpr std::size_t kLocksBytes = 65536;  // of /proc/locks, for the lock's holder: some 1,300 locks
constexpr unsigned long long kMaxPid = 0x3fffffff;
constexpr unsigned long long kMaxDescriptor = 1U << 20U;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kModeBits = 07777;
constexpr mode_t kRootOnlyDirectory = S_IRWXU;
constexpr mode_t kRootOnlyFile = S_IRUSR | S_IWUSR;
constexpr mode_t kLauncherUmask = S_IWGRP | S_IWOTH;
constexpr mode_t kOwnUmask = S_IRWXG | S_IRWXO;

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
constexpr int kExecFailed = 127;

// ---------------------------------------------------------------- text

// A line built in place from strings and numbers, cut at its capacity.
template <std::size_t Capacity>
class Text {
 public:
  Text& operator<<(std::string_view part) {
    const std::size_t room = Capacity - 1 - size_;
    const std::size_t take = part.size() < room ? part.size() : room;
    std::memcpy(bytes_ + size_, part.data(), take);
    size_ += take;
    bytes_[size_] = '\0';
    return *this;
  }
  Text& operator<<(const char* part) { return *this << std::string_view{part}; }
  template <std::integral Number>
  Text& operator<<(Number value) {
    if (value < 0) {
      return *this << "-" << static_cast<unsigned long long>(-static_cast<long long>(value));
    }
    return digits(static_cast<unsigned long long>(value), kDecimal);
  }
  Text& octal(unsigned long long value) { return digits(value, kOctal); }
  [[nodiscard]] const char* c_str() const { return bytes_; }
  [[nodiscard]] std::string_view view() const { return {bytes_, size_}; }

 private:
  static constexpr unsigned kDecimal = 10;
  static constexpr unsigned kOctal = 8;
  Text& digits(unsigned long long value, unsigned base) {
    char digits[std::numeric_limits<unsigned long long>::digits10 + 2];
    std::size_t first = sizeof digits;
    do {
      digits[--first] = static_cast<char>('0' + value % base);
      value /= base;
    } while (value != 0);
    return *this << std::string_view{digits + first, sizeof digits - first};
  }

  char bytes_[Capacity]{};
  std::size_t size_ = 0;
};
using Line = Text<kPathBytes + kNameBytes + kNameBytes>;
using Path = Text<kPathBytes>;

Path g_records_path;  // the record directory, as named: "/run/watchbrisolmered", or under /var/run

Path proc_path(pid_t pid, const char* what) { return Path{} << "/proc/" << static_cast<int>(pid) << "/" << what; }

bool write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(descriptor, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// To the syslog daemon that listens on /dev/log, where one does, as
// daemon.err: the daemon adds the time. A datagram, sent as it is or not
// at all; the C library's syslog would bring its time formatting and
// printf along.
void to_syslog(std::string_view line) {
  constexpr std::string_view kPrefix = "<27>watchbrisolmered: ";  // LOG_DAEMON | LOG_ERR
  const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (log < 0) {
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr std::string_view kDevLog = "/dev/log";
  std::memcpy(address.sun_path, kDevLog.data(), kDevLog.size());
  const auto message = Line{} << kPrefix << line;
  if (connect(log, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    static_cast<void>(send(log, message.c_str(), message.view().size(), MSG_NOSIGNAL));  // no daemon: no log
  }
  close(log);
}

// One line to stderr and to syslog.
void say(const Line& line) {
  const auto whole = Line{} << line.view() << "\n";
  // stderr closed or full: syslog may still hear it.
  static_cast<void>(write_all(STDERR_FILENO, whole.c_str(), whole.view().size()));
  to_syslog(line.view());
}

std::string_view error_text(int error) { return std::strerror(error); }

// ---------------------------------------------------------------- signals

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (const int interrupt : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&set, interrupt);
  }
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

// The caller's limit on descriptors, which its children get back; unknown
// (and so left as it is) where it could not be read.
rlimit g_caller_files{};
bool g_caller_files_known = false;
int g_pidfd_ceiling = std::numeric_limits<int>::max();  // the first descriptor that a pidfd may not take

constexpr unsigned kDecimal = 10;
constexpr unsigned kHexadecimal = 16;

// A number that is all of `text`, in decimal or in lower-case hexadecimal:
// at most as many digits as any 64-bit value of them takes without overflow.
bool parse_number(std::string_view text, unsigned long long& value, unsigned base = kDecimal) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  const std::size_t most_digits = base == kDecimal ? 19 : 15;
  if (text.empty() || text.size() > most_digits) {
    return false;
  }
  value = 0;
  for (const char digit : text) {
    const std::size_t digit_value = std::string_view{kDigits.data(), base}.find(digit);
    if (digit_value == std::string_view::npos) {
      return false;
    }
    value = value * base + digit_value;
  }
  return true;
}

// Closes each descriptor from `first` on that /proc/self/fd lists, looking
// again until none is left, since a listing read across a close may skip
// a name. False where /proc cannot be listed.
bool close_listed(int first) {
  const int list = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) {
    return false;
  }
  alignas(std::uint64_t) char entries[kListingBytes];
  for (bool closed = true; closed;) {
    closed = false;
    if (lseek(list, 0, SEEK_SET) != 0) {
      close(list);
      return false;
    }
    long got = 0;
    while ((got = syscall(SYS_getdents64, list, entries, sizeof entries)) > 0) {
      for (long at = 0; at + kEntryNameAt < got;) {
        std::uint16_t length = 0;
        std::memcpy(&length, entries + at + kEntryLengthAt, sizeof length);
        unsigned long long number = 0;
        const std::string_view name{entries + at + kEntryNameAt};
        if (parse_number(name, number) && number >= static_cast<unsigned>(first) &&
            number != static_cast<unsigned>(list)) {
          close(static_cast<int>(number));
          closed = true;
        }
        at += length > 0 ? length : got;  // a zero length would loop for ever
      }
    }
    if (got < 0) {
      close(list);
      return false;
    }
  }
  close(list);
  return true;
}

// Closes every descriptor from `first` on: close_range since 5.9; before
// it, each one that /proc lists, or without /proc each number up to the
// most that Linux lets a process have, not the hard limit, which the
// caller may have lowered below a descriptor that it left open.
void close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) {
    return;
  }
#endif
  if (close_listed(first)) {
    return;
  }
  for (auto descriptor = static_cast<unsigned long long>(first); descriptor < kMaxDescriptor; ++descriptor) {
    close(static_cast<int>(descriptor));  // EBADF for most: nothing was open there
  }
}

// In a child about to exec: default dispositions, an empty mask, the
// caller's limit on descriptors, and the null device on descriptors 0 to
// 2. Every other descriptor is closed but `report`, a close-on-exec pipe
// for an error before exec (above 2, as main keeps 0 to 2 open), which
// moves to 3: the least that a hard limit of 4 allows. The error that
// stopped it, or 0; `report` can carry either.
int clean_child(int& report) {
  for (int number = 1; number < kMaxSignal; ++number) {
    static_cast<void>(signal(number, SIG_DFL));  // SIGKILL, SIGSTOP and the C library's own refuse
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
    return errno;
  }
  if (report != kReportDescriptor) {
    if (dup3(report, kReportDescriptor, O_CLOEXEC) < 0) {
      return errno;
    }
    report = kReportDescriptor;
  }
  close_from(kReportDescriptor + 1);
  if (g_caller_files_known) {
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &g_caller_files));  // the raised one serves as well
  }
  return 0;
}

// ---------------------------------------------------------------- reading

// Reads at most size - 1 bytes of the descriptor, NUL-terminated; -1 on an error.
ssize_t read_all(int descriptor, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have + 1 < size) {
    const ssize_t got = read(descriptor, buffer + have, size - 1 - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  buffer[have] = '\0';
  return static_cast<ssize_t>(have);
}

ssize_t read_file(const char* path, char* buffer, std::size_t size) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return -1;
  }
  const ssize_t got = read_all(descriptor, buffer, size);
  close(descriptor);
  return got;
}

// The first `count` bytes of `text`, and what follows them: by pointer and
// count, since substr may throw, which this build has no runtime for.
std::string_view head(std::string_view text, std::size_t count) {
  return {text.data(), count < text.size() ? count : text.size()};
}
std::string_view after(std::string_view text, std::size_t count) {
  return count < text.size() ? std::string_view{text.data() + count, text.size() - count} : std::string_view{};
}

// Splits off the next line of `text`.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = head(text, end);
  text = end == std::string_view::npos ? std::string_view{} : after(text, end + 1);
  return line;
}

// Splits off the next word of `line`, after any spaces.
std::string_view next_word(std::string_view& line) {
  const std::size_t first = line.find_first_not_of(' ');
  line = first == std::string_view::npos ? std::string_view{} : after(line, first);
  const std::size_t end = line.find(' ');
  const std::string_view word = head(line, end);
  line = end == std::string_view::npos ? std::string_view{} : after(line, end);
  return word;
}

Text<kNameBytes> g_boot;  // this boot's identity: a PID and a start time name one process only within one boot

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
struct Namespaces {
  unsigned long long pid = 0;
  unsigned long long time = 0;
};
Namespaces g_namespaces;

void read_namespaces() {
  struct stat status {};
  if (stat("/proc/self/ns/pid", &status) == 0) {
    g_namespaces.pid = status.st_ino;
  }
  if (stat("/proc/self/ns/time", &status) == 0) {
    g_namespaces.time = status.st_ino;
  }
}

// ---------------------------------------------------------------- processes

struct Process {
  unsigned long long start = 0;  // clock ticks after boot
  pid_t pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  int state = 0;
};

// /proc/PID/stat; false when there is no such process.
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

// Two scans of every live process: the one just taken and the one before.
struct Scan {
  Process processes[kMaxProcesses];
  std::size_t count = 0;
};
Scan g_scans[2];
int g_now = 0;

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

bool in_scan(const Scan& scan, const Process& process) {
  for (std::size_t i = 0; i < scan.count; ++i) {
    if (scan.processes[i].pid == process.pid && scan.processes[i].start == process.start) {
      return true;
    }
  }
  return false;
}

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

bool out_of_room(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// A pidfd for the process, or -1 with errno set: ENOSYS where none is to
// be had, before Linux 5.3 or for want of descriptors or memory, where the
// caller goes by PID as it does there.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
  if (pidfd < 0 && out_of_room(errno)) {
    errno = ENOSYS;
  }
  return pidfd;
#else
  static_cast<void>(pid);
  errno = ENOSYS;
  return -1;
#endif
}

// ---------------------------------------------------------------- control groups

// Where the kernel has cgroup v2, each instance has a control group of its
// own, which its launcher joins before it execs: whatever the companion
// starts stays in it, however it leaves the launcher's session or group,
// and only root can take a process out. stop ends the group, and a
// process in it is known to be the instance's without a proof by PID.
// Without cgroup v2, the launcher's session is the instance.
constexpr unsigned long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC
constexpr const char* kMountedHierarchies[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
constexpr const char* kOwnHierarchyName = "cgroup";  // under /run/watchbrisolmered, where none is mounted
constexpr std::string_view kGroupsName = "watchbrisolmered";
constexpr std::string_view kServiceGroup = "openrc.";  // OpenRC's group of a service: openrc.NAME
constexpr std::string_view kNoGroup = "-";
constexpr std::size_t kGroupBytes = 512;
constexpr mode_t kGroupMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;  // as the kernel's own
constexpr std::size_t kMembersBytes = 65536;    // of cgroup.procs at a time: some 9,000 PIDs
constexpr std::size_t kLineBlockBytes = 16384;  // of /proc/self/mountinfo at a time: some 100 mounts
using GroupPath = Text<kGroupBytes>;

// cgroup.kill since Linux 5.14; cgroup.freeze since 5.2. The test flavour
// names files that are not there, to take the older kernels' ways.
#ifndef WBD_CGROUP_KILL
#define WBD_CGROUP_KILL "cgroup.kill"
#endif
#ifndef WBD_CGROUP_FREEZE
#define WBD_CGROUP_FREEZE "cgroup.freeze"
#endif

int g_hierarchy = -1;  // the cgroup v2 hierarchy's root, or -1: none reached
GroupPath g_groups;    // where this action makes groups, as a path in it: "/watchbrisolmered"

bool root_alone(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & kOthersWrite) == 0; }

bool is_hierarchy(int descriptor) {
  struct statfs filesystem {};
  struct stat status {};
  return fstatfs(descriptor, &filesystem) == 0 && static_cast<unsigned long>(filesystem.f_type) == kCgroup2Magic &&
         fstat(descriptor, &status) == 0 && root_alone(status);
}

// Calls each(line) for each line of the file at `path`, read a block at a
// time, until it returns true. 1 where it did, 0 at the end of the file,
// -1 where the file could not be read or has a line longer than a block.
template <typename Each>
int each_line(const char* path, Each each) {
  static char block[kLineBlockBytes];
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return -1;
  }
  std::size_t have = 0;
  int found = 0;
  for (bool end = false; found == 0 && !end;) {
    ssize_t got = 0;
    while ((got = read(descriptor, block + have, sizeof block - have)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
      found = -1;
      break;
    }
    have += static_cast<std::size_t>(got);
    end = got == 0;
    std::string_view lines{block, have};
    std::size_t newline = 0;
    while (found == 0 && (newline = lines.find('\n')) != std::string_view::npos) {
      found = each(head(lines, newline)) ? 1 : 0;
      lines = after(lines, newline + 1);
    }
    if (found == 0 && end && !lines.empty()) {
      found = each(lines) ? 1 : 0;
    } else if (found == 0 && lines.size() == sizeof block) {
      found = -1;  // no line of /proc's is that long
    }
    std::memmove(block, lines.data(), lines.size());
    have = lines.size();
  }
  close(descriptor);
  return found;
}

// Whether the hierarchy open as `descriptor` is mounted from the root of
// this action's cgroup namespace, as /proc/self/mountinfo shows the mount
// (by its ID in /proc/self/fdinfo): /proc/PID/cgroup, by which members are
// judged, gives paths from that root, and the groups made must lie within
// it. A mount from outside it shows its root as "/..", one from below as
// "/PATH". Says what it saw in `root`.
bool rooted_here(int descriptor, Text<kNameBytes>& root) {
  constexpr std::string_view kMountId = "mnt_id:";
  unsigned long long mount_id = 0;
  const auto fdinfo = Path{} << "/proc/self/fdinfo/" << descriptor;
  const int had_id = each_line(fdinfo.c_str(), [&](std::string_view line) {
    return line.starts_with(kMountId) &&
           parse_number(after(line, line.find_first_not_of(" \t", kMountId.size())), mount_id);
  });
  if (had_id != 1) {
    root << "unknown";
    return false;
  }
  const auto wanted = Text<kNameBytes>{} << mount_id;
  const int listed = each_line("/proc/self/mountinfo", [&](std::string_view line) {
    // ID, parent's ID, device, root, mount point, ...
    std::string_view fields = line;
    if (next_word(fields) != wanted.view()) {
      return false;
    }
    next_word(fields);
    next_word(fields);
    root << next_word(fields);
    return true;
  });
  if (listed != 1) {
    root << "unknown";
  }
  return listed == 1 && root.view() == "/";
}

// The hierarchy where one is mounted; where none is, our own mount of it,
// which only start may make the mount point of: a stop needs no inode.
// Returns false where the kernel has cgroup v2 and it cannot be reached;
// true with no hierarchy where the kernel has none (ENODEV).
bool open_hierarchy(int records, bool may_make) {
  // One mounted from outside this action's cgroup namespace, as in a
  // container, is passed over for our own, which is mounted from its root.
  for (const char* path : kMountedHierarchies) {
    const int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Text<kNameBytes> root;
    if (descriptor >= 0 && is_hierarchy(descriptor) && rooted_here(descriptor, root)) {
      g_hierarchy = descriptor;
      return true;
    }
    if (descriptor >= 0) {
      close(descriptor);
    }
  }
  if (may_make && mkdirat(records, kOwnHierarchyName, kRootOnlyDirectory) != 0 && errno != EEXIST) {
    say(Line{} << "WatchBrisolmereD: cannot create " << g_records_path.view() << "/" << kOwnHierarchyName << ": "
               << error_text(errno));
    return false;
  }
  int point = openat(records, kOwnHierarchyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (point < 0) {
    return errno == ENOENT;  // never mounted here, so no group was made in it
  }
  if (!is_hierarchy(point)) {
    // Through our descriptor of the record directory, which is root's alone.
    const auto point_path = Path{} << "/proc/self/fd/" << records << "/" << kOwnHierarchyName;
    const bool mounted =
        mount("cgroup2", point_path.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    const int error = errno;
    close(point);
    if (!mounted) {
      if (error == ENODEV) {
        return true;
      }
      say(Line{} << "WatchBrisolmereD: cannot mount cgroup2 on " << g_records_path.view() << "/" << kOwnHierarchyName
                 << ": " << error_text(error));
      return false;
    }
    point = openat(records, kOwnHierarchyName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (point < 0 || !is_hierarchy(point)) {
      say(Line{} << "WatchBrisolmereD: refusing " << g_records_path.view() << "/" << kOwnHierarchyName
                 << ": not a cgroup2 hierarchy of root's alone");
      return false;
    }
  }
  if (Text<kNameBytes> root; !rooted_here(point, root)) {
    say(Line{} << "WatchBrisolmereD: refusing the cgroup2 hierarchy on " << g_records_path.view() << "/"
               << kOwnHierarchyName << ": it is mounted from " << root.view()
               << ", not from the root of this action's cgroup namespace, where its groups must lie");
    close(point);
    return false;
  }
  g_hierarchy = point;
  return true;
}

// A path in the hierarchy, relative to its root, for the *at calls.
Path in_hierarchy(std::string_view group, const char* file = nullptr) {
  auto path = Path{} << after(group, 1);
  if (file != nullptr) {
    path << "/" << file;
  }
  return path;
}

// Whether each group from the hierarchy's root down to `group`, itself
// included, is root's and writable by no one else: an account that could
// write to any of them could move the instance's processes out of its
// tree. 1 where they are; 0 where one is not, named in `first`; -1 where
// one cannot be looked at, with errno set (ENOENT: it is gone).
int groups_root_alone(std::string_view group, GroupPath& first) {
  first = GroupPath{};
  for (std::string_view rest = after(group, 1); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    first << "/" << head(rest, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : after(rest, slash + 1);
    struct stat status {};
    if (fstatat(g_hierarchy, in_hierarchy(first.view()).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return -1;
    }
    if (!S_ISDIR(status.st_mode) || !root_alone(status)) {
      return 0;
    }
  }
  return 1;
}

// Where start makes groups: inside the service's own group where OpenRC
// made one and runs this in it, else /watchbrisolmered. Root's alone.
bool find_groups() {
  char text[kPathBytes];
  const ssize_t got = read_file("/proc/self/cgroup", text, sizeof text);
  std::string_view lines{text, got > 0 ? static_cast<std::size_t>(got) : 0};
  while (!lines.empty()) {
    const std::string_view line = next_line(lines);
    const std::string_view own = line.starts_with("0::/") ? after(line, 3) : std::string_view{};
    const std::size_t slash = own.rfind('/');
    if (slash != std::string_view::npos && after(own, slash + 1).starts_with(kServiceGroup) &&
        own.size() + kNameBytes < kGroupBytes - 1) {  // with an instance's name, as a record holds it
      g_groups << own;
    }
  }
  if (g_groups.view().empty()) {
    g_groups << "/" << kGroupsName;
    if (mkdirat(g_hierarchy, kGroupsName.data(), kGroupMode) != 0 && errno != EEXIST) {
      say(Line{} << "WatchBrisolmereD: cannot create the control group " << g_groups.view() << ": "
                 << error_text(errno));
      return false;
    }
  }
  if (GroupPath first; groups_root_alone(g_groups.view(), first) != 1) {
    say(Line{} << "WatchBrisolmereD: refusing the control group " << g_groups.view() << ": " << first.view()
               << " must be root's, and writable by no one else");
    return false;
  }
  return true;
}

// Whether the group has a live process: 1, 0 (or no group), -1 unknown.
int populated(std::string_view group) {
  const int descriptor =
      openat(g_hierarchy, in_hierarchy(group, "cgroup.events").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT ? 0 : -1;
  }
  char text[kNameBytes];
  const ssize_t got = read_all(descriptor, text, sizeof text);
  close(descriptor);
  for (std::string_view lines{text, got > 0 ? static_cast<std::size_t>(got) : 0}; !lines.empty();) {
    const std::string_view line = next_line(lines);
    if (line == "populated 1") {
      return 1;
    }
    if (line == "populated 0") {
      return 0;
    }
  }
  errno = got < 0 ? errno : EIO;
  return -1;
}

// Whether process `pid` is in `group` or in a group below it, by its
// /proc/PID/cgroup line: whatever groups the companion makes inside its
// own stay the instance's.
bool member_of(pid_t pid, std::string_view group) {
  char text[kPathBytes];
  const ssize_t got = read_file(proc_path(pid, "cgroup").c_str(), text, sizeof text);
  for (std::string_view lines{text, got > 0 ? static_cast<std::size_t>(got) : 0}; !lines.empty();) {
    const std::string_view line = next_line(lines);
    const std::string_view path = line.starts_with("0::") ? after(line, 3) : std::string_view{};
    // By after(), not operator[], whose assertion a hardened static build
    // leaves unlinked.
    if (path.starts_with(group) && (path.size() == group.size() || after(path, group.size()).starts_with('/'))) {
      return true;
    }
  }
  return false;
}

// Signals process `pid` if `still_the_one()` holds, holding it by a pidfd
// from before that look to the signal, so that a PID freed and taken again
// meanwhile is never signalled; without pidfds (before 5.3), by PID right
// after the look.
template <typename Look>
void signal_held(pid_t pid, int number, Look still_the_one) {
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0 && errno != ENOSYS) {
    return;  // ended
  }
  if (still_the_one()) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
      syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0U);
    } else {
      kill(pid, number);
    }
#else
    kill(pid, number);
#endif
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
}

// How deep below an instance's group stop looks for groups: one
// descriptor a level, well within those kept back from the pidfds.
constexpr int kMaxGroupDepth = 8;

// The group open as `group` (a descriptor that this takes, and closes)
// and every group below it, each open in turn for visit(descriptor):
// parents before their children, or with `children_first` after them,
// then each child's end(parent, name). False where part of the tree could
// not be listed or opened, or lies deeper than kMaxGroupDepth; the rest is
// visited all the same.
template <typename Visit, typename End>
bool walk_groups(int group, bool children_first, int depth, Visit visit, End end) {
  DIR* dir = fdopendir(group);
  if (dir == nullptr) {
    close(group);
    return false;
  }
  bool whole = children_first || visit(group);
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name{entry->d_name};
    if (entry->d_type != DT_DIR || name == "." || name == "..") {
      continue;  // a control file
    }
    const int child =
        depth < kMaxGroupDepth ? openat(group, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (child < 0) {
      whole = whole && depth < kMaxGroupDepth && errno == ENOENT;  // one that ended meanwhile is whole
      continue;
    }
    whole = walk_groups(child, children_first, depth + 1, visit, end) && whole;
    whole = end(group, entry->d_name) && whole;
  }
  whole = (!children_first || visit(group)) && whole;
  closedir(dir);
  return whole;
}

// The instance's group, open; -1 where it is gone or cannot be opened.
int open_group(std::string_view group) {
  return openat(g_hierarchy, in_hierarchy(group).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Signals each process of one group while it is found to be in `tree`.
bool signal_listed(int group, std::string_view tree, int number) {
  static char members[kMembersBytes];
  const int descriptor = openat(group, "cgroup.procs", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT;  // removed meanwhile: no member
  }
  const ssize_t got = read_all(descriptor, members, sizeof members);  // the rest at the next round
  close(descriptor);
  for (std::string_view lines{members, got > 0 ? static_cast<std::size_t>(got) : 0}; !lines.empty();) {
    unsigned long long number_read = 0;
    if (!parse_number(next_line(lines), number_read) || number_read > kMaxPid || number_read <= 1) {
      continue;
    }
    const auto pid = static_cast<pid_t>(number_read);
    signal_held(pid, number, [&] { return member_of(pid, tree); });
  }
  return got >= 0;
}

// Signals each process of the group and of every group below it while it
// is found to be a member of that tree.
void signal_members(std::string_view group, int number) {
  const int top = open_group(group);
  if (top < 0) {
    return;  // no group: no member
  }
  static_cast<void>(walk_groups(
      top, false, 0, [&](int each) { return signal_listed(each, group, number); },
      [](int, const char*) { return true; }));
}

bool write_group_file(std::string_view group, const char* file, std::string_view value) {
  const int descriptor = openat(g_hierarchy, in_hierarchy(group, file).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  const bool written = write_all(descriptor, value.data(), value.size());
  close(descriptor);
  return written;
}

// SIGKILL to the whole tree: by cgroup.kill, which kills every group below
// too and which no fork escapes; else the tree frozen first (a group's
// freeze holds every group below it), so that none forks or ends under the
// signal; else to each member found, again at each round until it is empty.
void kill_group(std::string_view group) {
  if (write_group_file(group, WBD_CGROUP_KILL, "1")) {
    return;
  }
  static_cast<void>(write_group_file(group, WBD_CGROUP_FREEZE, "1"));  // a frozen process still dies of SIGKILL
  signal_members(group, SIGKILL);
}

// Thaws a tree that kill_group froze, and that a stop then leaves.
void thaw_group(std::string_view group) { static_cast<void>(write_group_file(group, WBD_CGROUP_FREEZE, "0")); }

// Removes the group and every group below it, deepest first. False, with
// errno set, where one could not be removed; a group that is gone is
// removed.
bool remove_group(std::string_view group) {
  if (g_hierarchy < 0 || group.empty()) {
    return true;
  }
  const int top = open_group(group);
  if (top < 0) {
    return errno == ENOENT;
  }
  int error = 0;
  const bool below = walk_groups(
      top, true, 0, [](int) { return true; },
      [&](int holder, const char* name) {
        const bool removed = unlinkat(holder, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
        error = removed ? error : errno;
        return removed;
      });
  if (!below) {
    errno = error != 0 ? error : EBUSY;  // a tree deeper than it looks: not empty
    return false;
  }
  return unlinkat(g_hierarchy, in_hierarchy(group).c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// ---------------------------------------------------------------- records

enum class Verdict {
  kStale,    // garbled or an earlier boot's: names nothing
  kRuns,     // its launcher is proven
  kGone,     // its launcher has ended, and its group with it
  kOrphans,  // its launcher has ended, and processes of its group remain
  kEnding,   // a stop began and was cut short: its group is still ours
  kRefused,  // not to be trusted, or names a process that is no launcher of ours
};

struct Record {
  char name[kNameBytes] = "";
  char dir[kPathBytes] = "";
  unsigned long long start = 0;
  unsigned long long dev = 0;
  unsigned long long ino = 0;       // 0 while the instance is unknown: no inode is 0
  unsigned long long stopping = 0;  // a stop's start time, once it has signalled the group
  Namespaces made_in;               // the PID and time namespaces of its start; 0: an earlier version's, ours
  pid_t pid = 0;
  pid_t group = 0;
  Verdict verdict = Verdict::kStale;
  int pidfd = 0;  // none: 0, 1 and 2 are always open here
  // Its control group's path in the hierarchy; "": none, its session
  // instead. One byte short, so that the flag after it ends a whole word.
  char cgroup[kGroupBytes - 1] = "";
  bool in_group = false;  // that group reached, root's alone: its processes are the instance's
};

Record g_records[kMaxRecords];
int g_count = 0;
bool g_foreign = false;  // a record of another PID or time namespace: this action changes nothing
int g_records_dir = -1;

// A group that has neither kind of member was empty at some point, and a
// group of that ID now would be a stranger's.
bool still_ours(const Record& record) {
  return member_from_before(record.group, record.stopping) || member_from_last_scan(record.group);
}

Text<kNameBytes> record_name(unsigned long long dev, unsigned long long ino) {
  return Text<kNameBytes>{} << dev << "-" << ino << kRecordSuffix;
}

Line about(const Record& record) {
  return Line{} << "WatchBrisolmereD: refusing " << g_records_path.view() << "/" << record.name;
}

// An earlier version's record: the instance is its directory as root sees it now.
void identify_by_path(Record& record) {
  struct stat status {};
  if (stat(record.dir, &status) == 0) {
    record.dev = status.st_dev;
    record.ino = status.st_ino;
  }
}

// Fills the record from its lines: this version's (record_text's), 1.8's
// (PID, start time, group, boot, directory, "DEV INO", and a stop's start
// time once one began), 1.6's (the first five) or 1.5's (PID, start time,
// listed directory). Returns false for a record that names nothing of
// this boot.
bool parse_record(std::string_view text, Record& record) {
  constexpr int kMostLines = 9;
  constexpr int kMarkedLines = 7;  // 1.8's, with a stop's mark
  constexpr int kGroupLine = 7;
  constexpr int kEarliestLines = 3;  // 1.5's
  constexpr int kEarlierLines = 5;   // 1.6's
  std::string_view lines[kMostLines];
  int count = 0;
  while (!text.empty() && count < kMostLines) {
    lines[count++] = next_line(text);
  }
  unsigned long long pid = 0;
  unsigned long long group = 0;
  if (!parse_number(lines[0], pid) || !parse_number(lines[1], record.start) || pid > kMaxPid) {
    return false;
  }
  std::string_view dir = lines[2];
  if (count == kEarliestLines && dir.starts_with('/')) {
    group = pid;  // a session of its own, by setsid, and no boot
  } else if (count < kEarlierLines || !parse_number(lines[2], group) || group > kMaxPid || lines[3] != g_boot.view()) {
    return false;
  } else {
    dir = lines[4];
  }
  record.pid = static_cast<pid_t>(pid);
  record.group = static_cast<pid_t>(group);
  if (dir.empty() || dir.size() >= sizeof record.dir) {
    return false;
  }
  std::memcpy(record.dir, dir.data(), dir.size());
  record.dir[dir.size()] = '\0';
  if (count <= kEarlierLines) {
    identify_by_path(record);
    return true;
  }
  const auto pair = [](std::string_view line, unsigned long long& first, unsigned long long& second) {
    const std::size_t space = line.find(' ');
    return space != std::string_view::npos && parse_number(head(line, space), first) &&
           parse_number(after(line, space + 1), second);
  };
  if (!pair(lines[kEarlierLines], record.dev, record.ino)) {
    return false;
  }
  if (count == kMostLines) {
    const std::string_view cgroup = lines[kGroupLine];
    if (cgroup != kNoGroup) {
      if (!cgroup.starts_with('/') || cgroup.find("/..") != std::string_view::npos ||
          cgroup.size() >= sizeof record.cgroup) {
        return false;
      }
      std::memcpy(record.cgroup, cgroup.data(), cgroup.size());
      record.cgroup[cgroup.size()] = '\0';
    }
    return pair(lines[kMarkedLines - 1], record.made_in.pid, record.made_in.time) &&
           parse_number(lines[kMostLines - 1], record.stopping);
  }
  return count < kMarkedLines || parse_number(lines[kMarkedLines - 1], record.stopping);
}

enum class Proof { kProven, kEnded, kStranger, kUnheld };

// A pidfd for a launcher, or -1 with `error` set as by open_pidfd. Under a
// descriptor limit too low for a pidfd for each, those past the room go
// without, and so are proved by PID and proved again before each signal:
// the last few descriptors stay for what the action opens besides.
int hold_launcher(pid_t pid, int& error) {
  const int pidfd = open_pidfd(pid);
  error = pidfd < 0 ? errno : 0;
  if (pidfd >= 0 && pidfd >= g_pidfd_ceiling) {
    close(pidfd);
    error = ENOSYS;
    return -1;
  }
  return pidfd;
}

// Whether the record names its launcher, alive: PID and start time, a
// session and group of its own, the launcher's executable and the
// instance's directory. Held through a pidfd where the kernel has them (5.3
// on), so that what was proved is what a signal reaches.
Proof prove(Record& record) {
  int pidfd_error = 0;
  const int pidfd = hold_launcher(record.pid, pidfd_error);
  record.pidfd = pidfd > 0 ? pidfd : 0;
  Process process;
  errno = 0;
  if (!read_process(record.pid, process)) {
    return out_of_room(errno) ? Proof::kUnheld : Proof::kEnded;
  }
  if (process.start != record.start || is_zombie(process) || pidfd_error == ESRCH) {
    return Proof::kEnded;
  }
  if (pidfd_error != 0 && pidfd_error != ENOSYS) {
    errno = pidfd_error;
    return Proof::kUnheld;
  }
  if (process.group != record.pid || process.session != record.pid || record.group != record.pid) {
    return Proof::kStranger;
  }
  char exe[kPathBytes + kNameBytes];
  const ssize_t length = readlink(proc_path(record.pid, "exe").c_str(), exe, sizeof exe);
  const std::string_view target{exe, length > 0 ? static_cast<std::size_t>(length) : 0};
  struct stat cwd {};
  if ((target != kLauncher && target != kLauncherDeleted) || stat(proc_path(record.pid, "cwd").c_str(), &cwd) != 0 ||
      record.ino == 0 || cwd.st_dev != record.dev || cwd.st_ino != record.ino) {
    // Unless it ended meanwhile, it is not the launcher recorded.
    return read_process(record.pid, process) && process.start == record.start ? Proof::kStranger : Proof::kEnded;
  }
  // Read again: the process proved is still the one recorded.
  return read_process(record.pid, process) && process.start == record.start ? Proof::kProven : Proof::kEnded;
}

// Writes the record in this version's form under its instance's name,
// through a new file renamed into place: never through a link, never seen
// half-written. An earlier version's record of it is removed.
// A record's lines: the launcher's PID, start time and group, the boot, the
// instance's physical path, its device and inode, the PID and time
// namespaces that those numbers belong to, and its control group's path
// ("-": none). The last is the stop mark, 0 until a stop begins, at a
// fixed width: a stop writes it in place, so that it needs no free inode
// or block, which a full /run at shutdown may not have.
Text<kRecordBytes> record_text(const Record& record, unsigned long long stopping) {
  Text<kRecordBytes> text;
  text << static_cast<int>(record.pid) << "\n"
       << record.start << "\n"
       << static_cast<int>(record.group) << "\n"
       << g_boot.view() << "\n"
       << record.dir << "\n"
       << record.dev << " " << record.ino << "\n"
       << record.made_in.pid << " " << record.made_in.time << "\n"
       << (record.cgroup[0] != '\0' ? std::string_view{record.cgroup} : kNoGroup) << "\n";
  const auto mark = Text<kNameBytes>{} << stopping;
  for (std::size_t pad = mark.view().size(); pad < kMarkDigits; ++pad) {
    text << "0";
  }
  return text << mark.view() << "\n";
}

bool write_record(Record& record) {
  const auto text = record_text(record, record.stopping);
  const auto name = record_name(record.dev, record.ino);
  // Not a record's name: one left by a kill between open and rename is
  // never read as a record.
  const auto fresh = Text<kNameBytes>{} << kFreshPrefix << getpid() << "." << record.dev << "-" << record.ino;
  unlinkat(g_records_dir, fresh.c_str(), 0);  // a leftover of a process that had our PID
  const int descriptor =
      openat(g_records_dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRootOnlyFile);
  if (descriptor < 0) {
    return false;
  }
  const bool written = write_all(descriptor, text.c_str(), text.view().size());
  if (close(descriptor) != 0 || !written || renameat(g_records_dir, fresh.c_str(), g_records_dir, name.c_str()) != 0) {
    const int error = errno;
    unlinkat(g_records_dir, fresh.c_str(), 0);
    errno = error;
    return false;
  }
  if (record.name[0] != '\0' && name.view() != record.name) {
    unlinkat(g_records_dir, record.name, 0);  // the earlier version's; the new one stands
  }
  std::memcpy(record.name, name.c_str(), name.view().size() + 1);
  return true;
}

// Writes the stop mark into the record's own bytes, where they are this
// version's record of it unmarked: no new file, no new block.
bool mark_record(const Record& record) {
  const auto unmarked = record_text(record, 0);
  const auto marked = record_text(record, record.stopping);
  const int descriptor = openat(g_records_dir, record.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  char now[kRecordBytes];
  struct stat status {};
  const ssize_t got = pread(descriptor, now, sizeof now, 0);
  const std::size_t size = unmarked.view().size();
  const std::size_t mark_at = size - kMarkDigits - 1;
  bool fine = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
              got == static_cast<ssize_t>(size) && std::string_view{now, size} == unmarked.view();
  if (!fine) {
    errno = EEXIST;  // not what this version wrote: rewritten whole instead
  } else {
    fine = pwrite(descriptor, marked.c_str() + mark_at, kMarkDigits, static_cast<off_t>(mark_at)) ==
           static_cast<ssize_t>(kMarkDigits);
  }
  const int error = errno;
  close(descriptor);
  errno = error;
  return fine;
}

void remove_record(const Record& record) {
  if (unlinkat(g_records_dir, record.name, 0) != 0 && errno != ENOENT) {
    say(Line{} << "WatchBrisolmereD: cannot remove " << g_records_path.view() << "/" << record.name << ": "
               << error_text(errno));
  }
}

// This version's name is the instance, which a record refused unread keeps.
void identify_by_name(Record& record) {
  const std::string_view name{record.name};
  const std::size_t dash = name.find('-');
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (dash != std::string_view::npos && parse_number(head(name, dash), dev) &&
      parse_number(head(after(name, dash + 1), name.size() - dash - 1 - kRecordSuffix.size()), ino)) {
    record.dev = dev;
    record.ino = ino;
  }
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
  say(Line{} << "WatchBrisolmereD in " << record.dir << ": its launcher, PID " << static_cast<int>(record.pid)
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
  say(Line{} << "WatchBrisolmereD in " << record.dir << ": its launcher, PID " << static_cast<int>(record.pid)
             << ", has ended, and processes of its group " << group
             << " remain, which cannot be proved to be its own. Look at them with: ps -o pid,pgid,args | grep ' "
             << group << " '; end them with: kill -TERM -" << group << ", and if they remain, kill -KILL -" << group
             << "; then stop again");
  return Verdict::kOrphans;
}

// Reads the record, trusting only a file of root's that no one else can
// write, and judges what it names. Says why a record is refused.
void judge(Record& record) {
  identify_by_name(record);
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
  if (record.pid <= 1 || record.group <= 1) {  // 0 and 1 stand for every process
    say(about(record) << ": it names process " << static_cast<int>(record.pid) << " in group "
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
  if (proof != Proof::kProven && record.pidfd > 0) {  // only a launcher proved is held
    close(record.pidfd);
    record.pidfd = 0;
  }
  switch (proof) {
    case Proof::kProven:
      record.verdict = Verdict::kRuns;
      return;
    case Proof::kStranger:
      say(about(record) << ": process " << static_cast<int>(record.pid) << " is not the launcher that it records");
      record.verdict = Verdict::kRefused;
      return;
    case Proof::kUnheld:
      say(about(record) << ": cannot hold process " << static_cast<int>(record.pid) << ": " << error_text(error));
      record.verdict = Verdict::kRefused;
      return;
    case Proof::kEnded:
      break;
  }
  record.verdict = record.in_group ? group_verdict(record) : session_verdict(record);
}

bool is_record_name(std::string_view name) {
  return name.size() > kRecordSuffix.size() && name.size() < kNameBytes && name.ends_with(kRecordSuffix);
}

// Every record, judged; an earlier version's that names a running launcher
// is rewritten in this version's form.
bool load_records() {
  const int descriptor = fcntl(g_records_dir, F_DUPFD_CLOEXEC, 0);
  DIR* dir = descriptor < 0 ? nullptr : fdopendir(descriptor);
  if (dir == nullptr) {
    say(Line{} << "WatchBrisolmereD: cannot read " << g_records_path.view() << ": " << error_text(errno));
    return false;
  }
  g_count = 0;
  bool whole = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::string_view{entry->d_name}.starts_with(kFreshPrefix)) {
      // Every record is written under the lock, which this action holds:
      // a new one left is a writer's that was killed before its rename.
      static_cast<void>(unlinkat(g_records_dir, entry->d_name, 0));  // a read-only /run keeps it, harmlessly
      continue;
    }
    if (!is_record_name(entry->d_name)) {
      continue;
    }
    if (g_count == kMaxRecords) {
      whole = false;
      break;
    }
    Record& record = g_records[g_count++];
    record = Record{};
    std::memcpy(record.name, entry->d_name, std::strlen(entry->d_name) + 1);
  }
  closedir(dir);
  if (!whole) {
    say(Line{} << "WatchBrisolmereD: more than " << kMaxRecords << " records in " << g_records_path.view());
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
    if (record.verdict == Verdict::kRuns && record_name(record.dev, record.ino).view() != record.name) {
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

// ---------------------------------------------------------------- the lock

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

// When an action gives up waiting for the lock, and when a stop sends
// SIGKILL and gives up: as long as each takes, or at a poweroff, within
// what the init system allows a K script before it kills it.
struct Schedule {
  long long lock_given_up;
  long long kill;  // 0: kStopSeconds after the stop's signal
};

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

// The process that holds a flock on the file `lock`, as /proc/locks lists
// it ("1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF", the device
// in hexadecimal; a waiter's line has "->" second), or 0 where none is
// listed in the bytes read.
unsigned long long lock_holder(const struct stat& lock) {
  static char listing[kLocksBytes];
  if (read_file("/proc/locks", listing, sizeof listing) <= 0) {
    return 0;
  }
  constexpr std::size_t kFields = 6;
  for (std::string_view text{listing}; !text.empty();) {
    std::string_view line = next_line(text);
    std::string_view fields[kFields];
    std::size_t count = 0;
    while (count < kFields && !(fields[count] = next_word(line)).empty()) {
      ++count;
    }
    const std::string_view file = fields[kFields - 1];
    const std::size_t first = file.find(':');
    const std::size_t last = file.rfind(':');
    unsigned long long pid = 0;
    unsigned long long major_number = 0;
    unsigned long long minor_number = 0;
    unsigned long long inode = 0;
    if (count == kFields && fields[1] == "FLOCK" && first != last && parse_number(fields[4], pid) &&
        parse_number(head(file, first), major_number, kHexadecimal) &&
        parse_number(head(after(file, first + 1), last - first - 1), minor_number, kHexadecimal) &&
        parse_number(after(file, last + 1), inode) && major_number == major(lock.st_dev) &&
        minor_number == minor(lock.st_dev) && inode == lock.st_ino) {
      return pid;
    }
  }
  return 0;
}

// A kernel lock on a root-only file: it ends with its holder and every
// child of it, so none is ever stale. Tried at each nap until the
// deadline: a bounded wait that needs no signal of its own. The file is
// only ever locked, never written: should it be a link to another file,
// nothing of that file changes, and one that is not a file of root's
// alone, with one name, is refused.
bool take_lock(long long given_up) {
  const auto lock = Line{} << g_records_path.view() << "/" << kLockName;
  const int descriptor =
      openat(g_records_dir, kLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kRootOnlyFile);
  if (descriptor < 0) {
    say(Line{} << "WatchBrisolmereD: cannot make the lock " << lock.view() << ": " << error_text(errno));
    return false;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 || !root_alone(status)) {
    say(Line{} << "WatchBrisolmereD: refusing " << lock.view()
               << ": the lock must be a file of root's, with one link, that no other account can write");
    close(descriptor);
    return false;
  }
  const long long began = now_ms();
  for (bool first = true; flock(descriptor, LOCK_EX | LOCK_NB) != 0; first = false) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      say(Line{} << "WatchBrisolmereD: cannot lock " << lock.view() << ": " << error_text(errno));
      return false;
    }
    const bool last = now_ms() >= given_up;
    const unsigned long long holder = first || last ? lock_holder(status) : 0;
    const auto named = holder != 0 ? Text<kNameBytes>{} << holder : Text<kNameBytes>{} << "unknown";
    if (last) {
      say(Line{} << "WatchBrisolmereD: another action, process " << named.view() << ", still holds " << lock.view()
                 << " after " << (now_ms() - began) / kMillisPerSecond << " s: giving up");
      return false;
    }
    if (first) {
      say(Line{} << "WatchBrisolmereD: waiting for another action, process " << named.view() << ", which holds "
                 << lock.view());
    }
    nap();
  }
  return true;  // held until this process and its children have ended
}

// ---------------------------------------------------------------- the companion check

// Refuses a companion that an account other than root could replace. The
// launcher runs as root and starts whatever ./WatchBrisolmere is in its
// directory, so whoever can write to that directory, to the companion, to
// a #! interpreter or ELF loader of it, or to a directory on the way to any
// of them, gets root at the next start. Each must be root's, with neither
// the group's nor the others' write bit (the sticky bit does not matter).
//
// Paths are walked as the kernel walks them, a component at a time through
// descriptors that are never followed: each symbolic link from the
// directory that holds it (absolute ones from /), at most 40 a lookup, ".."
// physically, a name that a slash follows refused unless it is a
// directory. What is proved is what is read: a #! line or an ELF header
// comes from the very file that was inspected. It needs no program, no
// fork and no /proc, and fails closed: whatever it cannot look at is
// refused, never passed.

constexpr std::string_view kCompanion = "WatchBrisolmere";
constexpr std::string_view kRefusing = "not starting WatchBrisolmereD: ";
constexpr int kMaxLinks = 40;                // per lookup, as the kernel's limit
constexpr int kMaxInterpreters = 5;          // as deep as the kernel follows #! lines
constexpr std::size_t kScriptHead = 256;     // where a kernel since 5.1 looks for the #! path: bytes 2 to 254
constexpr std::size_t kOldScriptHead = 128;  // where an older one does, cutting the path at byte 126
constexpr std::size_t kPathMax = kPathBytes - 1;
// A lookup's pending path: its own, then each link's target, at most
// kMaxLinks of them, in front of what is left of it.
constexpr std::size_t kWalkBytes = (kMaxLinks + 1) * kPathBytes;

uid_t g_me = 0;              // the checking account, named where it cannot read
Line g_refusal;              // why the check refused
std::string_view g_context;  // which interpreter is being checked, after the reason

// The path with a backslash as \\, a newline as \n and any other control
// byte as \ooo: any name fits in one line.
void show(Line& line, std::string_view path) {
  constexpr unsigned char kDelete = 0x7f;
  constexpr unsigned kOctal = 8;
  for (const char byte : path) {
    const auto code = static_cast<unsigned char>(byte);
    if (byte == '\\') {
      line << "\\\\";
    } else if (byte == '\n') {
      line << "\\n";
    } else if (code < ' ' || code == kDelete) {
      const char escaped[] = {'\\', static_cast<char>('0' + code / (kOctal * kOctal)),
                              static_cast<char>('0' + code / kOctal % kOctal), static_cast<char>('0' + code % kOctal)};
      line << std::string_view{escaped, sizeof escaped};
    } else {
      line << std::string_view{&byte, 1};
    }
  }
}

bool refuse(std::string_view path, const Line& reason) {
  g_refusal = Line{} << kRefusing;
  show(g_refusal, path);
  g_refusal << " " << reason.view() << g_context;
  return false;
}

Line too_long() { return Line{} << "is longer than " << kPathMax << " bytes, the longest path Linux takes"; }

// One open place of a walk: an O_PATH descriptor (or none, -1), its
// physical path, and what fstat said of it. Its descriptor sits beside
// 8-byte fields, which clang's -Wpadded would name.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpadded"
#endif
struct Place {
  Path path;
  struct stat status {};
  int fd = -1;
};
#ifdef __clang__
#pragma clang diagnostic pop
#endif

void close_place(Place& place) {
  if (place.fd >= 0) {
    close(place.fd);
    place.fd = -1;
  }
}

// Where a walk ended, and the directory that holds it by `name`, from which
// it can be opened for reading.
struct Found {
  Place place;
  Place parent;
  Text<kNameBytes> name;
};

void close_found(Found& found) {
  close_place(found.place);
  close_place(found.parent);
}

// The file or directory is root's and writable by no one else.
bool inspect(const Place& place) {
  const std::string_view path = place.path.view();
  const mode_t mode = place.status.st_mode & kModeBits;
  if (place.status.st_uid != 0) {
    return refuse(path, Line{} << "is owned by uid " << place.status.st_uid << ", not root");
  }
  if ((mode & S_IWOTH) != 0) {
    return refuse(path, (Line{} << "is writable by others (mode ").octal(mode) << ")");
  }
  if ((mode & S_IWGRP) != 0) {
    return refuse(path, (Line{} << "is writable by its group (mode ").octal(mode) << ")");
  }
  return true;
}

// Opens `name` in `from` as the kernel's lookup meets it, not following
// it, into `place`, whose path is set.
bool open_in(int from, const char* name, Place& place) {
  place.fd = openat(from, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (place.fd >= 0 && fstatat(place.fd, "", &place.status, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  const int error = errno;
  close_place(place);
  const std::string_view path = place.path.view();
  if (error == EACCES) {  // the directory that holds it could not be searched
    const std::size_t slash = path.rfind('/');
    return refuse(slash == 0 ? "/" : head(path, slash), Line{} << "cannot be searched or read by uid " << g_me);
  }
  return refuse(path,
                error == ENOENT ? Line{} << "does not exist" : Line{} << "cannot be inspected: " << error_text(error));
}

bool open_root(Place& place) {
  close_place(place);
  place.path = Path{} << "/";
  return open_in(AT_FDCWD, "/", place) && inspect(place);
}

// `path` and `name` joined, as a physical path.
Path joined(std::string_view path, std::string_view name) { return Path{} << path << (path == "/" ? "" : "/") << name; }

// One lookup of the kernel's: the pending path at the end of g_walk, from
// `begin` on; a link's target goes in front of what is left of it.
class Lookup {
 public:
  Lookup(std::string_view path, const Path& whole) : whole_(whole), begin_(kWalkBytes - path.size()) {
    std::memcpy(pending_ + begin_, path.data(), path.size());
  }
  // The path as it was given, for a refusal of the lookup as a whole.
  [[nodiscard]] const Path& whole() const { return whole_; }
  [[nodiscard]] bool done() const { return begin_ == kWalkBytes; }
  // The next component, and whether a slash follows it.
  std::string_view next(bool& more) {
    const std::string_view rest{pending_ + begin_, kWalkBytes - begin_};
    const std::size_t slash = rest.find('/');
    more = slash != std::string_view::npos;
    begin_ += more ? slash + 1 : rest.size();
    return head(rest, slash);
  }
  // The link's target in the place of the link: in front of what is left,
  // if a slash followed it. Room for kMaxLinks of them.
  void follow(std::string_view target, bool more) {
    if (more) {
      pending_[--begin_] = '/';
    } else {
      begin_ = kWalkBytes;
    }
    begin_ -= target.size();
    std::memcpy(pending_ + begin_, target.data(), target.size());
  }

 private:
  static char pending_[kWalkBytes];  // walks never overlap
  Path whole_;
  std::size_t begin_;
};
char Lookup::pending_[kWalkBytes];

// Physically up, to what the directory's own ".." is: inspected on the way down.
bool step_up(Place& here) {
  const std::string_view path = here.path.view();
  const std::size_t slash = path.rfind('/');
  Place above;
  above.path = Path{} << (slash == 0 ? "/" : head(path, slash));
  if (!open_in(here.fd, "..", above)) {
    return false;
  }
  close_place(here);
  here = above;
  return true;
}

// Reads the link open in `link` into the lookup, from / when it is
// absolute, else from the link's own directory, `here`.
bool follow_link(Place& link, Lookup& lookup, Place& here, bool more, int& links) {
  if (++links > kMaxLinks) {
    close_place(link);
    return refuse(lookup.whole().view(), Line{} << "has too many symbolic links");
  }
  char target[kPathBytes];
  const ssize_t got = readlinkat(link.fd, "", target, sizeof target);
  const int error = errno;
  close_place(link);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof target) {
    return refuse(link.path.view(), Line{} << "cannot be read as a symbolic link: "
                                           << (got < 0 ? error_text(error) : "it is empty or too long"));
  }
  const std::string_view followed{target, static_cast<std::size_t>(got)};
  lookup.follow(followed, more);
  return !followed.starts_with('/') || open_root(here);
}

// Where a lookup of `path` starts: at / for an absolute one, else at `from`.
bool start_walk(const Place& from, std::string_view path, Place& here) {
  if (path.starts_with('/')) {
    return open_root(here);
  }
  if ((here.fd = fcntl(from.fd, F_DUPFD_CLOEXEC, 0)) < 0) {
    return refuse(from.path.view(), Line{} << "cannot be inspected: " << error_text(errno));
  }
  here.path = from.path;
  here.status = from.status;
  return true;
}

// The path of `component` in `here`, into `next`, if it is one that Linux
// takes.
bool fits(const Place& here, std::string_view component, Place& next) {
  if (here.path.view().size() + 1 + component.size() > kPathMax) {
    const auto shown = Line{} << here.path.view() << "/" << component;
    return refuse(shown.view(), too_long());
  }
  next.path = joined(here.path.view(), component);
  if (component.size() >= kNameBytes) {
    return refuse(next.path.view(),
                  Line{} << "has a name longer than " << kNameBytes - 1 << " bytes, the longest a file system takes");
  }
  return true;
}

// Walks `path` from `from` (its directory, inspected already) as one lookup
// of the kernel's, inspecting every directory it passes through and what it
// ends at, which it leaves open in `found`.
bool walk(const Place& from, std::string_view path, Found& found) {
  close_found(found);
  if (path.size() > kPathMax) {  // the kernel takes none longer, and the lookup has room for none
    return refuse(head(path, kPathMax), too_long());
  }
  Place& here = found.place;
  const Path whole = path.starts_with('/') ? Path{} << path : joined(from.path.view(), path);
  if (!start_walk(from, path, here)) {
    return false;
  }
  Lookup lookup{path, whole};
  int links = 0;
  while (!lookup.done()) {
    bool more = false;  // a name that a slash follows must be a directory
    const std::string_view component = lookup.next(more);
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      if (!step_up(here)) {
        return false;
      }
      continue;
    }
    Place next;
    if (!fits(here, component, next)) {
      return false;
    }
    const auto name = Text<kNameBytes>{} << component;
    if (!open_in(here.fd, name.c_str(), next)) {
      return false;
    }
    if (S_ISLNK(next.status.st_mode)) {
      if (!follow_link(next, lookup, here, more, links)) {
        return false;
      }
      continue;
    }
    const bool usable = inspect(next) && (!more || S_ISDIR(next.status.st_mode) ||
                                          refuse(next.path.view(), Line{} << "is not a directory"));
    if (!usable) {
      close_place(next);
      return false;
    }
    close_place(found.parent);
    found.parent = here;
    found.name = name;
    here = next;
  }
  return true;
}

struct Header {
  char bytes[kScriptHead];
  std::size_t size;
};

// Opens the file found for reading, through the directory that holds it,
// and reads its first bytes: that very file, or a refusal. Returns the
// open descriptor, or -1.
int read_head(const Found& found, Header& header) {
  const std::string_view path = found.place.path.view();
  const int opened =
      openat(found.parent.fd, found.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) {
    const int error = errno;
    refuse(path, error == EACCES ? Line{} << "cannot be searched or read by uid " << g_me
                                 : Line{} << "cannot be read: " << error_text(error));
    return -1;
  }
  struct stat status {};
  const bool same = fstat(opened, &status) == 0 && status.st_dev == found.place.status.st_dev &&
                    status.st_ino == found.place.status.st_ino;
  const ssize_t got = same ? pread(opened, header.bytes, sizeof header.bytes, 0) : -1;
  const int error = errno;
  if (!same || got < 0) {
    close(opened);
    refuse(path,
           !same ? Line{} << "was replaced while it was checked" : Line{} << "cannot be read: " << error_text(error));
    return -1;
  }
  header.size = static_cast<std::size_t>(got);
  return opened;
}

// Where an ELF file's fields lie, for its class: ELF32 or ELF64.
struct ElfLayout {
  std::size_t word;           // an address's or an offset's size
  std::size_t header;         // the file header's size
  std::size_t entry;          // a program header's size
  std::size_t table_at;       // e_phoff
  std::size_t entry_size_at;  // e_phentsize
  std::size_t entries_at;     // e_phnum
  std::size_t offset_at;      // p_offset
  std::size_t file_size_at;   // p_filesz
};
constexpr ElfLayout kElf32{4, 52, 32, 28, 42, 44, 4, 16};
constexpr ElfLayout kElf64{8, 64, 56, 32, 54, 56, 8, 32};
constexpr std::size_t kLargestEntry = 56;

// A field of `size` bytes at `offset` of `from`, in the file's byte order.
unsigned long long elf_field(const unsigned char* from, std::size_t offset, std::size_t size, bool big) {
  constexpr unsigned kByteBits = 8;
  unsigned long long value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<unsigned long long>(from[offset + (big ? size - 1 - i : i)]) << (kByteBits * i);
  }
  return value;
}

// The program interpreter of the ELF file open as `opened`, as the
// kernel's ELF loader finds it: the first PT_INTERP, of 2 to 4096 bytes
// ending in a NUL. None where the kernel would not run the file.
bool elf_loader(int opened, std::string_view path, const Header& header, Path& loader) {
  constexpr unsigned long long kInterp = 3;  // PT_INTERP
  constexpr unsigned long long kMostHeaderBytes = 65536;
  constexpr std::size_t kTypeBytes = 4;
  constexpr std::size_t kClass = 4;
  constexpr std::size_t kData = 5;
  constexpr char kClass64 = 2;
  constexpr char kBigEndian = 2;
  const ElfLayout& elf = header.bytes[kClass] == kClass64 ? kElf64 : kElf32;
  const bool big = header.bytes[kData] == kBigEndian;
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.bytes);
  const unsigned long long table = elf_field(bytes, elf.table_at, elf.word, big);
  const unsigned long long entry_size = elf_field(bytes, elf.entry_size_at, 2, big);
  const unsigned long long entries = elf_field(bytes, elf.entries_at, 2, big);
  if (header.size < elf.header || entry_size != elf.entry || entries == 0 || entries * entry_size > kMostHeaderBytes) {
    return true;  // no ELF file that the kernel runs
  }
  unsigned char entry[kLargestEntry];
  unsigned long long index = 0;
  for (; index < entries; ++index) {
    if (pread(opened, entry, entry_size, static_cast<off_t>(table + index * entry_size)) !=
        static_cast<ssize_t>(entry_size)) {
      return refuse(path, Line{} << "cannot be read: its program headers are cut short");
    }
    if (elf_field(entry, 0, kTypeBytes, big) == kInterp) {
      break;
    }
  }
  const unsigned long long size = index < entries ? elf_field(entry, elf.file_size_at, elf.word, big) : 0;
  char named[kPathBytes];
  if (size < 2 || size > sizeof named) {
    return true;  // none, or one that the kernel refuses to run
  }
  if (pread(opened, named, size, static_cast<off_t>(elf_field(entry, elf.offset_at, elf.word, big))) !=
      static_cast<ssize_t>(size)) {
    return refuse(path, Line{} << "cannot be read: its program interpreter is cut short");
  }
  if (named[size - 1] == '\0') {
    loader << std::string_view{named};
  }
  return true;
}

// How a path of a file's own is read: the #! line as kernels since 5.1 read
// it, as older ones do, or the ELF loader.
enum class Reading { kScript, kOldScript, kLoader };

bool check_file(const Place& home, Found& found, int depth);

// Walks the path of an interpreter of the file at `script` from the launcher's
// directory, where the kernel opens it, and holds it, and what it runs in
// turn, to the rule.
bool check_interpreter(const Place& home, std::string_view script, Reading reading, std::string_view path, int depth) {
  Line context;
  context << (reading == Reading::kLoader ? " (checking the program interpreter of "
                                          : " (checking the interpreter of ");
  show(context, script);
  context << (reading == Reading::kOldScript ? ", as a kernel before 5.1 reads it" : "") << ")";
  const std::string_view outer = g_context;
  g_context = context.view();
  Found found;
  // The kernel's ELF loader runs its interpreter as it is, without one of its own.
  const bool fine = walk(home, path, found) && (reading == Reading::kLoader || check_file(home, found, depth));
  close_found(found);
  g_context = outer;
  return fine;
}

// The path on a #! line after "#!" and any blanks, up to a blank, a newline
// or a NUL, within the first `within` bytes.
Text<kScriptHead> script_interpreter(std::string_view bytes, std::size_t within) {
  constexpr std::string_view kBlanks = " \t";
  constexpr std::string_view kEnds{" \t\n\0", 4};
  const std::string_view line = head(bytes, within - 1);
  const std::size_t first = std::min(line.find_first_not_of(kBlanks, 2), line.size());
  const std::size_t end = std::min(line.find_first_of(kEnds, first), line.size());
  return Text<kScriptHead>{} << head(after(line, first), end - first);
}

// Holds what the kernel runs for the file found to the rule: the
// interpreter on its #! line as each kernel reads it, and theirs in turn,
// `depth` of them followed so far; or, for an ELF file, its loader. Closes
// what it found once it has read the file.
bool check_file(const Place& home, Found& found, int depth) {
  if (!S_ISREG(found.place.status.st_mode)) {
    return true;  // the kernel runs regular files only
  }
  const std::string_view path = found.place.path.view();
  Header header{};
  Path loader;
  const int opened = read_head(found, header);
  close_found(found);
  if (opened < 0) {
    return false;
  }
  const std::string_view bytes{header.bytes, header.size};
  const bool elf = bytes.starts_with("\177ELF");
  const bool read = !elf || elf_loader(opened, path, header, loader);
  close(opened);
  if (!read) {
    return false;
  }
  if (elf) {
    return loader.view().empty() || check_interpreter(home, path, Reading::kLoader, loader.view(), depth);
  }
  if (depth >= kMaxInterpreters || !bytes.starts_with("#!")) {
    return true;
  }
  const auto interpreter = script_interpreter(bytes, kScriptHead);
  const auto old_interpreter = script_interpreter(bytes, kOldScriptHead);
  return interpreter.view().empty() ||
         (check_interpreter(home, path, Reading::kScript, interpreter.view(), depth + 1) &&
          (old_interpreter.view().empty() || old_interpreter.view() == interpreter.view() ||
           check_interpreter(home, path, Reading::kOldScript, old_interpreter.view(), depth + 1)));
}

// The first half of the check: the directory at the absolute path
// `listed`, and every directory on the way, which it leaves open (O_PATH)
// in `home`, where the launcher is to run.
bool check_directory(std::string_view listed, Place& home) {
  g_me = geteuid();
  g_context = {};
  g_refusal = Line{};
  Found found;
  bool fine = walk(Place{}, listed, found);
  close_place(found.parent);
  home = found.place;
  if (fine && !S_ISDIR(home.status.st_mode)) {
    fine = refuse(home.path.view(), Line{} << "is not a directory");
  }
  if (!fine) {
    close_place(home);
  }
  return fine;
}

// The second half: the companion in `home`, and what the kernel runs for it.
bool check_companion_in(const Place& home) {
  Found found;
  const bool fine = walk(home, kCompanion, found) && check_file(home, found, 0);
  close_found(found);
  return fine;
}

int check_refused() {
  const auto whole = Line{} << g_refusal.view() << "\n";
  static_cast<void>(write_all(STDERR_FILENO, whole.c_str(), whole.view().size()));
  return kFailed;
}

// check-companion DIRECTORY: the check alone, for the systemd unit and for
// integrators' scripts. Silent and 0 for a safe layout; else one line on
// stderr and 1. A relative path is from the working directory.
int check_main(int argc, char** argv) {
  if (argc != 2) {
    constexpr std::string_view kUsageLine = "usage: check-companion DIRECTORY\n";
    static_cast<void>(write_all(STDERR_FILENO, kUsageLine.data(), kUsageLine.size()));
    return kUsage;
  }
  const std::string_view given{argv[1]};
  char cwd[kPathBytes] = "";
  if (!given.starts_with('/')) {
    const char* got = getcwd(cwd, sizeof cwd);
    if (got == nullptr || cwd[0] != '/') {  // "(unreachable)" outside the root
      g_refusal = Line{} << kRefusing << "check-companion cannot tell its working directory: "
                         << (got == nullptr && errno != ENOENT ? error_text(errno) : "it is gone");
      return check_refused();
    }
  }
  const std::string_view base{cwd};
  const std::string_view joint = base.empty() || base == "/" ? "" : "/";
  if (base.size() + joint.size() + given.size() > kPathMax) {
    refuse(given, too_long());
    return check_refused();
  }
  const auto directory = Path{} << base << joint << given;
  Place home;
  const bool fine = check_directory(directory.view(), home) && check_companion_in(home);
  close_place(home);
  return fine ? kOk : check_refused();
}

// ---------------------------------------------------------------- the runtime place

// The records live where the system keeps its runtime state: /run, or on
// a device that has none (OpenWrt before 24.10), /var/run, which OpenWrt
// links through /var to /tmp/run, on a tmpfs. Neither is ever made here:
// on OpenWrt / is a flash overlay, where whatever is made persists.
constexpr const char* kRuntimePlaces[] = {"/run", "/var/run"};

// Whether `entry`, found as `name` in the directory `holder`, is one that
// no account but root can have put there or can replace: `holder` is
// root's and writable by no one else, or it is sticky (as /tmp is) and
// `entry` is root's. Says why not into `why`.
bool held_by_root(const Path& holder_path, const struct stat& holder, std::string_view name, const struct stat& entry,
                  Line& why) {
  const mode_t mode = holder.st_mode & kModeBits;
  if (holder.st_uid != 0) {
    why << holder_path.view() << " is owned by uid " << holder.st_uid << ", not root";
    return false;
  }
  if ((mode & kOthersWrite) == 0) {
    return true;
  }
  if ((mode & S_ISVTX) == 0) {
    (why << holder_path.view() << " is writable by others without the sticky bit (mode ").octal(mode) << ")";
    return false;
  }
  if (entry.st_uid != 0) {
    (why << name << " in " << holder_path.view() << ", which others can write to (mode ").octal(mode)
        << "), is owned by uid " << entry.st_uid << ", not root";
    return false;
  }
  return true;
}

enum class Reach { kOpen, kMissing, kRefused };

// `place` at /, where a lookup of an absolute path starts.
Reach open_slash(Place& place, Line& why) {
  close_place(place);
  place.path = Path{} << "/";
  place.fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (place.fd < 0 || fstat(place.fd, &place.status) != 0) {
    why << "/ cannot be inspected: " << error_text(errno);
    return Reach::kRefused;
  }
  return Reach::kOpen;
}

// The link open in `link` followed: its target in front of what is left
// of the lookup, from / where it is absolute, else from `place`, which
// holds it.
Reach follow_runtime_link(Place& link, Lookup& lookup, bool more, int& links, Place& place, Line& why) {
  char target[kPathBytes];
  const ssize_t got = ++links > kMaxLinks ? -1 : readlinkat(link.fd, "", target, sizeof target);
  close_place(link);
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof target) {
    why << link.path.view() << " cannot be followed as a symbolic link";
    return Reach::kRefused;
  }
  const std::string_view followed{target, static_cast<std::size_t>(got)};
  lookup.follow(followed, more);
  return followed.starts_with('/') ? open_slash(place, why) : Reach::kOpen;
}

// Opens `component` in `place` as the lookup meets it, not following it,
// into `next`, judged in `place` unless it is "..": the directory that
// holds `place`, judged on the way down.
Reach open_next(const Place& place, std::string_view component, Place& next, Line& why) {
  if (component.size() >= kNameBytes) {
    why << component << " is too long a name";
    return Reach::kRefused;
  }
  const bool upward = component == "..";
  const auto name = Text<kNameBytes>{} << component;
  next.path = upward ? Path{} << head(place.path.view(), std::max<std::size_t>(place.path.view().rfind('/'), 1))
                     : joined(place.path.view(), component);
  next.fd = openat(place.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (next.fd < 0 || fstat(next.fd, &next.status) != 0) {
    const int error = errno;
    close_place(next);
    if (error != ENOENT) {
      why << next.path.view() << " cannot be inspected: " << error_text(error);
    }
    return error == ENOENT ? Reach::kMissing : Reach::kRefused;
  }
  if (!upward && !held_by_root(place.path, place.status, component, next.status, why)) {
    close_place(next);
    return Reach::kRefused;
  }
  return Reach::kOpen;
}

// Opens the directory at the absolute `path` as the kernel's lookup
// reaches it, a component at a time, never following a name but as a
// link, each link from the directory that holds it (absolute ones from /),
// at most kMaxLinks; each name judged by held_by_root in the directory
// that holds it. Into `place`: an O_PATH descriptor, for the *at calls.
Reach open_runtime(std::string_view path, Place& place, Line& why) {
  if (open_slash(place, why) != Reach::kOpen) {
    return Reach::kRefused;
  }
  Lookup lookup{path, Path{} << path};
  int links = 0;
  while (!lookup.done()) {
    bool more = false;
    const std::string_view component = lookup.next(more);
    if (component.empty() || component == ".") {
      continue;
    }
    Place next;
    if (const Reach reach = open_next(place, component, next, why); reach != Reach::kOpen) {
      return reach;
    }
    if (S_ISLNK(next.status.st_mode)) {
      if (follow_runtime_link(next, lookup, more, links, place, why) != Reach::kOpen) {
        return Reach::kRefused;
      }
      continue;
    }
    close_place(place);
    place = next;
    if (!S_ISDIR(place.status.st_mode)) {
      why << place.path.view() << " is not a directory";
      return Reach::kRefused;
    }
  }
  return Reach::kOpen;
}

// The record directory, in the first runtime place there is: root's and
// writable by no one else, reached through one descriptor. Made root's
// alone where it is missing; 1.5 made it 0755.
bool open_records() {
  Place run;
  Line why;
  const char* named = nullptr;
  for (const char* place : kRuntimePlaces) {
    const Reach reach = open_runtime(place, run, why);
    if (reach == Reach::kRefused) {
      close_place(run);
      say(Line{} << "WatchBrisolmereD: refusing " << place << ": " << why.view());
      return false;
    }
    if (reach == Reach::kOpen) {
      named = place;
      break;
    }
    close_place(run);
  }
  if (named == nullptr) {
    say(Line{} << "WatchBrisolmereD: there is neither " << kRuntimePlaces[0] << " nor " << kRuntimePlaces[1]
               << " for its records");
    return false;
  }
  g_records_path = Path{} << named << "/" << kRecordsName;
  if (mkdirat(run.fd, kRecordsName, kRootOnlyDirectory) != 0 && errno != EEXIST) {
    say(Line{} << "WatchBrisolmereD: cannot create " << g_records_path.view() << ": " << error_text(errno));
    close_place(run);
    return false;
  }
  g_records_dir = openat(run.fd, kRecordsName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  if (g_records_dir < 0) {
    close_place(run);
    say(Line{} << "WatchBrisolmereD: refusing " << g_records_path.view()
               << ": it is not a directory, or a symbolic link (" << error_text(error) << ")");
    return false;
  }
  struct stat status {};
  if (fstat(g_records_dir, &status) != 0 || !root_alone(status)) {
    close_place(run);
    say((Line{} << "WatchBrisolmereD: refusing " << g_records_path.view() << ": it is owned by uid " << status.st_uid
                << " with mode ")
            .octal(status.st_mode & kModeBits)
        << ", not root's and writable by no one else");
    return false;
  }
  const bool held = held_by_root(run.path, run.status, kRecordsName, status, why);
  close_place(run);
  if (!held) {
    say(Line{} << "WatchBrisolmereD: refusing " << g_records_path.view() << ": " << why.view());
  }
  return held;
}

// ---------------------------------------------------------------- start

void reap(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The launcher's side of the fork: waits for the go, which comes once its
// record is written, and ends without exec should the pipe close unwritten
// (the parent killed, or its record not written). Then its control group,
// a session of its own in the opened directory, and nothing of the
// caller's.
struct LaunchEnds {
  int go;       // read: the go
  int go_sent;  // the parent's end, closed here so that its death is seen
  int report;   // written: an error before exec
  int report_read;
  int directory;  // the instance
  int members;    // its control group's cgroup.procs, or -1: none
};
[[noreturn]] void become_launcher(LaunchEnds ends) {
  close(ends.go_sent);
  close(ends.report_read);
  char byte = 0;
  ssize_t got = 0;
  while ((got = read(ends.go, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (got != 1) {
    _exit(kFailed);
  }
  // A failed join is reported negated, to be told apart from the others.
  int error = 0;
  if (ends.members >= 0 && !write_all(ends.members, "0", 1)) {
    error = -errno;
  } else if (setsid() < 0 || fchdir(ends.directory) != 0) {
    error = errno;
  }
  umask(kLauncherUmask);
  int report = ends.report;  // close-on-exec: it closes by itself once the exec has succeeded
  if (error == 0) {
    error = clean_child(report);
  }
  if (error == 0) {
    const char* argv[] = {"WatchBrisolmereD", kLauncherMode, nullptr};
    const char* envp[] = {kPath, nullptr};
    execve(kLauncher.data(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    error = errno;
  }
  static_cast<void>(write_all(report, reinterpret_cast<const char*>(&error), sizeof error));
  _exit(kExecFailed);
}

// The error that the child reported before it could exec (negated: in
// joining its control group), or 0 once the exec has closed the report.
int exec_error(int report) {
  char bytes[sizeof(int) + 1];
  int error = 0;
  if (read_all(report, bytes, sizeof bytes) == sizeof error) {
    std::memcpy(&error, bytes, sizeof error);
  }
  return error;
}

// Forks the launcher's process and records it before it may exec, with
// interrupts held from the fork to the record: no kill of this process,
// at any point, leaves a launcher that no record names.
bool launch(const char* listed, int directory, int members, Record& record) {
  int go_pipe[2];
  int report[2];
  if (pipe2(go_pipe, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    say(Line{} << "not starting WatchBrisolmereD: " << listed << ": cannot make a pipe: " << error_text(errno));
    return false;
  }
  hold_interrupts();
  const pid_t child = fork();
  if (child == 0) {
    become_launcher({go_pipe[0], go_pipe[1], report[1], report[0], directory, members});
  }
  close(go_pipe[0]);
  close(report[1]);
  Process process;
  record.pid = child;
  record.group = child;  // the child's setsid makes the group its own
  record.made_in = g_namespaces;
  bool started = false;
  if (child < 0) {
    say(Line{} << "not starting WatchBrisolmereD: " << listed << ": cannot fork: " << error_text(errno));
  } else if (read_process(child, process) && (record.start = process.start) != 0 && write_record(record)) {
    started = write_all(go_pipe[1], "", 1);
  } else {
    say(Line{} << "not starting WatchBrisolmereD: " << listed << ": its record could not be written to "
               << g_records_path.view() << ", so the launcher was not started");
  }
  close(go_pipe[1]);  // unwritten, the child ends
  release_interrupts();
  if (const int error = started ? exec_error(report[0]) : 0; error != 0) {
    if (error < 0) {
      say(Line{} << "not starting WatchBrisolmereD: " << listed << ": its control group " << record.cgroup
                 << " cannot be joined: " << error_text(-error));
    } else {
      say(Line{} << "not starting WatchBrisolmereD: " << listed << ": " << kLauncher
                 << " cannot be run there: " << error_text(error));
    }
    started = false;
    hold_interrupts();
    remove_record(record);
    release_interrupts();
  }
  close(report[0]);
  if (child > 0 && !started) {
    reap(child);
  }
  return started;
}

// Whether the instance may be started: not while one runs (`running`), nor
// over a record that stands in the way, of which the message before says
// more.
bool may_start(const char* listed, const Record& instance, bool& running) {
  for (int i = 0; i < g_count; ++i) {
    const Record& record = g_records[i];
    if (record.ino == 0 || record.dev != instance.dev || record.ino != instance.ino) {
      continue;
    }
    switch (record.verdict) {
      case Verdict::kRuns:
        running = true;
        return false;
      case Verdict::kEnding:
        say(Line{} << "not starting WatchBrisolmereD: " << listed
                   << ": a stop was cut short while its launcher's group still runs: stop again");
        return false;
      case Verdict::kOrphans:
      case Verdict::kRefused:
        say(Line{} << "not starting WatchBrisolmereD: " << listed << ": see the line above");
        return false;
      case Verdict::kStale:
      case Verdict::kGone:
        break;
    }
  }
  return true;
}

// Walks the listed path once, checking each directory on the way: the
// instance is the directory where the walk ends, held open for the
// launcher. Its physical path goes into the record, which holds it on one
// line.
int open_instance(const char* listed, Record& instance, Place& home) {
  if (!check_directory(listed, home)) {
    say(g_refusal);
    return -1;
  }
  const std::string_view path = home.path.view();
  if (path.find('\n') != std::string_view::npos) {
    say(Line{} << "not starting WatchBrisolmereD: " << listed << ": its physical path has a newline in it");
    close_place(home);
    return -1;
  }
  std::memcpy(instance.dir, path.data(), path.size());
  instance.dir[path.size()] = '\0';
  instance.dev = home.status.st_dev;
  instance.ino = home.status.st_ino;
  return home.fd;
}

// Makes the instance's control group, empty, and opens its cgroup.procs
// for the launcher to join; -1 where it cannot, having said why. Left by
// an earlier start, it is used again: once empty, nothing of it remains.
int make_group(const char* listed, Record& instance) {
  const auto group = GroupPath{} << g_groups.view() << "/" << instance.dev << "-" << instance.ino;
  const auto refusing = Line{} << "not starting WatchBrisolmereD: " << listed << ": its control group " << group.view();
  const auto path = in_hierarchy(group.view());
  if (mkdirat(g_hierarchy, path.c_str(), kGroupMode) != 0 && errno != EEXIST) {
    say(Line{} << refusing.view() << " cannot be made: " << error_text(errno));
    return -1;
  }
  struct stat status {};
  if (fstatat(g_hierarchy, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
      !root_alone(status)) {
    say(Line{} << refusing.view() << " must be root's, and writable by no one else");
    return -1;
  }
  if (populated(group.view()) != 0) {
    say(Line{} << refusing.view() << " has processes that no record names: end them, then start again");
    return -1;
  }
  const int members =
      openat(g_hierarchy, in_hierarchy(group.view(), "cgroup.procs").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (members < 0) {
    say(Line{} << refusing.view() << " cannot be joined: " << error_text(errno));
    return -1;
  }
  std::memcpy(instance.cgroup, group.c_str(), group.view().size() + 1);
  return members;
}

// The bound on instances: as many as the records that one action holds.
Line too_many() {
  return Line{} << "not starting WatchBrisolmereD: more than " << kMaxRecords
                << " directories, the most that it keeps records of";
}

bool start_one(const char* listed) {
  if (listed[0] != '/') {
    say(Line{} << "WatchBrisolmereD: refusing \"" << listed << "\" in DIRECTORIES of " << kConfig
               << ": not an absolute path (one directory a line; a name with a newline cannot be listed)");
    return false;
  }
  Record instance;
  Place home;
  const int directory = open_instance(listed, instance, home);
  if (directory < 0) {
    return false;
  }
  bool running = false;
  bool fine = may_start(listed, instance, running);
  if (fine && !check_companion_in(home)) {
    say(g_refusal);
    fine = false;
  }
  if (fine && g_count == kMaxRecords) {  // its launcher would run unrecorded here, so unseen by a second listing
    say(too_many());
    fine = false;
  }
  int members = -1;
  if (fine && g_hierarchy >= 0 && (members = make_group(listed, instance)) < 0) {
    fine = false;
  }
  fine = fine && launch(listed, directory, members, instance);
  if (members >= 0) {
    close(members);
    if (!fine) {
      remove_group(instance.cgroup);
    }
  }
  instance.in_group = members >= 0;
  close_place(home);
  if (fine) {  // a second listing of it finds it running
    instance.verdict = Verdict::kRuns;
    g_records[g_count++] = instance;
  }
  return fine || running;
}

// ---------------------------------------------------------------- stop

// Signals each member of the launcher's session that the last scan saw,
// while it is found to be that process, still in it.
void signal_session(const Record& record, int number) {
  const pid_t session = record.group;
  const Scan& scan = g_scans[g_now];
  for (std::size_t i = 0; i < scan.count; ++i) {
    const Process& member = scan.processes[i];
    if (member.session != session || member.group == session) {
      continue;  // the launcher's own group has had its signal
    }
    signal_held(member.pid, number, [&] {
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
  if (record.pidfd > 0) {
#ifdef SYS_pidfd_send_signal
    syscall(SYS_pidfd_send_signal, record.pidfd, number, nullptr, 0U);  // ESRCH once it has ended
#endif
    pollfd exited{record.pidfd, POLLIN, 0};
    ours = poll(&exited, 1, 0) == 0;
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
  const long long signalled = now_ms();
  const long long kill = when.kill != 0 ? std::min(when.kill, signalled + kStopSeconds * kMillisPerSecond)
                                        : signalled + kStopSeconds * kMillisPerSecond;
  const long long given_up = kill + kKillSeconds * kMillisPerSecond;
  int left = count;
  for (bool last = false; left > 0 && !last;) {
    nap();
    const long long now = now_ms();
    last = now >= given_up;
    if (!scan_processes()) {
      continue;  // an incomplete look proves no group gone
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
      } else if (now >= kill) {  // again at each round: what forked meanwhile, too
        signal_instance(record, SIGKILL);
      }
    }
  }
  fine = all_ended(targets, count) && fine;
  release_interrupts();
  return fine;
}

// ---------------------------------------------------------------- status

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

// ---------------------------------------------------------------- main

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

// A start with nothing to start: said, rather than an exit 0 that a
// device set up with no directory would run on, silently, with nothing.
int not_configured() {
  say(Line{} << "WatchBrisolmereD: not configured: its configuration file is missing or lists no directory in "
                "DIRECTORIES, so nothing is started");
  return kBadConfig;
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

// Whatever limit the caller set on descriptors, this process may hold a
// pidfd for each record it keeps, and the few files it opens besides; root
// may raise the hard limit for that. Where it may not, it takes as many as
// the hard limit allows, and holds no pidfd in the last few. Its children
// get the caller's limit back.
void raise_descriptor_limit() {
  g_caller_files_known = getrlimit(RLIMIT_NOFILE, &g_caller_files) == 0;
  if (!g_caller_files_known) {
    return;
  }
  rlimit raised = g_caller_files;
  raised.rlim_cur = raised.rlim_max;
  rlimit needed{};
  needed.rlim_cur = needed.rlim_max = std::max(raised.rlim_max, kDescriptorsNeeded);
  rlim_t room = g_caller_files.rlim_cur;  // the caller's serves, if barely
  if (setrlimit(RLIMIT_NOFILE, &needed) == 0) {
    room = needed.rlim_cur;
  } else if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    room = raised.rlim_cur;
  }
  if (room < kDescriptorsNeeded) {
    g_pidfd_ceiling = static_cast<int>(room) - kSpareDescriptors;
  }
}

int start_all(char* const* listed, int listed_count) {
  if (listed_count == 0) {
    return not_configured();
  }
  bool fine = true;
  for (int i = 0; i < listed_count; ++i) {
    fine = start_one(listed[i]) && fine;
  }
  return fine ? kOk : kFailed;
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
  if (!open_records() || !take_lock(when.lock_given_up)) {
    return action == Action::kStatus ? kStatusUnknown : kFailed;
  }
  // A stop that cannot reach the hierarchy still ends each launcher's session.
  const bool reached = open_hierarchy(g_records_dir, starts);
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

int main(int argc, char** argv) {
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
