// The end of a round: stamp, publish, alarms, history; and cached records.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <string>

#include "plugin_fixture.h"

namespace {

using boost::posix_time::second_clock;
using Event = hostrt::Event;

// Copies the raw bytes of data_, so a comparison covers the whole record, time fields included.
// The result is a separate vector, so a copy taken before a round end still holds the old contents
// afterwards.
std::vector<std::uint8_t> record_bytes(const ZavroController& d) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&d.data_);
  return {p, p + sizeof d.data_};
}

// Publication carries the whole stamped record under 5156, before the alarm
// step; history is saved after it; the rule list ends empty.
TEST_F(DeviceTest, RoundEndPublishesThenChecksThenSaves) {
  // second_clock counts whole seconds, so the stamp may equal either bound; the checks below
  // therefore allow equality on both sides.
  const auto before = second_clock::local_time();
  run_round(std::vector<std::uint16_t>(23, 42));
  const auto after = second_clock::local_time();

  ASSERT_EQ(host().publications.size(), 1u);
  const auto& pub = host().publications[0];
  EXPECT_EQ(pub.type_id, 5156);
  EXPECT_EQ(pub.length, 57);
  EXPECT_FALSE(pub.flag);
  EXPECT_EQ(pub.bytes, record_bytes(dev()));

  // The stamp is the local time of the round end.
  EXPECT_GE(dev().last_update_, before);
  EXPECT_LE(dev().last_update_, after);
  const time_fields t = get_ttime(dev().last_update_);
  // The time fills the last seven bytes, 50 to 56, of the 57-byte record, so this ties the
  // published bytes to last_update_.
  EXPECT_EQ(std::memcmp(pub.bytes.data() + 50, &t, 7), 0);
  // EXPECT_EQ takes its arguments by reference; the braces make a temporary, so no reference binds
  // to the record's field itself.
  EXPECT_EQ(std::uint16_t{dev().data_.update_year}, std::uint16_t{t.year});
  EXPECT_EQ(std::uint8_t{dev().data_.update_second}, std::uint8_t{t.second});

  std::vector<Event> tail;
  // The requests and refreshes made while polling are dropped, so the remaining events can be
  // compared as one exact sequence.
  for (Event e : host().events)
    if (e != Event::kRequest && e != Event::kRefresh) tail.push_back(e);
  EXPECT_EQ(tail,
            (std::vector<Event>{Event::kPublish, Event::kReset, Event::kBatch, Event::kHistory}));
  ASSERT_EQ(host().history.size(), 1u);
  EXPECT_EQ(host().history[0], record_bytes(dev()));
  EXPECT_EQ(host().batch_rule_counts, std::vector<std::size_t>{0});
  EXPECT_TRUE(dev().rule_values_.empty());
  EXPECT_EQ(dev().data_ready_, 1);
  EXPECT_EQ(dev().round_state_, 1);
  EXPECT_FALSE(dev().alarm_flag_);
  EXPECT_EQ(out_.lines(), std::vector<std::string>{"rvSize is 0"});
}

// The batch check's verdict sets the alarm flag; the rule list is cleared
// whatever it held.
TEST_F(DeviceTest, BatchVerdictSetsAlarmFlagAndRulesAreCleared) {
  host().batch_result = true;
  dev().rule_values_.push_back(rule_value{});
  dev().rule_values_.push_back(rule_value{});
  // RoundDone is called directly, without polling a round. The host notes the list's size during
  // the batch check, so a count of 2 there and an empty list afterwards show that clearing follows
  // the check.
  dev().RoundDone();
  EXPECT_TRUE(dev().alarm_flag_);
  EXPECT_EQ(host().batch_rule_counts, std::vector<std::size_t>{2});
  EXPECT_TRUE(dev().rule_values_.empty());
  EXPECT_EQ(out_.lines(), std::vector<std::string>{"rvSize is 2"});
}

struct CacheCase {
  const char* name;
  int length;
  bool accepted;
};

class Cache : public DeviceTest, public ::testing::WithParamInterface<CacheCase> {};

// Only a record of exactly 57 bytes is taken; it is re-stamped with the
// current time and goes through the whole round end.
TEST_P(Cache, AcceptsExactlyOneRecordLength) {
  const CacheCase& c = GetParam();
  // The extra byte keeps data() pointing at a real element even for length 0. Bytes count up from
  // 1, so for length 57 the first fifty are 1 to 50, and a shifted or missing byte would show in
  // the comparison.
  std::vector<unsigned char> stored(static_cast<std::size_t>(c.length) + 1);
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<unsigned char>(i + 1);
  const auto before = record_bytes(dev());

  // Both overloads must behave alike. Clearing the host first lets each pass expect exactly one
  // publication and one history record.
  for (bool as_text : {false, true}) {
    host().clear();
    const bool result =
        as_text ? dev().LoadFromCache(std::string(stored.begin(), stored.begin() + c.length))
                : dev().LoadFromCache(stored.data(), c.length);
    EXPECT_EQ(result, c.accepted) << (as_text ? "text form" : "byte form");
    // A refused record leaves no trace: nothing is published, the device's record keeps its bytes
    // and data_ready_ stays 0.
    if (!c.accepted) {
      EXPECT_TRUE(host().publications.empty());
      EXPECT_EQ(record_bytes(dev()), before);
      EXPECT_EQ(dev().data_ready_, 0);
      continue;
    }
    ASSERT_EQ(host().publications.size(), 1u);
    const auto& bytes = host().publications[0].bytes;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 50, stored.begin()))
        << "everything but the time comes from the cache";
    const time_fields now = get_ttime(dev().last_update_);
    EXPECT_EQ(std::memcmp(bytes.data() + 50, &now, 7), 0) << "stamped with the current time";
    EXPECT_EQ(dev().data_ready_, 1);
    EXPECT_EQ(host().history.size(), 1u);
  }
}

// Lengths 56 and 58 sit on either side of the accepted 57. The lambda makes each name part of the
// test's name, so names must be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lengths, Cache,
                         ::testing::Values(CacheCase{"short", 56, false},
                                           CacheCase{"exact", 57, true},
                                           CacheCase{"long", 58, false},
                                           CacheCase{"empty", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The interface default: no value before data.
TEST(InterfaceDefaults, BehaveAsTheHostInterfaceSays) {
  // Overrides process_payload alone, so the calls below reach the defaults inherited through
  // SPModbus.
  struct Minimal : SPModbus {
    int process_payload(tab_type, unsigned int) override { return 1; }
  } m;
  m.data_id_ = 12;
  try {
    m.Get_Value(1, "x");
    // Reached when nothing is thrown. FAIL also returns from the test, and an exception of another
    // type passes the catch and fails the test too.
    FAIL() << "Get_Value must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
  EXPECT_EQ(m.DataId(), 12u);
  EXPECT_FALSE(m.UseControllerDb());
  EXPECT_EQ(m.GetChildVDevice(3), nullptr);
  EXPECT_TRUE(m.GetAllChildVDevices().empty());
  hostrt::StdoutCapture out;
  EXPECT_EQ(m.on_error(), 0);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"SPModbus get error"});
}

}  // namespace
