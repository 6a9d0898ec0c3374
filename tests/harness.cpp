#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace wbd {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Where the companion that ran in <dir> of the sandbox writes its report.
std::string report_dir(const Sandbox& box, const std::string& dir) { return dir.empty() ? box.path() : box.at(dir); }

// POSIX in place of std::filesystem, whose code in a 32-bit libstdc++ has
// a 32-bit time_t and fails past 2038, where these tests must run too.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("cannot read " + dir + ": " + std::strerror(errno));
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  closedir(d);
  return out;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void remove_all(const std::string& path) {
  // Whatever cannot be removed is left, and the walk goes on.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, FTW*) {
        std::remove(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// A command's words, split at spaces.
std::vector<std::string> words(const std::string& command) {
  std::vector<std::string> out;
  std::istringstream in(command);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

}  // namespace

const Config& config() {
  static const Config c{env_or("WBD_TEST_LAUNCHER", WBD_LAUNCHER), words(env_or("WBD_TEST_EMULATOR", WBD_EMULATOR)),
                        env_or("WBD_TEST_COMPANION", WBD_COMPANION)};
  return c;
}

bool emulated() { return !config().emulator.empty(); }

bool sanitized() { return WBD_SANITIZED; }

std::string hex_decode(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Report::get(const std::string& key) const {
  for (const auto& [k, v] : lines) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Report::all(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : lines) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::vector<std::string> Report::args() const {
  std::vector<std::string> out;
  for (const auto& v : all("arg")) out.push_back(hex_decode(v));
  return out;
}

std::vector<std::string> Report::env() const {
  std::vector<std::string> out;
  for (const auto& v : all("env")) out.push_back(hex_decode(v));
  return out;
}

Sandbox::Sandbox() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp") + "/wbd-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Sandbox::~Sandbox() {
  for (const pid_t pid : pids_) kill_and_reap(pid);
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0) chmod(path_.c_str(), (st.st_mode & 07777) | S_IRWXU);
  remove_all(path_);
}

void Sandbox::mkdir(const std::string& name) const {
  const std::string full = at(name);
  for (auto slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    const std::string part = full.substr(0, slash);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + part);
    if (slash == std::string::npos) break;
  }
}

void Sandbox::write(const std::string& name, const std::string& content, mode_t mode) const {
  std::ofstream(at(name), std::ios::binary) << content;
  chmod(at(name).c_str(), mode);
}

void Sandbox::copy(const std::string& from, const std::string& name, mode_t mode) const {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
  if (!in || !out) throw std::runtime_error("cannot copy " + from + " to " + at(name));
  if (in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();  // nothing to insert sets failbit
  if (!out.flush()) throw std::runtime_error("cannot write " + at(name));
  chmod(at(name).c_str(), mode);
}

void Sandbox::install_companion(const std::string& dir) const {
  copy(config().companion, dir.empty() ? "WatchBrisolmere" : dir + "/WatchBrisolmere");
}

bool Sandbox::has_report(const std::string& dir) const { return exists(report_dir(*this, dir) + "/report"); }

std::optional<Report> read_report(const std::string& dir, Clock::duration timeout) {
  const std::string path = dir + "/report";
  const auto deadline = Clock::now() + timeout;
  while (!exists(path)) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  Report r;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    r.lines.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return r;
}

std::optional<Report> Sandbox::report(const std::string& dir, Clock::duration timeout) {
  auto r = read_report(report_dir(*this, dir), timeout);
  // The companion's own pid: whatever a test leaves running is ended with it.
  if (r.has_value()) {
    if (const std::string pid = r->get("pid"); !pid.empty()) track(std::stoi(pid));
  }
  return r;
}

Launch::Launch(Sandbox& box, const Options& options) : box_(box) {
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  out_path_ = box.at(".out" + tag);
  err_path_ = box.at(".err" + tag);

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv = options.prefix;
  argv.insert(argv.end(), config().emulator.begin(), config().emulator.end());
  argv.push_back(options.launcher.empty() ? config().launcher : options.launcher);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envp = options.env;
  const auto argv_c = c_strings(argv);
  const auto envp_c = c_strings(envp);
  const std::string cwd = options.cwd.empty() ? box.path() : options.cwd;

  started_ = Clock::now();
  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Nothing of the harness's own may reach the launcher.
    syscall(SYS_close_range, options.close_std ? 0U : 3U, ~0U, 0U);
    if (options.ignore_sigchld) signal(SIGCHLD, SIG_IGN);  // survives execve
    if (options.in_child && !options.in_child()) _exit(kSetupFailed);
    execve(argv_c[0], argv_c.data(), envp_c.data());
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  box.track(pid_);
}

std::optional<int> Launch::wait_exit(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_.has_value()) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (r < 0 || Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

bool Launch::alive() { return !wait_exit(0s).has_value(); }

std::string Launch::out() const { return slurp(out_path_); }
std::string Launch::err() const { return slurp(err_path_); }

std::optional<Memory> memory(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  Memory m;
  for (std::string line; std::getline(in, line);) {  // "Rss:  40 kB", after a line naming the range
    std::istringstream fields(line);
    std::string key;
    long kb = -1;
    fields >> key >> kb;
    if (key == "Rss:") m.rss_kb = kb;
    if (key == "Anonymous:") m.anonymous_kb = kb;
  }
  std::istringstream maps(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  bool stack = false;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key.empty()) continue;
    if (key.back() != ':') {  // "START-END PERMS OFFSET DEV INODE [PATH]" opens a mapping
      stack = line.ends_with(" [stack]");
    } else if (key == "Anonymous:" && !stack) {
      long kb = 0;
      fields >> kb;
      m.anonymous_outside_stack_kb = std::max(m.anonymous_outside_stack_kb, 0L) + kb;
    }
  }
  if (m.rss_kb < 0 || m.anonymous_kb < 0 || m.anonymous_outside_stack_kb < 0) return std::nullopt;
  return m;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
  // The main thread's own figures: an emulator's helper threads do work of their own in the process's.
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 of proc(5)
  for (std::string word; in >> word;) f.push_back(word);
  if (f.size() < 20) return std::nullopt;
  ProcStat s;
  s.state = f[0][0];
  s.cpu_ticks = std::stoull(f[11]) + std::stoull(f[12]);
  s.threads = std::stol(f[17]);
  s.started_boot_ns = std::stoll(f[19]) * (1000000000LL / sysconf(_SC_CLK_TCK));
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      s.switches += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return s;
}

long current_syscall(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/syscall"));
  std::string first;
  in >> first;
  if (first.empty() || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (const std::exception&) {
    return -1;
  }
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& name : names_in("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

bool wait_blocked_in(pid_t pid, long syscall_nr, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (current_syscall(pid) != syscall_nr) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void expect_resident(pid_t pid, Clock::duration window, long syscall_nr) {
  ASSERT_TRUE(wait_blocked_in(pid, syscall_nr)) << "not in its resident wait; syscall " << current_syscall(pid);
  const auto before = proc_stat(pid);
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(window);
  const auto after = proc_stat(pid);
  ASSERT_TRUE(after.has_value()) << "the launcher has gone";
  EXPECT_EQ(after->state, 'S');
  EXPECT_EQ(after->cpu_ticks, before->cpu_ticks) << "CPU time while resident";
  EXPECT_EQ(current_syscall(pid), syscall_nr);
  EXPECT_TRUE(children_of(pid).empty()) << "a child, or a zombie, is left";
  if (!emulated()) {  // the emulator has threads and descriptors of its own
    EXPECT_EQ(after->threads, 1);
    EXPECT_EQ(after->switches, before->switches) << "woke up while resident";
    std::vector<int> fds;
    for (const auto& name : names_in("/proc/" + std::to_string(pid) + "/fd")) fds.push_back(std::stoi(name));
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << "holds descriptors of its own";
  }
}

void expect_silent_resident(Launch& run, long syscall_nr) {
  expect_resident(run.pid(), 2s, syscall_nr);
  EXPECT_TRUE(run.alive());
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "");
}

void expect_silent_exit_zero(Launch& run) {
  const auto status = run.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "");
}

void kill_and_reap(pid_t pid) {
  // Only a child still running is killed: a pid that is no longer ours may
  // already belong to someone else.
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

}  // namespace wbd

// Orphaned companions come back to the harness rather than to init, so that
// every test can end and reap what it started.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  return RUN_ALL_TESTS();
}
