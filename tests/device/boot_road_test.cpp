// The boot road, on a device: the device's init script started each flavour
// of the launcher at boot with -startdv, from the companion's directory
// /opt/watchbrisolmere-FLAVOUR, and wrote its pid to launcher.pid there.
// Each launcher must have started its companion a minute later with
// -startd, and must now be resident and asleep.

#include <gtest/gtest.h>
#include <unistd.h>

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

class BootRoad : public testing::TestWithParam<const char*> {};

TEST_P(BootRoad, StartsTheCompanionAMinuteAfterBootThenStaysResident) {
  const std::string dir = std::string("/opt/watchbrisolmere-") + GetParam();
  const std::string pid_text = first_word(dir + "/launcher.pid");
  ASSERT_FALSE(pid_text.empty()) << "the init script started no launcher in " << dir;
  const pid_t pid = std::stoi(pid_text);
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
  std::printf("resident: %s: Rss %ld kB, Anonymous %ld kB\n", GetParam(), m->rss_kb, m->anonymous_kb);
}

INSTANTIATE_TEST_SUITE_P(Flavours, BootRoad, testing::Values("musl", "glibc"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace wbd
