// Runs COMMAND... with close_range(2) failing with ENOSYS, as on kernels
// before 5.9: a seccomp filter, which every child inherits. For the init
// table's rows on what a launcher's process gets without it.
// Usage: no-close-range COMMAND...

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: no-close-range COMMAND...\n");
    return 2;
  }
  // Another architecture's calls, and every call but close_range, pass.
  sock_filter program[] = {
      {kLoadWord, 0, 0, offsetof(seccomp_data, arch)},
      {kJumpIfEqual, 1, 0, kArch},
      {kReturn, 0, 0, SECCOMP_RET_ALLOW},
      {kLoadWord, 0, 0, offsetof(seccomp_data, nr)},
      {kJumpIfEqual, 0, 1, __NR_close_range},
      {kReturn, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
      {kReturn, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog filter{sizeof program / sizeof program[0], program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("no-close-range: seccomp");
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::perror("no-close-range: exec");
  return 127;
}
