// Set points (code 310) and switch and mode commands (code 320): the tables
// as the controller sees them, the body forms, and bodies that are refused.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "test_commands_fixture.h"
#include "zavrocontroller/command_tables.h"
#include "zavrocontroller/io_codes.h"

namespace {

std::string set_point_body(const std::string& id, const std::string& value_json) {
  return "{\"signal_id\":\"" + id + "\",\"SetValue\":" + value_json + "}";
}

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct SetPointRow {
  const char* id;
  int step;
  int register_page0;
  int register_page2;
};

// Written out here rather than taken from the driver's table.
const SetPointRow kSetPointRows[] = {
    {"120830300010", 412, 23, 535}, {"140800300090", 414, 30, 542}, {"120830300020", 416, 35, 547},
    {"120830300030", 418, 36, 548}, {"120830300040", 420, 37, 549}, {"120830300050", 422, 38, 550},
    {"120830300060", 424, 39, 551}, {"120830300070", 426, 40, 552}, {"120830300080", 428, 53, 53},
    {"120830300090", 430, 54, 54},  {"120830300100", 432, 52, 52},  {"120830300110", 434, 55, 55},
    {"120830300120", 436, 59, 59},
};

// Each identifier writes its own register on the controller's page (or the
// shared one), with its own step, and the echo of the value confirms it.
TEST_F(CommandTest, EverySetPointWritesItsRegister) {
  int value = 3;
  for (const SetPointRow& row : kSetPointRows) {
    for (int page : {0, 2}) {
      const std::string label = std::string(row.id) + " page " + std::to_string(page);
      host().clear();
      dev().index_ = page;
      ++value;
      EXPECT_EQ(
          send(zavro::io::kSetPoint, set_point_body(row.id, "\"" + std::to_string(value) + "\"")),
          kBaseResult)
          << label;
      expect_single_write(page == 0 ? row.register_page0 : row.register_page2,
                          static_cast<std::uint16_t>(value), label);
      EXPECT_EQ(dev().step_, row.step) << label;
      EXPECT_EQ(dev().control_result_.load(), -1) << label;
      EXPECT_EQ(dev().expected_value_.load(), value) << label;
      EXPECT_EQ(host().open_ports, 2) << "the command and its row each start; " << label;
      ASSERT_EQ(host().base_ioctls.size(), 1u) << label;
      EXPECT_EQ(host().base_ioctls[0].code, 310) << label;
      EXPECT_EQ(host().base_ioctls[0].in_len, static_cast<int>(buffer_.size())) << label;

      EXPECT_EQ(host().deliver(static_cast<std::uint16_t>(value)), 0) << label;
      EXPECT_EQ(dev().control_result_.load(), 1) << label;
      EXPECT_EQ(host().resets, 1) << label;
    }
  }
}

struct SetValueCase {
  const char* json;
  std::uint16_t written;
  int expected;
};

// "SetValue" is read as atoi reads its text, then kept to 16 bits; a value
// whose pattern reads negative is confirmed by an echo of that pattern.
TEST_F(CommandTest, SetValueIsReadAsAtoiAndConfirmedIn16Bits) {
  const SetValueCase cases[] = {
      {"25", 25, 25},
      {"\"25\"", 25, 25},
      {"\"   42abc\"", 42, 42},
      {"\"\\t\\n 12\"", 12, 12},
      {"\"+7\"", 7, 7},
      {"\"abc\"", 0, 0},
      {"\"\"", 0, 0},
      {"25.7", 25, 25},
      {"true", 0, 0},
      {"32767", 32767, 32767},
      {"40000", 40000, 40000 - 65536},
      {"65535", 65535, -1},
      {"65536", 0, 0},
      {"-5", 65531, -5},
      {"\"-5\"", 65531, -5},
      {"\"99999999999\"", 0xFFFF, -1},  // clamped to INT_MAX
      {"\"-99999999999\"", 0, 0},       // clamped to INT_MIN
  };
  for (const SetValueCase& c : cases) {
    host().clear();
    EXPECT_EQ(send(zavro::io::kSetPoint, set_point_body("120830300100", c.json)), kBaseResult)
        << c.json;
    expect_single_write(52, c.written, c.json);
    EXPECT_EQ(dev().expected_value_.load(), c.expected) << c.json;
    host().deliver(c.written, 52);
    EXPECT_EQ(dev().control_result_.load(), 1) << c.json;

    send(zavro::io::kSetPoint, set_point_body("120830300100", c.json));
    host().deliver(static_cast<std::uint16_t>(c.written + 1), 52);
    EXPECT_EQ(dev().control_result_.load(), 3) << c.json;
  }
}

// Bodies that are read but lead to no write: the command started, the host's
// base answers, and a reply in that state changes nothing.
TEST_F(CommandTest, SetPointBodiesWithoutAWrite) {
  const char* bodies[] = {
      "{\"signal_id\":\"120830300999\",\"SetValue\":5}",
      "{\"signal_id\":\"140800280010\",\"SetValue\":5}",  // a switch identifier
      "{\"signal_id\":\"120830300100 \",\"SetValue\":5}",
      "{\"SetValue\":5}",
      "{\"signal_id\":null,\"SetValue\":5}",
      "{\"signal_id\":\"120830300100\"}",
      "{\"signal_id\":\"120830300100\",\"SetValue\":null}",
      "{\"signal_id\":\"120830300100\",\"setvalue\":5}",
      "{\"SIGNAL_ID\":\"120830300100\",\"SetValue\":5}",
      // A key is its whole text: a zero byte after the name makes another key.
      "{\"signal_id\\u0000\":\"120830300100\",\"SetValue\":5}",
      "{}",
      "null",
      " // nothing but a comment\n null",
      // A value that is no scalar is never read when no row takes it.
      "{\"signal_id\":\"120830300999\",\"SetValue\":[5]}",
      "{\"signal_id\":\"140800280010\",\"SetValue\":{\"v\":5}}",
      "{\"SetValue\":[]}",
  };
  for (const char* body : bodies) {
    confirm_a_command();
    EXPECT_EQ(send(zavro::io::kSetPoint, body), kBaseResult) << body;
    expect_started_without_write(310, true, body);
  }
}

// A member given twice counts with its last value, as the reader keeps it.
TEST_F(CommandTest, RepeatedMemberCountsWithItsLastValue) {
  EXPECT_EQ(send(zavro::io::kSetPoint,
                 "{\"signal_id\":\"120830300999\",\"SetValue\":9,"
                 "\"signal_id\":\"120830300100\",\"SetValue\":5}"),
            kBaseResult);
  expect_single_write(52, 5, "repeated members");
  EXPECT_EQ(dev().step_, 432);
}

// An identifier given as a JSON number is compared by its text.
TEST_F(CommandTest, SetPointIdentifierAsNumber) {
  EXPECT_EQ(send(zavro::io::kSetPoint, "{\"signal_id\":120830300100,\"SetValue\":5}"), kBaseResult);
  expect_single_write(52, 5, "numeric identifier");
  EXPECT_EQ(dev().step_, 432);
}

struct SwitchRow {
  const char* id;
  int step;
  int register_page0;
  int register_page3;
  std::uint16_t value;
};

const SwitchRow kSwitchRows[] = {
    {"140800280010", 100, 17, 785, 1}, {"140800300010", 102, 17, 785, 0},
    {"140800300020", 400, 18, 786, 0}, {"140800300030", 402, 18, 786, 1},
    {"140800300040", 404, 18, 786, 2}, {"140800300060", 406, 28, 28, 0},
    {"140800300070", 408, 28, 28, 1},  {"140800300080", 410, 28, 28, 2},
};

// Each identifier writes its fixed value with its own step, in plain text in
// mode 1 and inside a JSON object in every other mode; only one command
// start, and the echo of the value confirms.
TEST_F(CommandTest, EverySwitchWritesItsValue) {
  for (const SwitchRow& row : kSwitchRows) {
    for (int mode : {1, 0, 2, 3}) {
      for (int page : {0, 3}) {
        const std::string label =
            std::string(row.id) + " mode " + std::to_string(mode) + " page " + std::to_string(page);
        host().clear();
        dev().b_mode_ = mode;
        dev().index_ = page;
        const std::string body =
            mode == 1 ? std::string(row.id) : "{\"signal_id\":\"" + std::string(row.id) + "\"}";
        EXPECT_EQ(send(zavro::io::kSwitch, body), kBaseResult) << label;
        expect_single_write(page == 0 ? row.register_page0 : row.register_page3, row.value, label);
        EXPECT_EQ(dev().step_, row.step) << label;
        EXPECT_EQ(dev().control_result_.load(), -1) << label;
        EXPECT_EQ(dev().expected_value_.load(), row.value) << label;
        EXPECT_EQ(host().open_ports, 1) << label;
        EXPECT_EQ(host().base_ioctls.size(), 1u) << label;

        EXPECT_EQ(host().deliver(row.value), 0) << label;
        EXPECT_EQ(dev().control_result_.load(), 1) << label;
        send(zavro::io::kSwitch, body);
        host().deliver(static_cast<std::uint16_t>(row.value + 1));
        EXPECT_EQ(dev().control_result_.load(), 3) << label;
      }
    }
  }
}

struct SwitchMissCase {
  int mode;
  std::string body;
};

// The identifier is compared as a whole text: anything around it, or a body
// of the other form, matches no row and is handed over without a write.
TEST_F(CommandTest, SwitchBodiesWithoutAWrite) {
  const SwitchMissCase cases[] = {
      {1, std::string("140800280010\0", 13)},
      {1, "140800280010 "},
      {1, "140800280010\n"},
      {1, "140800280010\r\n"},
      {1, " 140800280010"},
      {1, "14080028001"},
      {1, "040800280010"},  // only the first character differs
      {0, "{\"signal_id\":\"040800280010\"}"},
      {1, "{\"signal_id\":\"140800280010\"}"},
      {1, "140800300090"},  // manual cleaning is a set point
      {1, ""},
      {0, "{}"},
      {0, "null"},
      {0, "{\"signal_id\":null}"},
      {0, "{\"signal_id\":\"140800280010 \"}"},
      {0, "{\"Signal_Id\":\"140800280010\"}"},
      {2, "{\"signal_id\":\"140800300090\"}"},
  };
  for (const SwitchMissCase& c : cases) {
    const std::string label = "mode " + std::to_string(c.mode) + " body '" + c.body + "'";
    confirm_a_command();
    dev().b_mode_ = c.mode;
    EXPECT_EQ(send(zavro::io::kSwitch, c.body), kBaseResult) << label;
    expect_started_without_write(320, true, label);
  }
}

// In JSON form an identifier given as a number is compared by its text.
TEST_F(CommandTest, SwitchIdentifierAsNumber) {
  dev().b_mode_ = 0;
  EXPECT_EQ(send(zavro::io::kSwitch, "{\"signal_id\":140800300060}"), kBaseResult);
  expect_single_write(28, 0, "numeric identifier");
  EXPECT_EQ(dev().step_, 406);
}

// Bodies the JSON reader cannot turn into an object, or that would cost more
// than a command body ever needs, are refused as unreadable: -1 after the
// command start, no write, no hand-over. Sent as set points and as switch
// commands in JSON mode.
TEST_F(CommandTest, UnreadableJsonBodiesAreRefused) {
  const std::string ok = "\"signal_id\":\"120830300100\",\"SetValue\":5";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "hello"},
      {"unclosed", "{\"signal_id\":\"120830300100\""},
      {"empty", ""},
      {"blank", "  \n"},
      {"array", "[{" + ok + "}]"},
      {"number", "120830300100"},
      {"string", "\"120830300100\""},
      {"boolean", "true"},
      {"identifier array", "{\"signal_id\":[\"120830300100\"],\"SetValue\":5}"},
      {"identifier object", "{\"signal_id\":{\"a\":1},\"SetValue\":5}"},
      {"identifier empty array", "{\"signal_id\":[],\"SetValue\":5}"},
      {"one past the depth limit", "{" + ok + ",\"x\":" + nested(32, "1") + "}"},
      {"past the reader's own limit", "{" + ok + ",\"x\":" + nested(1500, "1") + "}"},
      {"deep and unclosed", std::string(100000, '[')},
      {"deep after a line comment ended by CR",
       "{" + ok + ",\"x\":// note\r" + nested(40, "1") + "}"},
      {"over the size limit", "{" + ok + std::string(4097, ' ') + "}"},
      // Closers without openers do not buy depth back for later openers.
      {"unmatched closers, then openers past the limit",
       "{" + ok + "}" + std::string(10, ']') + std::string(40, '[')},
      // Short enough to look shallow at a glance, deep all the same.
      {"a short body one past the limit", "{}" + std::string(33, '[')},
  };
  for (int code : {310, 320}) {
    for (const auto& [name, body] : cases) {
      const std::string label = std::to_string(code) + " " + name;
      confirm_a_command();
      dev().b_mode_ = 0;
      EXPECT_EQ(send(code, body), -1) << label;
      expect_started_without_write(code, false, label);
    }
  }
  // A set point's value that is no scalar is refused too, when its row would
  // write it.
  for (const char* value : {"[5]", "{\"v\":5}"}) {
    host().clear();
    EXPECT_EQ(send(zavro::io::kSetPoint, set_point_body("120830300100", value)), -1) << value;
    EXPECT_TRUE(host().requests.empty()) << value;
  }
}

