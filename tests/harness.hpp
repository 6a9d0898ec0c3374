// Black-box harness: runs the launcher under test as a process of its own in
// a temporary directory and reads what the test companion reports.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wbd {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What is under test, from the test build's configuration; the environment
// variables WBD_TEST_LAUNCHER, WBD_TEST_EMULATOR and WBD_TEST_COMPANION
// override it (on a device, where the build's paths do not exist).
struct Config {
  std::string launcher;               // absolute path of the launcher binary
  std::vector<std::string> emulator;  // empty, or a command that runs it (qemu-arm-static -cpu arm926)
  std::string companion;              // absolute path of the test companion
};
const Config& config();
bool emulated();
bool sanitized();  // the launcher carries the sanitizers' runtime, and its memory

// How long a step that should be prompt may take before a test gives up.
inline constexpr auto kPrompt = 10s;

// The companion's report: "key value" lines, in order, keys repeating.
struct Report {
  std::vector<std::pair<std::string, std::string>> lines;
  std::string get(const std::string& key) const;  // first value, or ""
  std::vector<std::string> all(const std::string& key) const;
  std::vector<std::string> args() const;  // decoded argv
  std::vector<std::string> env() const;   // decoded environment
};

// The search path that every launcher gets unless a test says otherwise.
inline const std::string kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

struct Options {
  std::vector<std::string> args;  // after the launcher's own name
  std::vector<std::string> env{kPath};
  std::string cwd;                  // default: the sandbox
  std::vector<std::string> prefix;  // a wrapper command, absolute path first
  bool close_std = false;           // start it with 0, 1 and 2 closed
  bool ignore_sigchld = false;      // start it with SIGCHLD ignored
  std::string launcher;             // default: config().launcher
  // Runs in the launcher's process just before the exec, to set up a fault
  // that only this launcher sees; false ends the process with kSetupFailed.
  // Only async-signal-safe calls belong here.
  std::function<bool()> in_child;
};

// The wait status of a launcher whose in_child setup failed.
inline constexpr int kSetupFailed = 125;

// Waits for the report that a companion writes to <dir>/report.
std::optional<Report> read_report(const std::string& dir, Clock::duration timeout = kPrompt);

class Sandbox;

// One launcher process, started in its own session.
class Launch {
 public:
  Launch(Sandbox& box, const Options& options);
  pid_t pid() const { return pid_; }
  // The launcher's wait status once it has ended, or nothing by the deadline.
  // It is reaped once; later calls give the same status.
  std::optional<int> wait_exit(Clock::duration timeout = kPrompt);
  bool alive();
  std::string out() const;  // what it wrote to stdout
  std::string err() const;  // what it wrote to stderr
  Clock::time_point started() const { return started_; }

 private:
  Sandbox& box_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // once reaped
  std::string out_path_, err_path_;
  Clock::time_point started_;
};

// A temporary directory, removed with every process that a test left behind.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  void mkdir(const std::string& name) const;
  void write(const std::string& name, const std::string& content, mode_t mode = 0644) const;
  void copy(const std::string& from, const std::string& name, mode_t mode = 0755) const;
  // The test companion as <dir>/WatchBrisolmere ("" for the sandbox itself).
  void install_companion(const std::string& dir = "") const;

  // Waits for the report of the companion that ran in <dir>.
  std::optional<Report> report(const std::string& dir = "", Clock::duration timeout = kPrompt);
  bool has_report(const std::string& dir = "") const;

  void track(pid_t pid) { pids_.push_back(pid); }

 private:
  std::string path_;
  std::vector<pid_t> pids_;
};

// The resident memory of a process, from /proc/PID/smaps_rollup and smaps
// (the counters in /proc/PID/status are cached per task and can lag far
// behind). Where ASLR puts the top of the stack moves its dirty pages by one
// either way from run to run, so comparisons of builds leave the stack out.
struct Memory {
  long rss_kb = -1;
  long anonymous_kb = -1;
  long anonymous_outside_stack_kb = -1;
};
std::optional<Memory> memory(pid_t pid);

// Reads of /proc for a running process's main thread; threads counts the whole process.
struct ProcStat {
  char state = '?';
  long threads = 0;
  unsigned long long cpu_ticks = 0;  // user + system
  unsigned long long switches = 0;   // voluntary + involuntary context switches
  long long started_boot_ns = 0;     // when it started, in boot time, to the kernel's clock tick
};
std::optional<ProcStat> proc_stat(pid_t pid);
long current_syscall(pid_t pid);  // -1 when running or unknown
std::vector<pid_t> children_of(pid_t pid);
// Polls until the process blocks in `syscall_nr`, up to the deadline.
bool wait_blocked_in(pid_t pid, long syscall_nr, Clock::duration timeout = kPrompt);
// Where a resident launcher sleeps: in futex, or in pause() where futex is
// refused (ppoll on machines that have no pause system call).
inline constexpr long kResidentSyscall = SYS_futex;
#ifdef SYS_pause
inline constexpr long kPauseSyscall = SYS_pause;
#else
inline constexpr long kPauseSyscall = SYS_ppoll;
#endif
// A resident launcher: asleep in its never-ending wait (blocked in
// `syscall_nr`), one thread, no child left, and not one CPU tick nor context
// switch over `window`.
void expect_resident(pid_t pid, Clock::duration window = 2s, long syscall_nr = kResidentSyscall);
// The same for a launcher of ours, which must also not have written a byte.
void expect_silent_resident(Launch& run, long syscall_nr = kResidentSyscall);
// A launcher that ended by itself, with status 0 and not a byte of output.
void expect_silent_exit_zero(Launch& run);

// Reaps a process that ended, or kills and reaps one that did not.
void kill_and_reap(pid_t pid);
std::string hex_decode(const std::string& hex);

}  // namespace wbd
