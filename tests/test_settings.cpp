// Configuration: the controller's page, the device mode and the threshold
// table, each read from the device's JSON document before the host's own
// settings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// Returns the parsed document. On bad text it records a failure with the parser's message and
// still returns a value, because a fatal gtest assertion cannot be used in a function that returns
// one. newCharReader hands over ownership, hence the unique_ptr.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) {
    ADD_FAILURE() << "bad test configuration " << text << ": " << errors;
  }
  return v;
}

// One document and the state expected after it. The mode, page and both maps reflect the earlier
// document as well, since members carry over between calls, while lines covers the second call
// alone.
struct ConfigCase {
  const char* name;
  const char* earlier;  ///< configuration applied before, or nullptr
  const char* config;
  int b_mode;
  int index;
  Lines lines;  ///< what the second call logs
  // Threshold key to its NMAlarmID, ID and SignalNumber, each followed by a semicolon; a missing
  // or null part leaves its place empty, so an empty entry gives ";;;".
  TextMap alarm_ids;
  // Holds a key just when some entry for it carried a non-null SignalName. A later entry without
  // one keeps the old name, as key b keeps "B" while its alarm text changes to "7;8;9;".
  TextMap signal_names;
};

// gtest prints a failing parameter through this operator, which it finds by the argument's
// namespace, so it must stay in the same one as the struct.
std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.name; }

// Absent settings leave mode 1 and page 0, and null keeps the earlier value. Text is read the atoi
// way: " -2x" gives -2 and "x" gives 0. An appSetting that is not an object is ignored. Thresholds
// are read just in mode 3, which logs "here 1" even without a table; "here 2" needs a non-null
// one. Keys come in sorted order, not document order, because JsonCpp objects are sorted: b, a, c
// is logged as a, b, c. An entry that is not an object logs its key and is skipped.
const ConfigCase kConfigCases[] = {
    {"nothing", nullptr, "{}", 1, 0, {}, {}, {}},
    {"mode_as_text",
     nullptr,
     R"({"appSetting":{"b_mode":"3"}})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1"},
     {},
     {}},
    {"mode_as_number",
     nullptr,
     R"({"appSetting":{"b_mode":3}})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1"},
     {},
     {}},
    {"mode_read_as_atoi",
     nullptr,
     R"({"appSetting":{"b_mode":" -2x"}})",
     -2,
     0,
     {"InitSetting 4711 b_mode_:-2"},
     {},
     {}},
    {"mode_without_digits",
     nullptr,
     R"({"appSetting":{"b_mode":"x"}})",
     0,
     0,
     {"InitSetting 4711 b_mode_:0"},
     {},
     {}},
    {"mode_null",
     R"({"appSetting":{"b_mode":2}})",
     R"({"appSetting":{"b_mode":null}})",
     2,
     0,
     {},
     {},
     {}},
    {"app_setting_text",
     nullptr,
     R"({"appSetting":"{\"b_mode\":3,\"index\":2}"})",
     1,
     0,
     {},
     {},
     {}},
    {"app_setting_array", nullptr, R"({"appSetting":[{"b_mode":3,"index":2}]})", 1, 0, {}, {}, {}},
    {"index_number", nullptr, R"({"appSetting":{"index":2}})", 1, 2, {}, {}, {}},
    {"index_text", nullptr, R"({"appSetting":{"index":"2"}})", 1, 2, {}, {}, {}},
    {"index_without_digits",
     R"({"appSetting":{"index":5}})",
     R"({"appSetting":{"index":"x"}})",
     1,
     0,
     {},
     {},
     {}},
    {"index_null_keeps_page",
     R"({"appSetting":{"index":5}})",
     R"({"appSetting":{"index":null}})",
     1,
     5,
     {},
     {},
     {}},
    {"app_setting_number_keeps_page",
     R"({"appSetting":{"index":5}})",
     R"({"appSetting":7})",
     1,
     5,
     {},
     {},
     {}},
    {"mode_2_ignores_thresholds",
     nullptr,
     R"({"appSetting":{"b_mode":2},"thresholdSetting":{"k":{"ID":"1"}}})",
     2,
     0,
     {"InitSetting 4711 b_mode_:2"},
     {},
     {}},
    {"mode_3_without_thresholds",
     nullptr,
     R"({"appSetting":{"b_mode":3,"index":1}})",
     3,
     1,
     {"InitSetting 4711 b_mode_:3", "here 1"},
     {},
     {}},
    {"mode_3_null_thresholds",
     nullptr,
     R"({"appSetting":{"b_mode":3},"thresholdSetting":null})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1"},
     {},
     {}},
    {"full_entry",
     nullptr,
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"t1":{"SignalName":"温度",
        "NMAlarmID":"NM9","ID":"0801","SignalNumber":"002"}}})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1", "here 2", "here t1",
      "mobile:t1:NM9;0801;002; level:0 value:0"},
     {{"t1", "NM9;0801;002;"}},
     {{"t1", "温度"}}},
    {"empty_entry",
     nullptr,
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"e":{}}})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1", "here 2", "here e", "4711 NMAlarmID is missing",
      "4711 ID is missing", "4711 SignalNumber is missing", "mobile:e:;;; level:0 value:0"},
     {{"e", ";;;"}},
     {}},
    {"null_alarm_id_and_numeric_id",
     nullptr,
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"n":{"NMAlarmID":null,"ID":7,
        "SignalNumber":true,"SignalName":null}}})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1", "here 2", "here n", "4711 NMAlarmID is missing",
      "mobile:n:;7;true; level:0 value:0"},
     {{"n", ";7;true;"}},
     {}},
    {"non_object_entry_skipped",
     nullptr,
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"b":{"NMAlarmID":"x","ID":"y",
        "SignalNumber":"z"},"a":5,"c":[1]}})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1", "here 2", "here a", "here b",
      "mobile:b:x;y;z; level:0 value:0", "here c"},
     {{"b", "x;y;z;"}},
     {}},
    {"thresholds_as_text",
     nullptr,
     R"({"appSetting":{"b_mode":3},"thresholdSetting":"k"})",
     3,
     0,
     {"InitSetting 4711 b_mode_:3", "here 1", "here 2"},
     {},
     {}},
    {"mode_3_kept_from_earlier_call",
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"NMAlarmID":"1","ID":"2",
        "SignalNumber":"3","SignalName":"A"},"b":{"NMAlarmID":"4","ID":"5","SignalNumber":"6",
        "SignalName":"B"}}})",
     R"({"thresholdSetting":{"b":{"NMAlarmID":"7","ID":"8","SignalNumber":"9"},
        "c":{"NMAlarmID":"c","ID":"c","SignalNumber":"c","SignalName":"C"}}})",
     3,
     0,
     {"here 1", "here 2", "here b", "mobile:b:7;8;9; level:0 value:0", "here c",
      "mobile:c:c;c;c; level:0 value:0"},
     {{"a", "1;2;3;"}, {"b", "7;8;9;"}, {"c", "c;c;c;"}},
     {{"a", "A"}, {"b", "B"}, {"c", "C"}}},
    {"table_stays_after_mode_change",
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"NMAlarmID":"1","ID":"2",
        "SignalNumber":"3"}}})",
     R"({"appSetting":{"b_mode":1},"thresholdSetting":{"z":{}}})",
     1,
     0,
     {"InitSetting 4711 b_mode_:1"},
     {{"a", "1;2;3;"}},
     {}},
};

