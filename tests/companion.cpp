// Test stand-in for WatchBrisolmere: writes a report of everything it was
// given to the file "report" in its working directory, then behaves as the
// WBD_TEST_* variables of its environment ask.
//
// The report is one "key value" pair a line; bytes that the launcher passes
// through (arguments, environment) are hex so that any byte survives.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string hex(const char* bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = bytes; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "-" : std::string(buf, static_cast<std::size_t>(n));
}

std::string access_mode(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return "closed";
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "r";
    case O_WRONLY:
      return "w";
    default:
      return "rw";
  }
}

// Descriptors 1 and 2 share one open file description exactly when a status
// flag set through one shows through the other.
bool streams_shared() {
  const int out = fcntl(1, F_GETFL);
  const int err = fcntl(2, F_GETFL);
  if (out < 0 || err < 0) return false;
  fcntl(1, F_SETFL, out ^ O_NONBLOCK);
  const bool shared = fcntl(2, F_GETFL) != err;
  fcntl(1, F_SETFL, out);
  return shared;
}

std::string other_descriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(dir)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(fd);
    list += ':';
    list += link_target("/proc/self/fd/" + std::to_string(fd));
  }
  closedir(dir);
  return list.empty() ? "none" : list;
}

long long now_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void write_report(int argc, char* argv[]) {
  std::string r;
  auto line = [&r](const std::string& key, const std::string& value) { r += key + " " + value + "\n"; };
  // Monotonic for a test's own clock; boot time for the kernel's process start times.
  line("started_ns", std::to_string(now_ns(CLOCK_MONOTONIC)));
  line("started_boot_ns", std::to_string(now_ns(CLOCK_BOOTTIME)));
  line("pid", std::to_string(getpid()));
  line("ppid", std::to_string(getppid()));
  line("pgid", std::to_string(getpgrp()));
  line("sid", std::to_string(getsid(0)));
  line("exe", link_target("/proc/self/exe"));
  char cwd[4096];
  line("cwd", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "-");
  line("argc", std::to_string(argc));
  for (int i = 0; i < argc; ++i) line("arg", hex(argv[i]));
  for (char** e = environ; *e != nullptr; ++e) line("env", hex(*e));
  for (int fd = 0; fd <= 2; ++fd) {
    line("fd" + std::to_string(fd), link_target("/proc/self/fd/" + std::to_string(fd)) + " " + access_mode(fd));
  }
  line("shared12", streams_shared() ? "yes" : "no");
  line("others", other_descriptors());
  char byte = 0;
  line("stdin_eof", read(0, &byte, 1) == 0 ? "yes" : "no");

  // Written whole, then renamed into place: whoever sees "report" sees all of it.
  FILE* f = std::fopen("report.tmp", "w");
  if (f == nullptr) std::exit(120);
  std::fputs(r.c_str(), f);
  if (std::fclose(f) != 0 || std::rename("report.tmp", "report") != 0) std::exit(121);
}

}  // namespace

int main(int argc, char* argv[]) {
  write_report(argc, argv);
  if (const char* text = std::getenv("WBD_TEST_WRITE")) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    std::fputs(text, stderr);
  }
  if (std::getenv("WBD_TEST_HANG") != nullptr) {
    for (;;) pause();
  }
  if (const char* sig = std::getenv("WBD_TEST_SIGNAL")) {
    std::signal(std::atoi(sig), SIG_DFL);
    raise(std::atoi(sig));
  }
  if (const char* code = std::getenv("WBD_TEST_EXIT")) return std::atoi(code);
  return 0;
}
