// The delayed start, for real: each case's launcher starts at once, so that
// the whole suite waits out the 60 seconds only once.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <csignal>
#include <map>
#include <memory>
#include <thread>

#include "harness.hpp"

namespace wbd {
namespace {

constexpr auto kDelay = 60s;
// Start-up of the launcher and of the companion, and scheduling, on top of
// the delay; generous for an emulated launcher.
constexpr auto kSlack = 3s;

struct Case {
  std::unique_ptr<Sandbox> box = std::make_unique<Sandbox>();
  std::unique_ptr<Launch> run;
};

class Delayed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cases_["plain"].box->install_companion();
    cases_["stopped"].box->install_companion();
    cases_["late"];
    cases_["never"];
    for (auto& [name, c] : cases_) {
      c.run = std::make_unique<Launch>(*c.box, Options{.args = {"-startdv", "-start"}});
    }
    // The companion is only looked for once the delay is over.
    std::this_thread::sleep_for(1s);
    cases_["late"].box->install_companion();
    never_was_sleeping_ = wait_blocked_in(cases_["never"].run->pid(), SYS_clock_nanosleep);

    // Time spent stopped still counts towards the delay.
    const pid_t stopped = cases_["stopped"].run->pid();
    kill(stopped, SIGSTOP);
    std::this_thread::sleep_for(10s);
    kill(stopped, SIGCONT);
  }

  static void TearDownTestSuite() { cases_.clear(); }

  // The companion of a case starts 60 seconds after its launcher, with the
  // mode translated, and the launcher then stays.
  static void expect_delayed_start(Case& c) {
    const auto report = c.box->report("", kDelay + kSlack + 5s);
    ASSERT_TRUE(report.has_value()) << "the companion was never started";
    const auto started = std::chrono::nanoseconds(std::stoll(report->get("started_ns")));
    const auto after = started - c.run->started().time_since_epoch();
    EXPECT_GE(after, kDelay);
    EXPECT_LE(after, kDelay + kSlack);
    EXPECT_EQ(report->args(), (std::vector<std::string>{"./WatchBrisolmere", "-startd"}));
    expect_silent_resident(*c.run);
  }

  static inline std::map<std::string, Case> cases_;
  static inline bool never_was_sleeping_ = false;
};

// First: it must look while the delay is still running.
TEST_F(Delayed, WithoutCompanionStaysResidentAfterTheFullDelay) {
  Case& c = cases_["never"];
  EXPECT_TRUE(never_was_sleeping_) << "not asleep during the delay";
  std::this_thread::sleep_until(c.run->started() + kDelay - 2s);
  EXPECT_EQ(current_syscall(c.run->pid()), SYS_clock_nanosleep) << "the delay ended early";
  std::this_thread::sleep_until(c.run->started() + kDelay + kSlack);
  expect_silent_resident(*c.run);
  EXPECT_FALSE(c.box->has_report());
}

TEST_F(Delayed, StartsTheCompanionAfter60SecondsAsStartd) { expect_delayed_start(cases_["plain"]); }

TEST_F(Delayed, FindsACompanionThatAppearedDuringTheDelay) { expect_delayed_start(cases_["late"]); }

TEST_F(Delayed, CountsTimeSpentStopped) { expect_delayed_start(cases_["stopped"]); }

}  // namespace
}  // namespace wbd
