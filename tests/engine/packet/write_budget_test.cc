/*
 * Checks WriteBudget::take against timelines in a table: each case feeds a fresh budget a sequence
 * of nanosecond timestamps and compares the string of grants and refusals with the expected one.
 */
#include "engine/packet/write_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tunnel::WriteBudget;

struct Case {
  std::string name;
  std::vector<std::int64_t> times;  // nanoseconds of successive takes
  std::string expected;             // 'y' granted, 'n' refused, per take
};

TEST(WriteBudgetTest, BurstsPassAndSteadyStreamsAreThinned) {
  // Times are written in units of kCost, so each table entry stays correct if the cost changes.
  constexpr std::int64_t c = WriteBudget::kCost;
  const std::vector<Case> cases = {
      {"a burst of kBurst passes, the next is refused", {0, 0, 0, 0, 0}, "yyyyn"},
      {"one cost of quiet earns one more", {0, 0, 0, 0, 0, c}, "yyyyny"},
      {"quiet spaced writes all pass", {0, c, 2 * c, 3 * c, 4 * c, 5 * c, 6 * c}, "yyyyyyy"},
      {"a stream at a fifth of the cost passes one in five once the burst is spent",
       {0, c / 5, 2 * c / 5, 3 * c / 5, 4 * c / 5, c, 6 * c / 5, 7 * c / 5, 8 * c / 5, 9 * c / 5, 2 * c},
       "yyyynynnnny"},
      {"a long pause refills no more than a burst", {0, 100 * c, 100 * c, 100 * c, 100 * c, 100 * c}, "yyyyyn"},
      {"a clock that steps back earns nothing", {10 * c, 10 * c, 10 * c, 10 * c, 0, 0}, "yyyynn"},
  };
  for (const Case& test : cases) {
    // A new budget per case, so a burst spent in one case never leaks into the next.
    WriteBudget budget;
    std::string got;
    for (std::int64_t t : test.times) got += budget.take(t) ? 'y' : 'n';
    // The case name tells which timeline failed.
    EXPECT_EQ(got, test.expected) << test.name;
  }
}

}  // namespace
