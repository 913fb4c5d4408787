// Single-value queries: the device never gives a value, and the exception
// tells the host why.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>
#include <string>

#include "plugin_fixture.h"
#include "test_report_clock.h"

namespace {

using boost::posix_time::second_clock;
using boost::posix_time::seconds;

/// The message of the exception Get_Value throws, or "" when it throws none.
std::string lookup_message(const VDeviceInterface& device, unsigned id, const std::string& name) {
  try {
    device.Get_Value(id, name);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

struct Query {
  unsigned id;
  const char* name;
};
const Query kQueries[] = {{0, ""}, {1, "温度"}, {4711, "temperature"}, {0xFFFFFFFFu, "x"}};

// Before any round or cached record there is nothing to give, whatever the
// query and however recent last_update_ claims to be.
TEST_F(DeviceTest, LookupBeforeAnyDataIsNotReady) {
  dev().last_update_ = second_clock::local_time();
  for (const Query& q : kQueries) {
    EXPECT_EQ(lookup_message(dev(), q.id, q.name), "数据未就绪") << q.id << " " << q.name;
  }
}

struct AgeCase {
  const char* name;
  long age_seconds;  ///< now - last_update_; negative: a clock set back
  const char* message;
};

std::ostream& operator<<(std::ostream& os, const AgeCase& c) { return os << c.name; }

class LookupAge : public DeviceTest, public ::testing::WithParamInterface<AgeCase> {};

// Data are stale only when strictly more than 60 seconds old.
TEST_P(LookupAge, StaleAfterSixtySeconds) {
  const AgeCase& c = GetParam();
  test_clock::Frozen clock(test_clock::local(2024, 6, 1, 12, 0, 0));
  dev().snapshot_.keep(dev().data_, second_clock::local_time() - seconds(c.age_seconds));
  dev().data_ready_ = 1;
  for (const Query& q : kQueries) {
    EXPECT_EQ(lookup_message(dev(), q.id, q.name), c.message) << c.name << " id " << q.id;
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, LookupAge,
                         ::testing::Values(AgeCase{"now", 0, "不支持变量"},
                                           AgeCase{"sixty", 60, "不支持变量"},
                                           AgeCase{"sixty_one", 61, "数据已超时"},
                                           AgeCase{"a_day", 86400, "数据已超时"},
                                           AgeCase{"future", -5, "不支持变量"},
                                           AgeCase{"far_future", -86400, "不支持变量"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A completed round makes the data ready and fresh; they go stale with the
// clock, not with anything the lookup does.
TEST_F(DeviceTest, LookupAfterRoundFollowsTheClock) {
  test_clock::Frozen clock(test_clock::local(2024, 6, 1, 12, 0, 0));
  run_round(std::vector<std::uint16_t>(23, 1));
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "不支持变量");
  clock.advance(60);
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "不支持变量");
  clock.advance(1);
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "数据已超时");
  EXPECT_EQ(dev().data_ready_, 1);
}

// The ready flag is the host's to clear or set: a host that takes a device
// offline gets "not ready" after rounds, and a host that marks a device ready
// with its own update time gets an answer by that time. A round's own time
// wins over the host's once there is one.
TEST_F(DeviceTest, LookupReadsTheReadyFlagAsTheHostLeavesIt) {
  test_clock::Frozen clock(test_clock::local(2024, 6, 1, 12, 0, 0));
  const auto now = second_clock::local_time();

  dev().data_ready_ = 1;
  dev().last_update_ = now - seconds(10);
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "不支持变量") << "host's own fresh time";
  dev().last_update_ = now - seconds(61);
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "数据已超时") << "host's own stale time";
  dev().last_update_ = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "数据已超时") << "ready without any time";

  run_round(std::vector<std::uint16_t>(23, 1));
  dev().last_update_ = now - seconds(3600);
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "不支持变量") << "the round's time, not the host's";
  dev().data_ready_ = 0;
  EXPECT_EQ(lookup_message(dev(), 1, "温度"), "数据未就绪") << "host cleared the flag";
}

}  // namespace
