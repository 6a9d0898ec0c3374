// The boot road, on a device: the device's init script started each flavour
// of the launcher at boot with -startdv, from the companion's directory
// /opt/watchbrisolmere-FLAVOUR, and wrote its pid to launcher.pid there.
// Each launcher must have started its companion a minute later with
// -startd, and must now be resident and asleep. Each flavour is there both
// as shipped and unhardened, to weigh what its hardening costs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "harness.hpp"

namespace wbd {
namespace {

constexpr auto kDelay = 60s;
constexpr auto kSlack = 3s;

std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// The boot road's launcher of a flavour, or -1 when the init script
// started none.
pid_t launcher_of(const std::string& flavour) {
  const std::string pid_text = first_word("/opt/watchbrisolmere-" + flavour + "/launcher.pid");
  return pid_text.empty() ? -1 : std::stoi(pid_text);
}

class BootRoad : public testing::TestWithParam<const char*> {};

TEST_P(BootRoad, StartsTheCompanionAMinuteAfterBootThenStaysResident) {
  const std::string dir = std::string("/opt/watchbrisolmere-") + GetParam();
  const pid_t pid = launcher_of(GetParam());
  ASSERT_GT(pid, 0) << "the init script started no launcher in " << dir;
  const auto stat = proc_stat(pid);
  ASSERT_TRUE(stat.has_value()) << "the launcher has gone";

  const auto report = read_report(dir, kDelay + kSlack + 10s);
  ASSERT_TRUE(report.has_value()) << "the companion was never started";
  const auto after = std::chrono::nanoseconds(std::stoll(report->get("started_boot_ns")) - stat->started_boot_ns);
  EXPECT_GE(after, kDelay);
  EXPECT_LE(after, kDelay + kSlack);
  EXPECT_EQ(report->args(), (std::vector<std::string>{"./WatchBrisolmere", "-startd"}));
  EXPECT_EQ(report->get("cwd"), dir);
  expect_resident(pid);

  const auto m = memory(pid);
  ASSERT_TRUE(m.has_value());
  std::printf("resident: %s: Rss %ld kB, Anonymous %ld kB (%ld kB outside the stack)\n", GetParam(), m->rss_kb,
              m->anonymous_kb, m->anonymous_outside_stack_kb);
}

INSTANTIATE_TEST_SUITE_P(Flavours, BootRoad, testing::Values("musl", "glibc", "musl-unhardened", "glibc-unhardened"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// What hardening may cost a resident launcher in anonymous memory, in
// pages: a static PIE writes its relocations into pages that a static
// binary without PIE leaves clean. glibc's static PIE relocates its whole
// read-only-after-start segment, one page more than musl's.
struct HardeningBudget {
  const char* libc;
  long pages;
};

class Hardening : public testing::TestWithParam<HardeningBudget> {};

TEST_P(Hardening, CostsAtMostItsBudgetOfAnonymousMemory) {
  const std::string libc = GetParam().libc;
  const pid_t hardened = launcher_of(libc);
  const pid_t unhardened = launcher_of(libc + "-unhardened");
  ASSERT_GT(hardened, 0);
  ASSERT_GT(unhardened, 0);
  // Both resident, so that both have done all they will ever do.
  ASSERT_TRUE(wait_blocked_in(hardened, kResidentSyscall, kDelay + kSlack + 10s));
  ASSERT_TRUE(wait_blocked_in(unhardened, kResidentSyscall, kPrompt));
  const auto with = memory(hardened);
  const auto without = memory(unhardened);
  ASSERT_TRUE(with.has_value() && without.has_value());
  const long cost_kb = with->anonymous_outside_stack_kb - without->anonymous_outside_stack_kb;
  std::printf("resident: %s: hardening costs %ld kB of Anonymous outside the stack\n", libc.c_str(), cost_kb);
  EXPECT_LE(cost_kb, GetParam().pages * sysconf(_SC_PAGESIZE) / 1024);
}

INSTANTIATE_TEST_SUITE_P(Flavours, Hardening, testing::Values(HardeningBudget{"musl", 1}, HardeningBudget{"glibc", 2}),
                         [](const auto& info) { return std::string(info.param.libc); });

}  // namespace
}  // namespace wbd
