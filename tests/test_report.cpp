// The status report: one document per device with Chinese labels, built from
// the last completed round, as text (801) or by address (803).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin_fixture.h"
#include "test_report_clock.h"
#include "zavrocontroller/io_codes.h"

namespace {

using Record = ZavroController_Data_t;

/// 801 as the host asks for it.
struct Text {
  int result;
  int size;
  std::string text;
};

class Report : public DeviceTest {
 protected:
  Text text(int capacity = 4096) {
    std::vector<char> buf(static_cast<std::size_t>(capacity > 0 ? capacity : 0));
    Text t{};
    t.result = dev().DeviceIoControl(zavro::io::kReportText, nullptr, 0,
                                     buf.empty() ? nullptr : buf.data(), capacity, t.size);
    if (t.result == 0) t.text.assign(buf.data(), static_cast<std::size_t>(t.size));
    return t;
  }

  /// 803: the document's address.
  const Json::Value* document() {
    const Json::Value* address = nullptr;
    int size = 0;
    EXPECT_EQ(dev().DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &address,
                                    sizeof address, size),
              0);
    EXPECT_EQ(size, static_cast<int>(sizeof address));
    return address;
  }

  /// Hands the device a stored record; it completes a round with it.
  void load(const Record& r) {
    ASSERT_TRUE(dev().LoadFromCache(reinterpret_cast<const unsigned char*>(&r), sizeof r));
  }
};

Record known_record() {
  Record r{};
  r.power_state = 1;
  r.run_mode = 1;
  r.run_state = 4;
  r.fault_code = 0;
  r.temperature = 253;
  r.humidity = 65;
  r.fan_speed = 3;
  r.water_level = 2;
  r.outdoor_temperature = 31;
  r.outdoor_humidity = 80;
  r.linkage_control = 2;
  r.manual_cleaning = 1;
  r.linkage_temperature = 28;
  r.linkage_humidity = 70;
  r.temperature_hysteresis = 4;
  r.humidity_hysteresis = 5;
  r.stop_temperature = 18;
  r.restart_temperature = 26;
  r.max_fan_speed = 6;
  r.outdoor_condition_temperature = 33;
  r.outdoor_condition_humidity = 85;
  r.low_temperature_protection = 7;
  r.season_mode = 1;
  return r;
}

// What Json::FastWriter makes of the known record's document: members in the
// byte order of their keys, non-ASCII text escaped, numbers as reals.
const std::string kKnownText = std::string("{") +
                               R"("\u4f4e\u6e29\u4fdd\u62a4":7.0,)"             // 低温保护
                               R"("\u505c\u673a\u6e29\u5ea6":18.0,)"            // 停机温度
                               R"("\u5b63\u8282\u6a21\u5f0f":"\u590f\u5b63",)"  // 季节模式
                               R"("\u5ba4\u5916\u6761\u4ef6\u6e29\u5ea6":33.0,)"  // 室外条件温度
                               R"("\u5ba4\u5916\u6761\u4ef6\u6e7f\u5ea6":85.0,)"  // 室外条件湿度
                               R"("\u5ba4\u5916\u6e29\u5ea6":31.0,)"              // 室外温度
                               R"("\u5ba4\u5916\u6e7f\u5ea6":80.0,)"              // 室外湿度
                               R"("\u5f00\u5173\u72b6\u6001":"\u5f00\u673a",)"  // 开关状态
                               R"("\u624b\u52a8\u6e05\u6d17":1.0,)"             // 手动清洗
                               R"("\u6545\u969c\u4ee3\u7801":"\u65e0\u6548\u503c",)"  // 故障代码
                               R"("\u66f4\u65b0\u65f6\u95f4":"2021-3-9 8:5:0",)"  // 更新时间
                               R"("\u6700\u9ad8\u98ce\u901f":6.0,)"               // 最高风速
                               R"("\u6c34\u4f4d":2.0,)"                           // 水位
                               R"("\u6e29\u5ea6":25.299999237060547,)"            // 温度
                               R"("\u6e29\u5ea6\u56de\u5dee":4.0,)"               // 温度回差
                               R"("\u6e7f\u5ea6":65.0,)"                          // 湿度
                               R"("\u6e7f\u5ea6\u56de\u5dee":5.0,)"               // 湿度回差
                               R"("\u8054\u52a8\u63a7\u5236":"\u81ea\u52a8",)"    // 联动控制
                               R"("\u8054\u52a8\u6e29\u5ea6":28.0,)"              // 联动温度
                               R"("\u8054\u52a8\u6e7f\u5ea6":70.0,)"              // 联动湿度
                               R"("\u8fd0\u884c\u6a21\u5f0f":"\u5236\u51b7",)"    // 运行模式
                               R"("\u8fd0\u884c\u72b6\u6001":"\u5236\u51b7",)"    // 运行状态
                               R"("\u91cd\u542f\u6e29\u5ea6":26.0,)"              // 重启温度
                               R"("\u98ce\u901f":3.0)"                            // 风速
                               "}\n";

