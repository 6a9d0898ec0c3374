// The boot road, on a device: the device's init script started each flavour
// of the launcher at boot with -startdv, from the companion's directory
// /opt/watchbrisolmere-FLAVOUR, and wrote its pid to launcher.pid there.
// Each launcher must have started its companion a minute later with
// -startd, and must now be resident and asleep.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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

// When the process started, in nanoseconds of boot time, to the kernel's
// resolution of clock ticks (rounded down).
long long started_boot_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {  // field 22 of proc(5): starttime
  }
  return std::stoll(field) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

class BootRoad : public testing::TestWithParam<const char*> {};

TEST_P(BootRoad, StartsTheCompanionAMinuteAfterBootThenStaysResident) {
  const std::string dir = std::string("/opt/watchbrisolmere-") + GetParam();
  const std::string pid_text = first_word(dir + "/launcher.pid");
  ASSERT_FALSE(pid_text.empty()) << "the init script started no launcher in " << dir;
  const pid_t pid = std::stoi(pid_text);
  const long long launched = started_boot_ns(pid);

  const auto report = read_report(dir, kDelay + kSlack + 10s);
  ASSERT_TRUE(report.has_value()) << "the companion was never started";
  const auto after = std::chrono::nanoseconds(std::stoll(report->get("started_boot_ns")) - launched);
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