// Bodies just within the limits, and brackets that only look like nesting
// (inside strings and comments), are read as usual.
TEST_F(CommandTest, BodiesWithinTheLimitsAreRead) {
  const std::string ok = "\"signal_id\":\"120830300100\",\"SetValue\":5";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"at the depth limit", "{" + ok + ",\"x\":" + nested(31, "1") + "}"},
      {"brackets in a string", "{" + ok + ",\"x\":\"" + std::string(500, '[') + "\"}"},
      {"escaped quote in a string", "{" + ok + ",\"x\":\"\\\"" + std::string(40, '{') + "\"}"},
      {"brackets in a block comment", "{" + ok + " /* " + std::string(500, '[') + " */}"},
      {"brackets in a line comment", "{" + ok + " // " + std::string(500, '{') + "\n}"},
      {"at the size limit", "{" + ok + std::string(4096 - ok.size() - 2, ' ') + "}"},
  };
  for (const auto& [name, body] : cases) {
    host().clear();
    EXPECT_EQ(send(zavro::io::kSetPoint, body), kBaseResult) << name;
    expect_single_write(52, 5, name);
  }
}

// On the unit a device thread may have only 128 KiB of stack, which the JSON
// reader's recursion exhausts long before its own depth limit. A deeply
// nested body must be refused without recursing through it.
TEST_F(CommandTest, DeepBodyIsRefusedOnASmallStack) {
  struct Call {
    ZavroController* device;
    std::string body;
    int result = 0;
  } call{&dev(), "{\"signal_id\":" + nested(2000, "1") + "}"};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  int out_size = 0;
                  c->result = c->device->DeviceIoControl(
                      310, c->body.data(), static_cast<int>(c->body.size()), nullptr, 0, out_size);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(call.result, -1);
  EXPECT_TRUE(host().requests.empty());
}

