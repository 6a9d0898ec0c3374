// The boot road, on a device: the device's init script started each flavour
// of the launcher at boot with -startdv, from the companion's directory
// /opt/watchbrisolmere-FLAVOUR, and wrote its pid to launcher.pid there.
// Each launcher must have started its companion a minute later with
// -startd, and must now be resident and asleep. Each flavour is there both
// as shipped and unhardened, to weigh what its hardening costs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string_view>
#include <vector>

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
  // The release's budget, from the architectures' table, is for 4 kB pages.
  if (std::string_view(GetParam()) == "musl") {
    EXPECT_LE(m->anonymous_kb, WBD_ANON_BUDGET_KB * sysconf(_SC_PAGESIZE) / 4096) << "kB of Anonymous";
  }
}

// glibc only where its toolchain makes a static PIE.
std::vector<const char*> flavours() {
  std::vector<const char*> all{"musl", "musl-unhardened"};
  if (WBD_DEVICE_GLIBC) all.insert(all.end(), {"glibc", "glibc-unhardened"});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Flavours, BootRoad, testing::ValuesIn(flavours()), [](const auto& info) {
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

std::vector<HardeningBudget> hardening_budgets() {
  std::vector<HardeningBudget> all{{"musl", 1}};
  if (WBD_DEVICE_GLIBC) all.push_back({"glibc", 2});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Flavours, Hardening, testing::ValuesIn(hardening_budgets()),
                         [](const auto& info) { return std::string(info.param.libc); });

// The year that the device's init saw, as the tests' own calls see it:
// past 2038, with a 32-bit time, the clock and a file's date would not be.
TEST(Clock, IsTheYearThatTheDevicesInitSaw) {
  const char* year = std::getenv("WBD_TEST_YEAR");
  ASSERT_NE(year, nullptr) << "the device's init gave no year";
  std::tm tm{};
  const std::time_t now = std::time(nullptr);
  ASSERT_NE(gmtime_r(&now, &tm), nullptr);
  EXPECT_EQ(tm.tm_year + 1900, std::stoi(year));
  struct stat made {};
  ASSERT_EQ(stat("/tmp/now", &made), 0) << std::strerror(errno);
  ASSERT_NE(gmtime_r(&made.st_mtime, &tm), nullptr);
  EXPECT_EQ(tm.tm_year + 1900, std::stoi(year)) << "of the file that the init made";
}

}  // namespace
}  // namespace wbd