// The whole text of a known record: every field under its own label, the
// temperature in tenths through single precision, the time unpadded.
TEST_F(Report, TextOfKnownRecord) {
  test_clock::Frozen clock(test_clock::local(2021, 3, 9, 8, 5, 0));
  load(known_record());
  const Text t = text();
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.text, kKnownText);
  EXPECT_EQ(t.size, static_cast<int>(kKnownText.size()));
  EXPECT_EQ(document()->size(), 24u);
}

struct Translation {
  const char* name;
  std::size_t offset;  ///< field in the record
  std::uint16_t value;
  const char* label;
  Json::Value shown;
};

std::ostream& operator<<(std::ostream& os, const Translation& c) { return os << c.name; }

#define AT(field) offsetof(Record, field)

const Translation kTranslations[] = {
    {"power_off", AT(power_state), 0, "开关状态", "关机"},
    {"power_on", AT(power_state), 1, "开关状态", "开机"},
    {"power_2", AT(power_state), 2, "开关状态", "无效值"},
    {"mode_automatic", AT(run_mode), 0, "运行模式", "自动"},
    {"mode_cooling", AT(run_mode), 1, "运行模式", "制冷"},
    {"mode_ventilation", AT(run_mode), 2, "运行模式", "通风"},
    {"mode_3", AT(run_mode), 3, "运行模式", "无效值"},
    {"state_offline", AT(run_state), 0, "运行状态", "离线"},
    {"state_off", AT(run_state), 1, "运行状态", "关机"},
    {"state_standby", AT(run_state), 2, "运行状态", "待机"},
    {"state_cleaning", AT(run_state), 3, "运行状态", "清洗"},
    {"state_cooling", AT(run_state), 4, "运行状态", "制冷"},
    {"state_ventilation", AT(run_state), 5, "运行状态", "通风"},
    {"state_6", AT(run_state), 6, "运行状态", "无效值"},
    {"state_255", AT(run_state), 255, "运行状态", "无效值"},
    {"state_259_by_low_byte", AT(run_state), 259, "运行状态", "清洗"},
    {"state_256_by_low_byte", AT(run_state), 256, "运行状态", "离线"},
    {"fault_0", AT(fault_code), 0, "故障代码", "无效值"},
    {"fault_over_temperature", AT(fault_code), 1, "故障代码", "超温或超湿"},
    {"fault_transmitter", AT(fault_code), 2, "故障代码", "温湿变送器无效"},
    {"fault_water_shortage", AT(fault_code), 32, "故障代码", "缺水"},
    {"fault_protection", AT(fault_code), 256, "故障代码", "保护"},
    {"fault_33_two_bits", AT(fault_code), 33, "故障代码", "无效值"},
    {"fault_257_two_bits", AT(fault_code), 257, "故障代码", "无效值"},
    {"linkage_off", AT(linkage_control), 0, "联动控制", "关闭"},
    {"linkage_forced", AT(linkage_control), 1, "联动控制", "强制"},
    {"linkage_automatic", AT(linkage_control), 2, "联动控制", "自动"},
    {"linkage_3", AT(linkage_control), 3, "联动控制", "无效值"},
    {"season_0", AT(season_mode), 0, "季节模式", "无效值"},
    {"season_summer", AT(season_mode), 1, "季节模式", "夏季"},
    {"season_winter", AT(season_mode), 2, "季节模式", "冬季"},
    {"season_3", AT(season_mode), 3, "季节模式", "无效值"},
    {"temperature_253", AT(temperature), 253, "温度", 25.299999237060547},
    {"temperature_250", AT(temperature), 250, "温度", 25.0},
    {"temperature_215", AT(temperature), 215, "温度", 21.5},
    {"temperature_max", AT(temperature), 65535, "温度", 6553.5},
    {"humidity_max", AT(humidity), 65535, "湿度", 65535.0},
    {"fan_speed", AT(fan_speed), 40000, "风速", 40000.0},
};

