// The launcher in a broken world (no /dev/null, no process slot left, futex
// refused) and as a container's PID 1. Each setting is made by the harness in
// the launcher's own process just before the exec, so it needs no outside
// tool and nothing of the checkout's location; it needs root.

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "harness.hpp"

namespace wbd {
namespace {

constexpr uid_t kFirstUnusedId = 400000;  // far above any account of the machine's

// The machine's seccomp identity, from its row of the architectures' table;
// 0 where no row is the target's.
#ifndef WBD_AUDIT_ARCH
#define WBD_AUDIT_ARCH 0
#endif
constexpr std::uint32_t kAuditArch = WBD_AUDIT_ARCH;

// A private mount namespace whose /dev is an empty tmpfs.
bool hide_dev_null() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
}

// An unprivileged user of its own, unseen by any other test running at the
// same time, that may not create a single process more. The limit comes
// after the change of user: the kernel refuses the exec of a process that
// already exceeds it when it changes user. An emulator needs a thread of its
// own, which counts against the limit.
bool use_up_process_slots() {
  const uid_t id = kFirstUnusedId + getppid();  // the test's pid
  const rlim_t slots = emulated() ? 2 : 0;
  const rlimit limit{slots, slots};
  return setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0 &&
         setrlimit(RLIMIT_NPROC, &limit) == 0;
}

struct Fault {
  const char* name;
  bool (*set_up)();
  bool own_user;  // runs as another user, who cannot enter a private checkout
};

class Faults : public testing::TestWithParam<std::tuple<Fault, const char*>> {};

// The companion cannot be started: the launcher goes on as though it had
// ended, silently.
TEST_P(Faults, GoOnAsIfTheCompanionHadEnded) {
  const auto& [fault, mode] = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Sandbox box;
  box.install_companion();
  Options options{.args = {mode}, .in_child = fault.set_up};
  if (fault.own_user) {
    chmod(box.path().c_str(), 0755);
    box.copy(config().launcher, "WatchBrisolmereD");
    options.launcher = box.at("WatchBrisolmereD");
    // A sanitized launcher's leak check starts a thread as it exits, for
    // which no process slot is left either; only that check is let off.
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  Launch run(box, options);
  if (std::string_view(mode) == "-start") {
    expect_silent_resident(run);
  } else {
    expect_silent_exit_zero(run);
  }
  EXPECT_FALSE(box.has_report()) << "the companion was started after all";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults,
                         testing::Combine(testing::Values(Fault{"no_dev_null", hide_dev_null, false},
                                                          Fault{"no_process_slot", use_up_process_slots, true}),
                                          testing::Values("-start", "-pass")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + (std::get<1>(info.param) + 1);
                         });

// A seccomp filter that answers every futex call with `error`, as a sandbox
// that does not know the call may.
bool refuse_futex(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  // A wrong identity would let every call through, and the case prove nothing.
  int word = 0;
  return syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0) == -1 && errno == error;
}

class FutexRefused : public testing::TestWithParam<int> {};

// Where futex is refused, the resident wait falls back to pause(): still
// asleep, one thread, no processor time.
TEST_P(FutexRefused, StillSleepsWhenResident) {
  if (emulated()) GTEST_SKIP() << "the emulator needs futex for itself";
  if (kAuditArch == 0) GTEST_SKIP() << "the architectures' table has no seccomp identity for this machine";
  const int error = GetParam();
  Sandbox box;
  box.install_companion();
  Launch run(box, {.args = {"-start"}, .in_child = [error] { return refuse_futex(error); }});
  const auto report = box.report();
  ASSERT_TRUE(report.has_value()) << "the companion was not started";
  EXPECT_EQ(report->args(), (std::vector<std::string>{"./WatchBrisolmere", "-start"}));
  expect_silent_resident(run, kPauseSyscall);
}

INSTANTIATE_TEST_SUITE_P(Errors, FutexRefused, testing::Values(ENOSYS, EPERM),
                         [](const auto& info) { return std::string(info.param == ENOSYS ? "ENOSYS" : "EPERM"); });

// What `unshare --pid --fork` does: the launcher becomes PID 1 of a new PID
// namespace, as in a container, under a parent that waits for it.
bool become_namespace_init() {
  if (unshare(CLONE_NEWPID) != 0) return false;
  const pid_t init = fork();
  if (init <= 0) return init == 0;
  int status = 0;
  while (waitpid(init, &status, 0) == -1 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The kernel gives a namespace's PID 1 no default action for signals, and
// the launcher handles none: SIGTERM leaves it running, only SIGKILL ends it.
// Hence an init in front of it in a container (docker run --init).
TEST(Container, Pid1OutlivesSigtermButNotSigkill) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (emulated()) GTEST_SKIP() << "the emulator handles every signal itself";
  Sandbox box;
  box.install_companion();
  Launch run(box, {.args = {"-start"}, .in_child = become_namespace_init});
  const auto report = box.report();
  ASSERT_TRUE(report.has_value()) << "the companion was not started";
  EXPECT_EQ(report->get("ppid"), "1") << "the launcher is not PID 1 of its namespace";
  const auto children = children_of(run.pid());
  ASSERT_EQ(children.size(), 1U);
  const pid_t launcher = children[0];
  box.track(launcher);  // once its parent is gone, it comes back to the harness
  expect_resident(launcher);

  kill(launcher, SIGTERM);
  expect_resident(launcher);
  EXPECT_TRUE(run.alive());

  kill(launcher, SIGKILL);
  const auto status = run.wait_exit();
  ASSERT_TRUE(status.has_value()) << "SIGKILL did not end it";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGKILL) << "wait status " << *status;
}

}  // namespace
}  // namespace wbd