// No identifier, step or tool name appears twice across the driver's tables
// (each row names its register-map row, so register and paging cannot
// disagree with what the poll chain reads back).
TEST(CommandTables, IdentifiersStepsAndNamesAreUnique) {
  std::set<std::string> ids;
  std::set<int> steps;
  std::set<std::string> names;
  auto check = [&](const auto& row) {
    EXPECT_TRUE(ids.insert(std::string(row.signal_id)).second) << "duplicate " << row.signal_id;
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
    EXPECT_TRUE(steps.insert(row.step).second) << "duplicate step " << row.step;
    EXPECT_EQ(row.step % 2, 0) << row.signal_id;
  };
  for (const auto& row : zavro::kSetPointCommands) check(row);
  for (const auto& row : zavro::kSwitchCommands) check(row);
  EXPECT_EQ(ids.size(), 21u);
}

}  // namespace

namespace {

// A page that puts a command's register outside 16 bits writes nothing: the
// command reads failed, with one diagnostic line. A shared register is
// written as on any page.
TEST_F(CommandTest, CommandOnAnOutOfRangePageFailsUnsent) {
  const std::string refused =
      "ZavroController register address out of range " + std::to_string(256 * 256 + 23);
  dev().index_ = 256;
  EXPECT_EQ(send(zavro::io::kSetPoint, set_point_body("120830300010", "4")), kBaseResult);
  EXPECT_TRUE(host().requests.empty());
  EXPECT_EQ(query_result(), 3);
  const std::vector<std::string> lines = out_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);

  host().clear();
  EXPECT_EQ(send(zavro::io::kSwitch, "140800280010"),
            kBaseResult);  // switch on: register 17, paged
  EXPECT_TRUE(host().requests.empty());
  EXPECT_EQ(query_result(), 3);

  host().clear();
  EXPECT_EQ(send(zavro::io::kSwitch, "140800300060"),
            kBaseResult);  // linkage off: register 28, shared
  expect_single_write(28, 0, "shared register");
  host().deliver(0, 28);
  EXPECT_EQ(query_result(), 1);
}

}  // namespace