#undef AT

class Translations : public Report, public ::testing::WithParamInterface<Translation> {};

// Coded fields read as their label, anything unlisted as "无效值"; numbers are
// JSON reals, never negative.
TEST_P(Translations, FieldShownUnderItsLabel) {
  const Translation& c = GetParam();
  Record r{};
  std::memcpy(reinterpret_cast<unsigned char*>(&r) + c.offset, &c.value, sizeof c.value);
  load(r);
  const Json::Value& doc = *document();
  ASSERT_TRUE(doc.isObject()) << c.name;
  EXPECT_EQ(doc.size(), 24u) << c.name;
  const Json::Value& shown = doc[c.label];
  EXPECT_EQ(shown.type(), c.shown.type()) << c.name;
  EXPECT_EQ(shown, c.shown) << c.name << ": " << shown.toStyledString();
}

INSTANTIATE_TEST_SUITE_P(Cases, Translations, ::testing::ValuesIn(kTranslations),
                         [](const auto& info) { return std::string(info.param.name); });

struct Stamp {
  int year, month, day, hour, minute, second;
  const char* text;
};

// The update time is the round's local time, plain decimal, no padding; the
// calendar's edges (leap days, century years, month and year ends) included.
TEST_F(Report, UpdateTimeText) {
  const Stamp stamps[] = {{2021, 3, 9, 8, 5, 0, "2021-3-9 8:5:0"},
                          {1999, 12, 31, 23, 59, 59, "1999-12-31 23:59:59"},
                          {2000, 2, 29, 12, 0, 0, "2000-2-29 12:0:0"},
                          {2000, 3, 1, 0, 0, 0, "2000-3-1 0:0:0"},
                          {2023, 2, 28, 23, 59, 59, "2023-2-28 23:59:59"},
                          {2024, 2, 29, 6, 30, 15, "2024-2-29 6:30:15"},
                          {2030, 10, 1, 0, 0, 7, "2030-10-1 0:0:7"},
                          {2037, 12, 31, 23, 59, 59, "2037-12-31 23:59:59"}};
  test_clock::Frozen clock(0);
  for (const Stamp& s : stamps) {
    clock.set(test_clock::local(s.year, s.month, s.day, s.hour, s.minute, s.second));
    load(Record{});
    EXPECT_EQ((*document())["更新时间"], Json::Value(s.text)) << s.text;
  }
}

// Before the first completed round the host's last_update_ is
// not-a-date-time: the document is never built and reads null.
TEST_F(Report, BeforeAnyRoundTheDocumentIsNull) {
  const Text t = text();
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.text, "null\n");
  EXPECT_EQ(t.size, 5);
  EXPECT_TRUE(document()->isNull());
}

