// The cost-goal gate as the test command runs it: the program, its exit
// status and its command line, not only the library it is built on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A floor that allocates once beside a plug-in side that does not, and a
// plug-in 10 % above its floor's instructions.
constexpr const char* kCounts =
    "round/floor 1000 0 0 0 0 1\n"
    "round/plugin 1100 0 0 0 0 0\n";

struct ProgramCase {
  const char* name;
  const char* goals;
  const char* options;  ///< after GOALS and COUNTS
  int exit;
  const char* output_with;  ///< standard output holds this
};

std::ostream& operator<<(std::ostream& os, const ProgramCase& c) { return os << c.name; }

class GoalCheckProgram : public ::testing::TestWithParam<ProgramCase> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/goal_check_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_;
};

TEST_P(GoalCheckProgram, ExitsAsTheVerdictAndCommandLineSay) {
  const ProgramCase& c = GetParam();
  std::ofstream(dir_ + "/goals") << c.goals;
  std::ofstream(dir_ + "/counts") << kCounts;
  const std::string command = std::string(ZAVRO_GOAL_CHECK) + " " + dir_ + "/goals " + dir_ +
                              "/counts " + c.options + " >" + dir_ + "/out 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream out_file(dir_ + "/out");
  const std::string out((std::istreambuf_iterator<char>(out_file)), {});
  ASSERT_TRUE(WIFEXITED(rc)) << command;
  EXPECT_EQ(WEXITSTATUS(rc), c.exit) << out;
  EXPECT_NE(out.find(c.output_with), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GoalCheckProgram,
    ::testing::Values(ProgramCase{"ratio_met", "round ratio 1.15\n", "", 0, "ok    round"},
                      ProgramCase{"ratio_missed", "round ratio 1.05\n", "", 1, "MISS  round"},
                      // Only the plug-in's side is judged: the floor's allocation is its
                      // own, not the plug-in's.
                      ProgramCase{"floor_allocating_is_not_judged", "round allocs 0\n", "", 0,
                                  "ok    round"},
                      ProgramCase{"size_met", "zavrocontroller.so stripped_bytes 49152\n",
                                  "--stripped-bytes 46400", 0, "ok    zavrocontroller.so"},
                      ProgramCase{"size_with_a_unit_is_a_usage_error",
                                  "zavrocontroller.so stripped_bytes 49152\n",
                                  "--stripped-bytes 48k", 64, "takes a number"},
                      ProgramCase{"stray_option_is_a_usage_error", "round ratio 1.15\n",
                                  "--stripped 1", 64, "usage"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