class Configuration : public DeviceTest, public ::testing::WithParamInterface<ConfigCase> {};

// Each document sets the members and logs exactly the listed lines; the host's
// settings always come last with the same document, and their result is the
// call's result.
TEST_P(Configuration, SetsMembersAndLogs) {
  const ConfigCase& c = GetParam();
  // The earlier document goes in first to leave state behind; the output and host records are then
  // cleared, so the checks on them see the second call alone.
  if (c.earlier != nullptr) dev().InitSetting(parse(c.earlier));
  out_.clear();
  host().clear();
  // A distinctive value, so the equality below shows that the host's result is passed through.
  host().init_setting_result = 42;

  const Json::Value config = parse(c.config);
  EXPECT_EQ(dev().InitSetting(config), 42) << c.name;

  EXPECT_EQ(dev().b_mode_, c.b_mode) << c.name;
  EXPECT_EQ(dev().index_, c.index) << c.name;
  // No document may change the record's data id. The braces copy the field, so that EXPECT_EQ does
  // not bind a reference to it.
  EXPECT_EQ(std::uint32_t{dev().data_.data_id}, kDataId) << c.name;
  EXPECT_EQ(out_.lines(), c.lines) << c.name;
  // Both sides are std::map, so the comparison is by key and requires the exact set of keys: an
  // entry that should have been skipped fails it just as a lost one does.
  EXPECT_EQ(TextMap(dev().alarm_ids_.begin(), dev().alarm_ids_.end()), c.alarm_ids) << c.name;
  EXPECT_EQ(TextMap(dev().signal_names_.begin(), dev().signal_names_.end()), c.signal_names)
      << c.name;
  ASSERT_EQ(host().init_settings.size(), 1u) << c.name;
  EXPECT_EQ(host().init_settings[0], config) << c.name;
  // Being the last event shows that the host's settings ran after everything the device itself did
  // in the call.
  EXPECT_EQ(host().events.back(), hostrt::Event::kInitSetting) << c.name;

  // The page places the first read of the next round.
  out_.clear();
  // Checks that the stored page is really used: page 5 must put this read at 5 * 256 + 17 = 1297,
  // and page 0 at 17.
  dev().RefreshStatus();
  ASSERT_FALSE(host().requests.empty()) << c.name;
  EXPECT_EQ(host().requests.back().address, c.index * 256 + 17) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Configuration, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The page 2 of the configuration moves every paged register; the shared ones
// stay where they are.
TEST_F(DeviceTest, PageFromConfigurationPlacesTheRound) {
  dev().InitSetting(parse(R"({"appSetting":{"index":"2"}})"));
  // The 23 replies answer one full round; their values do not matter here, just the addresses
  // requested.
  run_round(std::vector<std::uint16_t>(23, 0));
  std::vector<int> addresses;
  for (const auto& r : host().requests) addresses.push_back(r.address);
  EXPECT_EQ(addresses, testing_support::poll_addresses(2));
  // 2 * 256 + 17 = 529, written out so that the expected page offset does not rest on the
  // poll_addresses helper alone.
  EXPECT_EQ(addresses.front(), 529);
}

// The mobile line shows the host's level and value for the key in the
// stream's default format, and the lookups add keys the host lacks.
TEST_F(DeviceTest, ThresholdLineShowsHostLevelAndValue) {
  // Key a has both a level and a value, b has just a value, and c has just a level and is not in
  // the document, which tells looked-up keys from untouched ones.
  dev().threshold_levels_["a"] = -3;
  dev().threshold_values_["a"] = 0.1f;
  dev().threshold_values_["b"] = 1234567.0f;
  dev().threshold_levels_["c"] = 9;
  dev().InitSetting(parse(R"({"appSetting":{"b_mode":3},"thresholdSetting":{
      "a":{"NMAlarmID":"1","ID":"2","SignalNumber":"3"},
      "b":{"NMAlarmID":"1","ID":"2","SignalNumber":"3"}}})"));
  const Lines lines = out_.lines();
  // One mode line, "here 1" and "here 2", then two lines for each key, its "here" line and its
  // mobile line. That puts the mobile lines at 4 and 6.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "mobile:a:1;2;3; level:-3 value:0.1");
  // Default stream precision is six significant digits, so 1234567 is printed as 1.23457e+06. The
  // level reads 0 because the host had none for b.
  EXPECT_EQ(lines[6], "mobile:b:1;2;3; level:0 value:1.23457e+06");
  // Looking up b's missing level inserted it with 0. Key c was never looked up, so it keeps its
  // level 9 and gains no value entry below.
  EXPECT_EQ(dev().threshold_levels_, (std::map<std::string, int>{{"a", -3}, {"b", 0}, {"c", 9}}));
  EXPECT_EQ(dev().threshold_values_,
            (std::map<std::string, float>{{"a", 0.1f}, {"b", 1234567.0f}}));
}

