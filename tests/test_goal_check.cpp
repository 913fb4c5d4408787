// The cost-goal gate: what it passes, what it fails, and that a goal it
// cannot judge fails the gate instead of passing it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bench/goal_check.h"

namespace {

using zavro::goals::CaseCounts;
using zavro::goals::Counts;

// Sets three of the counts and leaves the others, such as syscalls, as CaseCounts constructs them;
// a goal on one of those needs its own setup.
CaseCounts counted(double insns, double fpu = 0, double allocs = 0) {
  CaseCounts c;
  c.insns = insns;
  c.fpu = fpu;
  c.allocs = allocs;
  return c;
}

// The verdicts below rest on these numbers: round's ratio is 1100/1000 = 1.10, report's is 200/400
// = 0.5, and report's plug-in makes 2 allocations against its floor's 1. The lonely case has no
// floor to divide by, and its fpu of 3 is the only nonzero one, so "* fpu 0" misses there alone.
const Counts kCounts = {
    {"round/floor", counted(1000, 0, 0)}, {"round/plugin", counted(1100, 0, 0)},
    {"report/floor", counted(400, 0, 1)}, {"report/plugin", counted(200, 0, 2)},
    {"lonely", counted(5000, 3, 0)},
};

struct GateCase {
  const char* name;
  const char* goals;
  bool met;
  const char* line_with;  ///< a line of the verdict holds this text
};

// GoogleTest prints a parameter through this operator, found because it shares GateCase's
// namespace; without it a failure would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const GateCase& c) { return os << c.name; }

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, JudgesEveryGoal) {
  const GateCase& c = GetParam();
  std::istringstream goals(c.goals);
  const auto verdict = zavro::goals::judge(goals, kCounts, 46400.0);
  // The joined lines are both the text searched and the failure message; the newline after each
  // keeps a match from spanning two lines.
  std::string all;
  for (const auto& line : verdict.lines) all += line + "\n";
  EXPECT_EQ(verdict.met, c.met) << all;
  // Checked besides the flag, so that a goal failing for another reason than the intended one is
  // noticed.
  EXPECT_NE(all.find(c.line_with), std::string::npos) << all;
}

// Limits are inclusive: 1100/1000 rounds to the same double as 1.1 and passes, while 1.05 misses.
// The names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Goals, Gate,
    ::testing::Values(
        GateCase{"ratio_met", "round ratio 1.15\n", true, "ok    round"},
        GateCase{"ratio_met_at_the_limit", "round ratio 1.1\n", true, "1.10  (at most 1.1)"},
        GateCase{"ratio_missed", "round ratio 1.05\n", false, "MISS  round"},
        GateCase{"one_missed_among_met", "round ratio 2\nreport ratio 0.4\n", false,
                 "MISS  report"},
        GateCase{"every_case_fpu", "* fpu 0\n", false, "MISS  lonely"},
        GateCase{"allocs_beyond_floor", "report allocs_beyond_floor 1\n", true, "ok    report"},
        GateCase{"allocs_missed", "report allocs 1\n", false, "MISS  report"},
        GateCase{"comments_and_blanks", "# case measure limit\n\n   \nround ratio 2\n", true,
                 "ok    round"},
        GateCase{"size_met", "zavrocontroller.so stripped_bytes 49152\n", true, "46400.00"},
        GateCase{"size_missed", "zavrocontroller.so stripped_bytes 40000\n", false, "MISS"},
        // What the gate cannot judge fails it.
        GateCase{"ratio_without_a_floor", "lonely ratio 2\n", false, "lonely has no floor"},
        GateCase{"no_such_case", "nothing ratio 2\n", false, "no case nothing"},
        GateCase{"unknown_measure", "round speed 2\n", false, "unknown measure speed"},
        GateCase{"missing_limit", "round ratio\n", false, "line 1 is not CASE MEASURE LIMIT"},
        GateCase{"limit_not_a_number", "round ratio fast\n", false, "is not CASE MEASURE LIMIT"},
        GateCase{"limit_with_trailing_text", "round ratio 1.2x\n", false,
                 "is not CASE MEASURE LIMIT"},
        GateCase{"extra_field", "round ratio 1.2 1.3\n", false, "is not CASE MEASURE LIMIT"},
        GateCase{"negative_limit", "round fpu -1\n", false, "is not CASE MEASURE LIMIT"}),
    [](const auto& info) { return std::string(info.param.name); });

// The plug-in's size can only be judged when it was measured.
TEST(GateSize, WithoutASizeTheSizeGoalFails) {
  // The same goal is met in size_met with 46400 bytes, so only the absent size can fail it here.
  std::istringstream goals("zavrocontroller.so stripped_bytes 49152\n");
  const auto verdict = zavro::goals::judge(goals, kCounts, std::nullopt);
  EXPECT_FALSE(verdict.met);
}

// The counts the driver writes are read whole or refused.
TEST(GateCounts, ReadsTheDriversLinesAndRefusesOthers) {
  {
    // The blank line between the records must be skipped, not refused or counted as a case.
    std::istringstream in("round/floor 7833 0 1 0 0.5 0\n\nround/plugin 8600 0 1 0 0.5 0\n");
    Counts counts;
    std::string error;
    ASSERT_TRUE(zavro::goals::read_counts(in, counts, error)) << error;
    // Must stop the test on a mismatch, since counts[1] is read next.
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[1].first, "round/plugin");
    EXPECT_DOUBLE_EQ(counts[1].second.insns, 8600);
    EXPECT_DOUBLE_EQ(counts[1].second.syscalls, 0.5);
  }
  // In turn: one number short, one too many, and a word in place of a number.
  for (const char* bad : {"round/floor 7833 0 1 0 0.5\n", "round/floor 7833 0 1 0 0.5 0 9\n",
                          "round/floor many 0 1 0 0.5 0\n"}) {
    std::istringstream in(bad);
    Counts counts;
    std::string error;
    EXPECT_FALSE(zavro::goals::read_counts(in, counts, error)) << bad;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
}

}  // namespace
