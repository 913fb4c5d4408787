// Alarms: in device mode 2 every round reports the four controller alarms,
// raised or not; in every other mode none.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "zavrocontroller/alarm_table.h"

namespace {

constexpr std::size_t kRunStateRow = 2;
constexpr std::size_t kFaultCodeRow = 3;

struct Expected {
  const char* id;
  const char* name;
};
// Identifiers and names the host knows the alarms by, in reporting order.
const Expected kExpected[] = {{"12080027001", "离线"},
                              {"12080027002", "超温或超湿"},
                              {"12080027003", "温湿变送器无效"},
                              {"12080027004", "保护"}};

/// A round's replies with the given running state and fault code.
std::vector<std::uint16_t> round_values(std::uint16_t run_state, std::uint16_t fault_code) {
  std::vector<std::uint16_t> v(23, 7);
  v[kRunStateRow] = run_state;
  v[kFaultCodeRow] = fault_code;
  return v;
}

void set_mode(ZavroController& d, int mode) {
  Json::Value config;
  config["appSetting"]["b_mode"] = mode;
  d.InitSetting(config);
}

struct AlarmCase {
  const char* name;
  std::uint16_t run_state;
  std::uint16_t fault_code;
  std::array<bool, 4> raised;
};

std::ostream& operator<<(std::ostream& os, const AlarmCase& c) { return os << c.name; }

const AlarmCase kAlarmCases[] = {
    {"offline", 0, 0, {true, false, false, false}},
    {"offline_by_low_byte", 256, 0, {true, false, false, false}},
    {"switched_off", 1, 0, {false, false, false, false}},
    {"cooling_high_byte_set", 0x0104, 0, {false, false, false, false}},
    {"over_temperature", 4, 1, {false, true, false, false}},
    {"transmitter_invalid", 4, 2, {false, false, true, false}},
    {"water_shortage_has_no_alarm", 4, 32, {false, false, false, false}},
    {"protection", 4, 256, {false, false, false, true}},
    {"protection_and_over_temperature_bits", 4, 257, {false, false, false, false}},
    {"two_fault_bits", 0, 3, {true, false, false, false}},
};

class AlarmConditions : public DeviceTest, public ::testing::WithParamInterface<AlarmCase> {};

// Mode 2: four reports per round, in table order, each with its identifier
// and name twice, the kind 1 first and the level 1 last; fault codes compare
// as whole values, the running state by its low byte.
TEST_P(AlarmConditions, ReportedEveryRoundInModeTwo) {
  const AlarmCase& c = GetParam();
  set_mode(dev(), 2);
  run_round(round_values(c.run_state, c.fault_code));

  ASSERT_EQ(host().thresholds.size(), 4u) << c.name;
  for (std::size_t i = 0; i < 4; ++i) {
    const hostrt::ThresholdReport& r = host().thresholds[i];
    EXPECT_EQ(r.kind, 1) << c.name << " alarm " << i;
    EXPECT_EQ(r.id, kExpected[i].id) << c.name << " alarm " << i;
    EXPECT_EQ(r.id2, kExpected[i].id) << c.name << " alarm " << i;
    EXPECT_EQ(r.name, kExpected[i].name) << c.name << " alarm " << i;
    EXPECT_EQ(r.name2, kExpected[i].name) << c.name << " alarm " << i;
    EXPECT_EQ(r.condition, c.raised[i]) << c.name << " alarm " << i;
    EXPECT_EQ(r.level, 1) << c.name << " alarm " << i;
  }
  // The reports are gathered before the round's batch check.
  EXPECT_EQ(host().batch_rule_counts, std::vector<std::size_t>{4}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AlarmConditions, ::testing::ValuesIn(kAlarmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each round reports the conditions it read; nothing carries over.
TEST_F(DeviceTest, AlarmsFollowEachRound) {
  set_mode(dev(), 2);
  run_round(round_values(0, 256));
  run_round(round_values(4, 0));
  ASSERT_EQ(host().thresholds.size(), 8u);
  std::vector<bool> conditions;
  for (const auto& r : host().thresholds) conditions.push_back(r.condition);
  EXPECT_EQ(conditions, (std::vector<bool>{true, false, false, true, false, false, false, false}));
  EXPECT_EQ(host().batch_rule_counts, (std::vector<std::size_t>{4, 4}));
}

// Only mode 2 reports: not the default, not mode 3, not any other value.
TEST_F(DeviceTest, NoAlarmsOutsideModeTwo) {
  for (int mode : {1, 3, 0, 4, -2}) {
    host().clear();
    set_mode(dev(), mode);
    run_round(round_values(0, 1));
    EXPECT_TRUE(host().thresholds.empty()) << "mode " << mode;
    EXPECT_EQ(host().batch_rule_counts, std::vector<std::size_t>{0}) << "mode " << mode;
  }
}

// The table watches the running state and the fault code, and names each
// alarm by the label the status report shows for the same value.
TEST(AlarmTable, WatchesCodedRegistersUnderTheirReportLabels) {
  std::set<std::string> ids;
  for (const zavro::AlarmSpec& a : zavro::kAlarms) {
    const zavro::RegisterSpec& reg = *a.reg;
    EXPECT_TRUE(std::string(reg.field) == "run_state" || std::string(reg.field) == "fault_code")
        << a.id;
    ASSERT_NE(reg.codes, nullptr) << a.id;
    EXPECT_STRNE(zavro::alarm_name(a), zavro::kInvalidValueLabel) << a.id;
    EXPECT_TRUE(ids.insert(a.id).second) << "duplicate " << a.id;
  }
  EXPECT_STREQ(zavro::kRegisterMap[kRunStateRow].field, "run_state");
  EXPECT_STREQ(zavro::kRegisterMap[kFaultCodeRow].field, "fault_code");
}

}  // namespace
