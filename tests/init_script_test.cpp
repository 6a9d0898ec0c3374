// The init script over a table of rows, each an attack or a race that the
// script and its guard program must hold against; the rows are in
// init/rows/, by area. Each row runs in a world of its own
// (tests/init/world.hpp), with a launcher whose delay is one second. The
// row's shell script (tests/init/table/lib and the row's lines) drives the
// script and prints what it sees; the row passes when that is the text the
// row expects on its kernel. Every row runs three times: with Debian's dash
// and tools; with BusyBox's sh and applets in place of Debian's; and in
// OpenWrt's userland, a stock router's BusyBox (the path in
// WBD_TEST_OPENWRT_BUSYBOX, as tests/openwrt/userland builds it) with
// nothing else where the script looks. Needs root.

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "init/rows.hpp"
#include "init/world.hpp"

namespace wbd::table {

// Without cgroup v2, the script runs under /wbd/without, which hides it.
constexpr const char* kWithout = "\nrun=\"/wbd/without cgroup2\"";

void PrintTo(const Case& one, std::ostream* out) {
  *out << one.row->name << (one.cgroup2 ? "" : " (without cgroup v2)");
}

std::vector<Case> cases(const std::vector<Row>& rows) {
  std::vector<Case> all;
  for (const Row& row : rows) {
    if (!row.with_cgroup2.empty()) all.push_back({&row, true});
    if (!row.without_cgroup2.empty()) all.push_back({&row, false});
  }
  return all;
}

std::string test_name(const testing::TestParamInfo<Param>& info) {
  const auto& [one, shell] = info.param;
  std::string name = one.cgroup2                        ? one.row->name
                     : one.row->name_without != nullptr ? one.row->name_without
                                                        : std::string("without cgroup v2, ") + one.row->name;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name + "_" + shell;
}

TEST_P(InitScript, Row) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for its namespaces, mounts and chroot";
  const auto& [one, shell] = GetParam();
  const Row& row = *one.row;
  const bool with_busybox = std::string(shell) == "busybox";
  if (with_busybox && wbd::busybox_path().empty()) {
    GTEST_SKIP() << "BusyBox is not installed (apt-get install busybox)";
  }
  std::string userland;
  if (std::string(shell) == "openwrt") {
    const char* built = std::getenv("WBD_TEST_OPENWRT_BUSYBOX");
    if (built == nullptr || *built == '\0') {
      GTEST_SKIP() << "OpenWrt's userland runs from tests/openwrt/userland, which builds its BusyBox";
    }
    userland = built;
  }
  // A changed copy of the script or the guard, to show the table catches it.
  const char* script = std::getenv("WBD_TEST_INIT");
  const char* instances = std::getenv("WBD_TEST_INSTANCES");
  const char* check = std::getenv("WBD_TEST_CHECK");  // an earlier release's check, with its guard
  const wbd::Outcome outcome = wbd::run_in_world({.init_script = script != nullptr ? script : WBD_INIT,
                                                  .openwrt_script = WBD_OPENWRT,
                                                  .instances = instances != nullptr ? instances : WBD_INSTANCES,
                                                  .check = check != nullptr ? check : "",
                                                  .floor = "",
                                                  .without = WBD_WITHOUT,
                                                  .subreaper = WBD_SUBREAPER,
                                                  .leave = WBD_LEAVE,
                                                  .launcher = WBD_SHORT_LAUNCHER,
                                                  .table = WBD_TABLE,
                                                  .lines = one.cgroup2 ? row.lines : kWithout + row.lines,
                                                  .busybox = with_busybox,
                                                  .userland = userland});
  RecordProperty("seconds", std::to_string(outcome.seconds));
  EXPECT_EQ(outcome.out, one.cgroup2 ? row.with_cgroup2 : row.without_cgroup2)
      << "with " << shell << ", exit status " << outcome.status << " (97: past the deadline); what the script said:\n"
      << outcome.err;
}

}  // namespace wbd::table