// The document changes only when a round completes in another second than
// the one it was built from; until then every request gives the same text.
TEST_F(Report, RebuiltOnlyWhenTheRoundTimeChanges) {
  test_clock::Frozen clock(test_clock::local(2022, 1, 2, 3, 4, 5));
  run_round(std::vector<std::uint16_t>(23, 11));
  const Text first = text();
  ASSERT_EQ(first.result, 0);
  EXPECT_EQ(text().text, first.text);

  // A round ending within the same second: no rebuild, old values stay.
  run_round(std::vector<std::uint16_t>(23, 22));
  EXPECT_EQ(text().text, first.text);
  EXPECT_EQ((*document())["湿度"], Json::Value(11.0));

  // The next second: new values and the new time.
  clock.advance(1);
  run_round(std::vector<std::uint16_t>(23, 33));
  const Text second = text();
  EXPECT_NE(second.text, first.text);
  const Json::Value& doc = *document();
  EXPECT_EQ(doc["湿度"], Json::Value(33.0));
  EXPECT_EQ(doc["更新时间"], Json::Value("2022-1-2 3:4:6"));
  EXPECT_EQ(text().text, second.text);
}

// A round in progress is not shown: the document holds the last completed
// round, whatever the record holds meanwhile.
TEST_F(Report, RoundInProgressIsNotShown) {
  test_clock::Frozen clock(test_clock::local(2022, 1, 2, 3, 4, 5));
  run_round(std::vector<std::uint16_t>(23, 11));
  clock.advance(5);
  dev().RefreshStatus();
  for (int i = 0; i < 10; ++i) host().deliver(99);
  dev().last_update_ = boost::posix_time::second_clock::local_time();
  const Json::Value& doc = *document();
  EXPECT_EQ(doc["湿度"], Json::Value(11.0));
  EXPECT_EQ(doc["更新时间"], Json::Value("2022-1-2 3:4:5"));
}

struct Capacity {
  const char* name;
  int out_len;  ///< relative to the text's length when `relative`
  bool relative;
  int result;
  bool null_out = false;  ///< no buffer behind the capacity
};

std::ostream& operator<<(std::ostream& os, const Capacity& c) { return os << c.name; }

class TextCapacity : public Report, public ::testing::WithParamInterface<Capacity> {};

