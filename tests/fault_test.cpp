// The launcher in a broken world: no /dev/null, no process slot left.
// These need root; where the machine does not allow them they are skipped.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.hpp"

namespace wbd {
namespace {

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr char kShell[] = "/bin/sh";
constexpr uid_t kFirstUnusedId = 400000;  // far above any account of the machine's

bool command_works(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct Fault {
  const char* name;
  const char* needs;                     // a command that must succeed first
  std::vector<std::string> (*prefix)();  // what the launcher is started under
  std::vector<std::string> env;          // the launcher's environment
};

const std::vector<std::string> kPlainEnv{kPath};
// A sanitized launcher's leak check starts a thread as it exits, for which
// no process slot is left either; only that check is let off.
const std::vector<std::string> kNoSlotEnv{kPath, "ASAN_OPTIONS=detect_leaks=0"};

// A private mount namespace whose /dev is an empty tmpfs.
std::vector<std::string> without_dev_null() {
  return {
      kUnshare, "--mount", "--propagation", "private", kShell, "-c", "mount -t tmpfs none /dev && exec \"$0\" \"$@\""};
}

// An unprivileged user of its own, unseen by any other test running at the
// same time, that may not create a single process more. An emulator needs
// one thread of its own, which counts against the limit.
std::vector<std::string> without_process_slots() {
  const std::string id = std::to_string(kFirstUnusedId + getpid());
  return {kSetpriv,         "--reuid=" + id, "--regid=" + id,
          "--clear-groups", kPrlimit,        emulated() ? "--nproc=2" : "--nproc=0"};
}

class Faults : public testing::TestWithParam<std::tuple<Fault, const char*>> {};

// The companion cannot be started: the launcher goes on as though it had
// ended, silently.
TEST_P(Faults, GoOnAsIfTheCompanionHadEnded) {
  const auto& [fault, mode] = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!command_works(fault.needs)) GTEST_SKIP() << "this machine does not allow: " << fault.needs;
  Sandbox box;
  box.install_companion();
  chmod(box.path().c_str(), 0755);  // for the unprivileged user
  Launch run(box, {.args = {mode}, .env = fault.env, .prefix = fault.prefix()});
  if (std::string_view(mode) == "-start") {
    expect_resident(run.pid());
    EXPECT_TRUE(run.alive());
  } else {
    const auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  }
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.err(), "");
  EXPECT_FALSE(box.has_report()) << "the companion was started after all";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    testing::Combine(
        testing::Values(Fault{"no_dev_null", "unshare --mount --propagation private mount -t tmpfs none /dev",
                              without_dev_null, kPlainEnv},
                        Fault{"no_process_slot",
                              "setpriv --reuid=400000 --regid=400000 --clear-groups prlimit --nproc=0 true",
                              without_process_slots, kNoSlotEnv}),
        testing::Values("-start", "-pass")),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + (std::get<1>(info.param) + 1); });

}  // namespace
}  // namespace wbd
