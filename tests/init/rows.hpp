// The init script's table: rows by area, one file an area in
// tests/init/rows/, each its own instantiation of the one test, so that
// `ctest -R Groups/` picks an area. A row runs in a world of its own
// (init/world.hpp) under each shell, on each kernel that it has an
// expectation for: with cgroup v2, and without it, as /wbd/without
// hides it from the guard.

#ifndef WBD_TESTS_INIT_ROWS_HPP
#define WBD_TESTS_INIT_ROWS_HPP

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace wbd::table {

struct Row {
  const char* name;
  std::string lines;            // the row's shell lines, after the table's lib
  std::string with_cgroup2;     // what they must print where the kernel has cgroup v2; "": not run there
  std::string without_cgroup2;  // and where it has none; "": not run there
  // Its name without cgroup v2 where that is not "without cgroup v2, NAME".
  const char* name_without = nullptr;
};

// One row on one kernel.
struct Case {
  const Row* row;
  bool cgroup2;
};
void PrintTo(const Case& one, std::ostream* out);

using Param = std::tuple<Case, const char*>;  // and the shell
class InitScript : public testing::TestWithParam<Param> {};

// Each row on each kernel that it expects something of.
std::vector<Case> cases(const std::vector<Row>& rows);
std::string test_name(const testing::TestParamInfo<Param>& info);

}  // namespace wbd::table

// The rows of one area, under dash, BusyBox and OpenWrt's userland.
#define WBD_TABLE_AREA(area, rows)                                                                                 \
  using wbd::table::InitScript;                                                                                    \
  INSTANTIATE_TEST_SUITE_P(                                                                                        \
      area, InitScript,                                                                                            \
      testing::Combine(testing::ValuesIn(wbd::table::cases(rows)), testing::Values("dash", "busybox", "openwrt")), \
      wbd::table::test_name)

#endif