// The text is copied only when it fits, without a terminating zero; the size
// it needs is reported either way.
TEST_P(TextCapacity, CopiesOnlyWhenItFits) {
  const Capacity& c = GetParam();
  test_clock::Frozen clock(test_clock::local(2021, 3, 9, 8, 5, 0));
  load(known_record());
  const int length = static_cast<int>(kKnownText.size());
  const int out_len = c.relative ? length + c.out_len : c.out_len;

  std::vector<char> buf(kKnownText.size() + 16, '#');
  int out_size = -7;
  EXPECT_EQ(dev().DeviceIoControl(zavro::io::kReportText, nullptr, 0,
                                  c.null_out ? nullptr : buf.data(), out_len, out_size),
            c.result)
      << c.name;
  EXPECT_EQ(out_size, length) << c.name;
  const std::string got(buf.begin(), buf.end());
  if (c.result == 0) {
    EXPECT_EQ(got.substr(0, kKnownText.size()), kKnownText) << c.name;
    EXPECT_EQ(got.substr(kKnownText.size()), std::string(16, '#')) << c.name;
  } else {
    EXPECT_EQ(got, std::string(buf.size(), '#')) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextCapacity,
    ::testing::Values(Capacity{"zero", 0, false, -1}, Capacity{"negative", -1, false, -1},
                      Capacity{"most_negative", INT_MIN, false, -1},
                      Capacity{"one_short", -1, true, -1}, Capacity{"exact", 0, true, 0},
                      Capacity{"larger", 16, true, 0}, Capacity{"null_exact", 0, true, -1, true},
                      Capacity{"null_larger", 16, true, -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The address is as wide as an address of this machine (4 bytes on the
// target); a smaller buffer gets nothing, and a negative capacity counts as
// a very large one. Every answer gives the same document.
TEST_F(Report, AddressOfTheDocument) {
  constexpr int kWidth = static_cast<int>(sizeof(void*));
  run_round(std::vector<std::uint16_t>(23, 1));
  for (int out_len : {0, 3, kWidth - 1}) {
    unsigned char buf[16];
    std::memset(buf, 0xA5, sizeof buf);
    int out_size = 0;
    EXPECT_EQ(dev().DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, buf, out_len, out_size),
              -1)
        << out_len;
    EXPECT_EQ(out_size, kWidth) << out_len;
    for (unsigned char b : buf) EXPECT_EQ(b, 0xA5) << out_len;
  }
  for (int out_len : {kWidth, 16, -1}) {
    unsigned char buf[16];
    std::memset(buf, 0xA5, sizeof buf);
    int out_size = 0;
    EXPECT_EQ(dev().DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, buf, out_len, out_size),
              0)
        << out_len;
    EXPECT_EQ(out_size, kWidth) << out_len;
    const Json::Value* address = nullptr;
    std::memcpy(&address, buf, sizeof address);
    EXPECT_EQ(address, &dev().status_report_.document()) << out_len;
    EXPECT_EQ(buf[kWidth], 0xA5) << out_len;
  }
  for (int out_len : {kWidth, 16}) {
    int out_size = 0;
    EXPECT_EQ(
        dev().DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, nullptr, out_len, out_size),
        -1)
        << out_len;
    EXPECT_EQ(out_size, kWidth) << "no buffer, capacity " << out_len;
  }
}

// The text and the document given by address are one: the text is what the
// JSON library writes for the document.
TEST_F(Report, TextIsTheDocumentWritten) {
  test_clock::Frozen clock(test_clock::local(2021, 3, 9, 8, 5, 0));
  load(known_record());
  const Text before = text();
  const Json::Value* doc = document();
  EXPECT_EQ(before.text, Json::FastWriter().write(*doc));
  EXPECT_EQ(text().text, before.text);
  clock.advance(1);
  run_round(std::vector<std::uint16_t>(23, 5));
  EXPECT_EQ(text().text, Json::FastWriter().write(*document()));
  EXPECT_EQ(document(), doc);
}

// A device builds its document only once a host has asked for it with 803;
// from then on each rebuild keeps it current. Whatever came before the first
// 803 (rounds, 801s, a round within the same second), the document and every
// text are what a device gives whose host asked for the document before its
// first round, as every device once built it.
enum class Step { kRound, kRoundSameSecond, kText, kAddress };

struct LazyCase {
  const char* name;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const LazyCase& c) { return os << c.name; }

class LazyDocument : public Report, public ::testing::WithParamInterface<LazyCase> {};

TEST_P(LazyDocument, SameDocumentAndTextAsWhenAskedFirst) {
  const LazyCase& c = GetParam();
  test_clock::Frozen clock(test_clock::local(2023, 6, 1, 12, 0, 0));
  harness::HostedDevice eager(kDataId + 1);
  auto address = [](ZavroController& d) {
    const Json::Value* a = nullptr;
    int size = 0;
    EXPECT_EQ(d.DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &a, sizeof a, size), 0);
    return a;
  };
  auto text_of = [](ZavroController& d) {
    char buf[4096];
    int size = 0;
    EXPECT_EQ(d.DeviceIoControl(zavro::io::kReportText, nullptr, 0, buf, sizeof buf, size), 0);
    return std::string(buf, static_cast<std::size_t>(size));
  };
  const Json::Value* eager_document = address(*eager.device);

  const Json::Value* given = nullptr;
  std::uint16_t seed = 100;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << c.name << ", step " << i);
    switch (c.steps[i]) {
      case Step::kRound:
      case Step::kRoundSameSecond: {
        if (c.steps[i] == Step::kRound) clock.advance(1);
        seed = static_cast<std::uint16_t>(seed + 7);
        std::vector<std::uint16_t> values(23);
        for (std::size_t k = 0; k < values.size(); ++k) {
          values[k] = static_cast<std::uint16_t>(seed + k);
        }
        run_round(values);
        eager.device->RefreshStatus();
        for (std::uint16_t v : values) eager.host->deliver(v);
        break;
      }
      case Step::kText: {
        const std::string text = text_of(dev());
        EXPECT_EQ(text, text_of(*eager.device));
        if (given == nullptr) {
          EXPECT_TRUE(dev().status_report_.document().isNull()) << "no 803 yet, no document";
        } else {
          EXPECT_EQ(Json::FastWriter().write(*given), text) << "the document kept current";
        }
        break;
      }
      case Step::kAddress:
        given = address(dev());
        EXPECT_EQ(given, &dev().status_report_.document());
        address(*eager.device);
        break;
    }
  }
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(*given, *eager_document);
  EXPECT_EQ(Json::FastWriter().write(*given), Json::FastWriter().write(*eager_document));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LazyDocument,
    ::testing::Values(
        LazyCase{"before_any_round", {Step::kText, Step::kAddress, Step::kText}},
        LazyCase{"first_round_after_the_803", {Step::kAddress, Step::kRound, Step::kText}},
        LazyCase{"rounds_before_the_803", {Step::kRound, Step::kRound, Step::kAddress}},
        LazyCase{
            "rounds_and_texts_before_the_803",
            {Step::kText, Step::kRound, Step::kText, Step::kRound, Step::kText, Step::kAddress}},
        // The round in the same second is not shown: the document is the one
        // of the round the text was made from.
        LazyCase{"round_in_the_same_second_before_the_803",
                 {Step::kRound, Step::kText, Step::kRoundSameSecond, Step::kAddress, Step::kText}},
        // After the first 803, texts alone rebuild the document in place.
        LazyCase{"texts_refresh_it_after_the_803",
                 {Step::kRound, Step::kText, Step::kAddress, Step::kRound, Step::kText,
                  Step::kRoundSameSecond, Step::kText, Step::kRound, Step::kText}},
        LazyCase{"rounds_after_the_803_seen_by_the_next_803",
                 {Step::kRound, Step::kAddress, Step::kRound, Step::kRound, Step::kAddress}}),
    [](const auto& info) { return std::string(info.param.name); });

