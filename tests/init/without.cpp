// Runs COMMAND... with one system call failing, as on a kernel that lacks
// what it stands for: close_range(2) with ENOSYS, as before Linux 5.9; or
// mount(2) with ENODEV, as on a kernel without cgroup v2, where the guard
// would mount its own hierarchy. A seccomp filter, which every child
// inherits. For the init table's rows on what holds on such kernels.
// Usage: without {close_range|cgroup2} COMMAND...

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture named for this machine"
#endif

constexpr unsigned short kLoadWord = BPF_LD | BPF_W | BPF_ABS;
constexpr unsigned short kJumpIfEqual = BPF_JMP | BPF_JEQ | BPF_K;
constexpr unsigned short kReturn = BPF_RET | BPF_K;

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 2 ? argv[1] : "";
  if (what != "close_range" && what != "cgroup2") {
    std::fprintf(stderr, "usage: without {close_range|cgroup2} COMMAND...\n");
    return 2;
  }
  const bool no_close_range = what == "close_range";
  const unsigned call = no_close_range ? __NR_close_range : __NR_mount;
  const unsigned error = no_close_range ? ENOSYS : ENODEV;
  // Another architecture's calls, and every other call, pass.
  sock_filter program[] = {
      {kLoadWord, 0, 0, offsetof(seccomp_data, arch)},
      {kJumpIfEqual, 1, 0, kArch},
      {kReturn, 0, 0, SECCOMP_RET_ALLOW},
      {kLoadWord, 0, 0, offsetof(seccomp_data, nr)},
      {kJumpIfEqual, 0, 1, call},
      {kReturn, 0, 0, SECCOMP_RET_ERRNO | error},
      {kReturn, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog filter{sizeof program / sizeof program[0], program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("without: seccomp");
    return 1;
  }
  execvp(argv[2], argv + 2);
  std::perror("without: exec");
  return 127;
}
