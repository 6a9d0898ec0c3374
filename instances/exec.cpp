// The clean exec of the launcher: in the child of a fork, its control
// group joined, a session of its own in the instance's directory, and
// nothing of the caller's: dispositions, mask, limit and descriptors all
// reset, the null device on 0 to 2, a fixed environment.

#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>

#include "guard.hpp"

namespace wbd {
namespace {

constexpr const char* kLauncherMode = "-startdv";
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr mode_t kLauncherUmask = S_IWGRP | S_IWOTH;
constexpr int kMaxSignal = 128;       // MIPS has 127 signals; past the last, EINVAL is harmless
constexpr int kReportDescriptor = 3;  // where the exec report waits in the launcher's process
// Of /proc/self/fd at a time, and where each entry's length and name lie.
constexpr std::size_t kListingBytes = 1024;
constexpr long kEntryLengthAt = 16;
constexpr long kEntryNameAt = 19;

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
  restore_caller_limit();
  return 0;
}

}  // namespace

// Waits for the go, which comes once its record is written, and ends
// without exec should the pipe close unwritten (the parent killed, or its
// record not written).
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

void reap(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace wbd