// Status requests on another thread than the rounds always see one whole
// round: every value of a document comes from the same round.
TEST_F(Report, RequestsOnAnotherThreadSeeWholeRounds) {
  harness::DiscardStdout quiet;  // both threads write diagnostics
  test_clock::Frozen clock(test_clock::local(2022, 1, 1, 0, 0, 0));
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  std::thread rounds([&] {
    for (std::uint16_t k = 1; k <= 1000; ++k) {
      // Let the requests keep up, so rounds and requests interleave.
      const int seen = requests.load();
      while (k % 8 == 0 && requests.load() == seen) std::this_thread::yield();
      clock.advance(1);
      dev().RefreshStatus();
      for (int i = 0; i < 23; ++i) host().deliver(k);
    }
    done = true;
  });

  const char* numbers[] = {"湿度", "风速", "水位", "室外温度", "手动清洗", "低温保护"};
  int built = 0;
  char buf[4096];
  while (!done) {
    int size = 0;
    ASSERT_EQ(dev().DeviceIoControl(zavro::io::kReportText, nullptr, 0, buf, sizeof buf, size), 0);
    ++requests;
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(buf, buf + size, &doc, nullptr));
    if (doc.isNull()) continue;
    ++built;
    const double k = doc["湿度"].asDouble();
    for (const char* label : numbers) ASSERT_EQ(doc[label].asDouble(), k) << label;
    ASSERT_EQ(doc["温度"], Json::Value(static_cast<double>(static_cast<float>(k) / 10.0f)));
  }
  rounds.join();
  EXPECT_EQ((*document())["湿度"], Json::Value(1000.0));
  EXPECT_GT(built, 0);
}

}  // namespace