// A document that makes InitSetting throw, with the members as they must stand at that moment.
struct FailingCase {
  const char* name;
  const char* config;
  int b_mode;
  int index;
  TextMap alarm_ids;
};

std::ostream& operator<<(std::ostream& os, const FailingCase& c) { return os << c.name; }

// The expected members show the reading order. A bad index leaves the mode at 1 although the
// document says 3, so the page is read first; a bad mode leaves page 2 already stored. In the
// threshold case a is complete and stays, b fails at its ID before its text is stored, and c is
// not reached.
const FailingCase kFailingCases[] = {
    {"index_array", R"({"appSetting":{"index":[2],"b_mode":3}})", 1, 0, {}},
    {"mode_object", R"({"appSetting":{"index":2,"b_mode":{"v":3}}})", 1, 2, {}},
    {"entry_member_array",
     R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"NMAlarmID":"1","ID":"2",
        "SignalNumber":"3"},"b":{"NMAlarmID":"4","ID":[5]},"c":{}}})",
     3,
     0,
     {{"a", "1;2;3;"}}},
};

class ConfigurationError : public DeviceTest, public ::testing::WithParamInterface<FailingCase> {};

// A value the JSON library cannot read as text stops the settings with the
// library's own error: what was read before stays, the host's settings are
// not applied.
TEST_P(ConfigurationError, PropagatesAndStops) {
  const FailingCase& c = GetParam();
  // JsonCpp throws LogicError when an array or object is asked for as a string; the error must
  // leave InitSetting uncaught.
  EXPECT_THROW(dev().InitSetting(parse(c.config)), Json::LogicError) << c.name;
  EXPECT_EQ(dev().b_mode_, c.b_mode) << c.name;
  EXPECT_EQ(dev().index_, c.index) << c.name;
  EXPECT_EQ(TextMap(dev().alarm_ids_.begin(), dev().alarm_ids_.end()), c.alarm_ids) << c.name;
  // The host's settings come last in a normal call, so an error on the way must leave this list
  // empty.
  EXPECT_TRUE(host().init_settings.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationError, ::testing::ValuesIn(kFailingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
