// The process handle: a PID, and its pidfd where the kernel has them (5.3
// on), held from the look that proves the process to each signal sent to
// it, so that a PID freed and taken again meanwhile is never signalled.
// Without a pidfd, a signal goes by PID right after its look.

#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <csignal>

#include "guard.hpp"

namespace wbd {
namespace {

constexpr int kSpareDescriptors = 16;                    // more than an action opens at once besides its pidfds
constexpr rlim_t kDescriptorsNeeded = kMaxRecords + 64;  // a pidfd for each record, and the rest

// The caller's limit on descriptors, which its children get back; unknown
// (and so left as it is) where it could not be read.
rlimit g_caller_files{};
bool g_caller_files_known = false;
int g_pidfd_ceiling = std::numeric_limits<int>::max();  // the first descriptor that a pidfd may not take

}  // namespace

bool out_of_room(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Without a pidfd to be had, before Linux 5.3 or for want of descriptors
// or memory, ENOSYS: the caller goes by PID as it does there. One kept for
// the action under a descriptor limit too low for a pidfd for each record
// goes without past the room, so that the last few descriptors stay for
// what the action opens besides.
int pidref_set_pid(PidRef& ref, pid_t pid, Keep keep) {
  ref = PidRef{pid, 0};
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
  if (pidfd < 0) {
    return out_of_room(errno) ? ENOSYS : errno;
  }
  if (keep == Keep::kForTheAction && pidfd >= g_pidfd_ceiling) {
    close(pidfd);
    return ENOSYS;
  }
  ref.fd = pidfd;
  return 0;
#else
  static_cast<void>(keep);
  return ENOSYS;
#endif
}

bool pidref_running(const PidRef& ref) {
  pollfd exited{ref.fd, POLLIN, 0};
  return pidref_held(ref) && poll(&exited, 1, 0) == 0;
}

void pidref_kill(const PidRef& ref, int number) {
#ifdef SYS_pidfd_send_signal
  if (pidref_held(ref)) {
    syscall(SYS_pidfd_send_signal, ref.fd, number, nullptr, 0U);  // ESRCH once it has ended
    return;
  }
#endif
  kill(ref.pid, number);
}

void pidref_done(PidRef& ref) {
  if (pidref_held(ref)) {
    close(ref.fd);
  }
  ref.fd = 0;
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

void restore_caller_limit() {
  if (g_caller_files_known) {
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &g_caller_files));  // the raised one serves as well
  }
}

}  // namespace wbd
