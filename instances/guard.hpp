// What each file of instances, the init scripts' guard, offers the others:
// one section a file, in the order in which they may use one another. A
// file uses only the sections above its own (main.cpp uses them all), so
// the companion check links with text.cpp and paths.cpp alone.
//
// Built like the launcher: no exceptions, no heap, nothing of the C++
// library beyond its headers.

#ifndef WBD_INSTANCES_GUARD_HPP
#define WBD_INSTANCES_GUARD_HPP

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

namespace wbd {

constexpr std::string_view kLauncher = "/usr/bin/WatchBrisolmereD";
constexpr std::string_view kConfig = "/etc/default/watchbrisolmered";
constexpr std::string_view kRefusing = "not starting WatchBrisolmereD: ";  // a refusal to start, as it begins

constexpr long kMillisPerSecond = 1000;
constexpr int kMaxRecords = 1024;
constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kRecordBytes = 8192;
constexpr std::size_t kGroupBytes = 512;
constexpr unsigned long long kMaxPid = 0x3fffffff;
constexpr unsigned long long kMaxDescriptor = 1U << 20U;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kModeBits = 07777;
constexpr mode_t kRootOnlyDirectory = S_IRWXU;
constexpr mode_t kRootOnlyFile = S_IRUSR | S_IWUSR;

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

constexpr unsigned kDecimal = 10;
constexpr unsigned kHexadecimal = 16;

// ---------------------------------------------------------------- text.cpp: text and reading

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

bool write_all(int descriptor, const char* data, std::size_t size);
// One line to stderr and to syslog.
void say(const Line& line);
// The start of a refusal to start the listed directory.
Line refusing(std::string_view listed);
std::string_view error_text(int error);
// A number that is all of `text`, in decimal or in lower-case hexadecimal.
bool parse_number(std::string_view text, unsigned long long& value, unsigned base = kDecimal);
// Reads at most size - 1 bytes of the descriptor, NUL-terminated; -1 on an error.
ssize_t read_all(int descriptor, char* buffer, std::size_t size);
ssize_t read_file(const char* path, char* buffer, std::size_t size);
// The first `count` bytes of `text`, and what follows them.
std::string_view head(std::string_view text, std::size_t count);
std::string_view after(std::string_view text, std::size_t count);
// Splits off the next line of `text`, or the next word of `line`.
std::string_view next_line(std::string_view& text);
std::string_view next_word(std::string_view& line);
// Root's, and writable by no one else.
bool root_alone(const struct stat& status);

// Calls each(line) for each line of the file at `path`, read a block at a
// time, until it returns true. 1 where it did, 0 at the end of the file,
// -1 where the file could not be read or has a line longer than a block.
template <typename Each>
int each_line(const char* path, Each each) {
  constexpr std::size_t kLineBlockBytes = 16384;  // of /proc/self/mountinfo at a time: some 100 mounts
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

// ---------------------------------------------------------------- paths.cpp: a lookup as the kernel's

constexpr int kMaxLinks = 40;  // per lookup, as the kernel's limit
// A lookup's pending path: its own, then each link's target, at most
// kMaxLinks of them, in front of what is left of it.
constexpr std::size_t kWalkBytes = (kMaxLinks + 1) * kPathBytes;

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

void close_place(Place& place);
// `path` and `name` joined, as a physical path.
Path joined(std::string_view path, std::string_view name);

// One lookup of the kernel's: the pending path, from `begin` on; a link's
// target goes in front of what is left of it.
class Lookup {
 public:
  Lookup(std::string_view path, const Path& whole);
  // The path as it was given, for a refusal of the lookup as a whole.
  [[nodiscard]] const Path& whole() const { return whole_; }
  [[nodiscard]] bool done() const { return begin_ == kWalkBytes; }
  // The next component, and whether a slash follows it.
  std::string_view next(bool& more);
  // The link's target in the place of the link: in front of what is left,
  // if a slash followed it. Room for kMaxLinks of them.
  void follow(std::string_view target, bool more);

 private:
  static char pending_[kWalkBytes];  // walks never overlap
  Path whole_;
  std::size_t begin_;
};

// ---------------------------------------------------------------- check.cpp: the companion check

// The directory at the absolute path `listed`, and every directory on the
// way, checked; left open (O_PATH) in `home`, where the launcher is to run.
// False with the reason, a whole line, in `refusal`.
bool check_directory(std::string_view listed, Place& home, Line& refusal);
// The companion in `home`, and what the kernel runs for it.
bool check_companion_in(const Place& home, Line& refusal);
// check-companion DIRECTORY: the check alone.
int check_main(int argc, char** argv);

// ---------------------------------------------------------------- processes.cpp: /proc, the boot, namespaces,
// interrupts

// While state changes, an interrupt waits until the state is one that the
// next action can read and finish.
void hold_interrupts();
void release_interrupts();

Path proc_path(pid_t pid, const char* what);

// The PID and time namespaces that an action runs in, by inode (0: none).
struct Namespaces {
  unsigned long long pid = 0;
  unsigned long long time = 0;
};
extern Text<kNameBytes> g_boot;  // this boot's identity: a PID and a start time name one process only within one boot
extern Namespaces g_namespaces;
void read_boot();
void read_namespaces();

struct Process {
  unsigned long long start = 0;  // clock ticks after boot
  pid_t pid = 0;
  pid_t group = 0;
  pid_t session = 0;
  int state = 0;
};
// /proc/PID/stat; false when there is no such process.
bool read_process(pid_t pid, Process& process);
bool is_zombie(const Process& process);

// A scan of every live process, kept with the one before it.
bool scan_processes();
struct Scanned {
  const Process* processes;
  std::size_t count;
};
Scanned last_scan();
bool has_members(pid_t session);
// Whether a member of `session` started before `known_at`, a time when
// the session was known to be ours.
bool member_from_before(pid_t session, unsigned long long known_at);
// Whether a member of `session` was one at the scan before too.
bool member_from_last_scan(pid_t session);

// ---------------------------------------------------------------- pidref.cpp: the process handle

// A process held from the look that proves it to the signal that reaches
// it: its PID and, where the kernel has them (5.3 on), its pidfd, through
// which a PID freed and taken again meanwhile is never signalled.
struct PidRef {
  pid_t pid = 0;
  int fd = 0;  // none: 0, which main keeps open, as 1 and 2; then by PID, right after a look
};

// How long a handle is kept: for a signal now, or for the whole action,
// within the room that raise_descriptor_limit left.
enum class Keep { kBriefly, kForTheAction };

bool out_of_room(int error);
// Sets `ref` to `pid`, with its pidfd where there is one to be had. 0, or
// why none is held: ESRCH (ended), ENOSYS (none to be had: by PID), or
// another error of pidfd_open's.
int pidref_set_pid(PidRef& ref, pid_t pid, Keep keep);
// Whether it is held by its pidfd, and whether that process still runs.
inline bool pidref_held(const PidRef& ref) { return ref.fd > 0; }
bool pidref_running(const PidRef& ref);
// Signals the process: through its pidfd, or without one by PID.
void pidref_kill(const PidRef& ref, int number);
void pidref_done(PidRef& ref);

// Signals process `pid` if `still_the_one()` holds, held from before that
// look to the signal; without a pidfd, by PID right after the look.
template <typename Look>
void signal_checked(pid_t pid, int number, Look still_the_one) {
  PidRef ref;
  if (const int error = pidref_set_pid(ref, pid, Keep::kBriefly); error != 0 && error != ENOSYS) {
    return;  // ended
  }
  if (still_the_one()) {
    pidref_kill(ref, number);
  }
  pidref_done(ref);
}

// A pidfd for each record, whatever limit the caller set on descriptors;
// the caller's limit back for a child.
void raise_descriptor_limit();
void restore_caller_limit();

// ---------------------------------------------------------------- groups.cpp: control groups

using GroupPath = Text<kGroupBytes>;
extern int g_hierarchy;  // the cgroup v2 hierarchy's root, or -1: none reached

// The hierarchy where one is mounted, or one of its own in `place` (named
// `place_path`), where only `may_make` may make its mount point. False
// where the kernel has cgroup v2 and it cannot be reached; true with no
// hierarchy where the kernel has none.
bool open_hierarchy(int place, std::string_view place_path, bool may_make);
// Whether each group from the hierarchy's root down to `group` is root's
// and writable by no one else: 1; 0, with the first that is not in
// `first`; -1 with errno set where one cannot be looked at.
int groups_root_alone(std::string_view group, GroupPath& first);
// Makes the group where it is missing, in a group that there is.
bool make_group_directory(std::string_view group);
// Makes `group`, empty and root's alone, and opens its cgroup.procs for a
// process to join: -1 where it cannot, having said why after `refusing`.
int make_group(std::string_view group, const Line& refusing);
// Whether the group has a live process: 1, 0 (or no group), -1 unknown.
int populated(std::string_view group);
// Signals each process of the group's tree while it is found to be in it.
void signal_members(std::string_view group, int number);
// SIGKILL to the group's tree, which no fork escapes where the kernel can.
void kill_group(std::string_view group);
// Thaws a tree that kill_group froze, and that a stop then leaves.
void thaw_group(std::string_view group);
// Removes the group and every group below it, deepest first: false, with
// errno set, where one could not be removed.
bool remove_group(std::string_view group);

// ---------------------------------------------------------------- records.cpp: the records and their format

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
  PidRef launcher;                  // held by its pidfd once proved
  pid_t group = 0;
  Verdict verdict = Verdict::kStale;
  // Its control group's path in the hierarchy; "": none, its session
  // instead. One byte short, so that the flag after it ends a whole word.
  char cgroup[kGroupBytes - 1] = "";
  bool in_group = false;  // that group reached, root's alone: its processes are the instance's
};

extern Path g_records_path;  // the record directory, as named: "/run/watchbrisolmered", or under /var/run
extern int g_records_dir;
extern Record g_records[kMaxRecords];
extern int g_count;

// The start of a refusal of the record.
Line about(const Record& record);
// Reads the record's text into it: false for one that names nothing of
// this boot.
bool parse_record(std::string_view text, Record& record);
// Writes the record whole, in this version's form, under its instance's name.
bool write_record(Record& record);
// Writes the stop mark into the record's own bytes.
bool mark_record(const Record& record);
void remove_record(const Record& record);
// The name of each record in the directory, into g_records; a writer's
// leftover removed.
bool list_records();
// Whether this version names the instance so.
bool named_as_written(const Record& record);

// ---------------------------------------------------------------- verdicts.cpp: what a record names

// Whether the launcher's session is still the one recorded.
bool still_ours(const Record& record);
// Every record, judged; an earlier version's that names a running launcher
// is rewritten in this version's form.
bool load_records();

// ---------------------------------------------------------------- schedule.cpp: the clock of an action

// Milliseconds on the monotonic clock.
long long now_ms();
void nap();

// When an action gives up waiting for the lock, and when a stop sends
// SIGKILL and gives up, as an ordinary action or a poweroff allows.
struct Schedule {
  long long lock_given_up;
  long long kill;  // 0: kStopSeconds after the stop's signal
};
Schedule schedule(bool shutdown);

// A stop's rounds after its SIGTERM: round(kill, last) at each nap, the
// SIGKILL due, or the round the last one, until it returns false.
struct StopTimes {
  long long kill;
  long long given_up;
};
StopTimes stop_times(const Schedule& when, long long signalled);
template <typename Round>
void each_round(const StopTimes& times, Round round) {
  for (bool last = false, more = true; more && !last;) {
    nap();
    const long long now = now_ms();
    last = now >= times.given_up;
    more = round(now >= times.kill, last);
  }
}

// ---------------------------------------------------------------- lock.cpp: the lock

// The lock of the record directory, waited for until `given_up`.
bool take_lock(long long given_up);

// ---------------------------------------------------------------- runtime.cpp: the runtime place

// The record directory, in the first runtime place there is, open, and
// its path as named in `named`; -1 having said why.
int open_records(Path& named);

// ---------------------------------------------------------------- exec.cpp: the clean exec

// The launcher's side of a fork: `go` to wait on, the parent's end of it,
// `report` for an error before exec and the parent's end of it, the
// instance's directory, and its control group's cgroup.procs or -1.
struct LaunchEnds {
  int go;
  int go_sent;
  int report;
  int report_read;
  int directory;
  int members;
};
[[noreturn]] void become_launcher(LaunchEnds ends);
// The error that the child reported before it could exec (negated: in
// joining its control group), or 0 once the exec has closed the report.
int exec_error(int report);
void reap(pid_t child);

// ---------------------------------------------------------------- start.cpp: start

// Where this action makes groups: OpenRC's group of the service, or its own.
bool find_groups();
// A start with nothing to start: said, and exit 6.
int not_configured();
Line too_many();
int start_all(char* const* listed, int listed_count);

// ---------------------------------------------------------------- stop.cpp: stop

// Ends every instance that runs, or whose stop was cut short.
bool stop_all(const Schedule& when);

// ---------------------------------------------------------------- status.cpp: status

// Every recorded instance and every listed directory, with the LSB's code.
int report_status(char* const* listed, int listed_count);

}  // namespace wbd

#endif
