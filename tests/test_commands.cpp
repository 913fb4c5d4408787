// The command dispatcher: result queries, raw register writes, the
// confirmation of a write from the controller's echo, and refused bodies.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_commands_fixture.h"
#include "zavrocontroller/io_codes.h"

namespace {

using hostrt::Event;
using hostrt::RequestKind;

// Every call is logged with its code before anything else happens, refused
// ones included.
TEST_F(CommandTest, EveryCallIsLoggedFirst) {
  const int codes[] = {206, 210, 310, 320, 801, 802, 803, 0, -5, INT_MIN, INT_MAX};
  for (int code : codes) {
    out_.clear();
    send(code, "");
    const auto lines = out_.lines();
    ASSERT_FALSE(lines.empty()) << code;
    EXPECT_EQ(lines[0], "ZavroController::DeviceIoControl " + std::to_string(code));
  }
}

struct QueryCase {
  int code;
  int out_len;
  bool written;
};

// Every code without a branch of its own reports control_result_ when the
// buffer can hold 4 bytes (out_len read as unsigned, so a negative one can)
// and is always handed to the host's base with the arguments as received.
TEST_F(CommandTest, ResultQueryReportsTheOutcomeAndHandsOver) {
  const QueryCase cases[] = {
      {802, 4, true},  {802, 3, false},    {802, 0, false},    {802, 64, true}, {802, -1, true},
      {0, 4, true},    {-1, 4, true},      {207, 4, true},     {311, 4, true},  {800, 4, true},
      {804, 3, false}, {INT_MIN, 4, true}, {INT_MAX, 4, true},
  };
  for (int result : {-1, 1, 3}) {
    dev().control_result_ = result;
    for (const QueryCase& c : cases) {
      const std::string label =
          "code " + std::to_string(c.code) + " out_len " + std::to_string(c.out_len);
      host().clear();
      unsigned char out[8];
      std::memset(out, 0xA5, sizeof(out));
      const char in[] = "ignored";
      int out_size = -7;
      EXPECT_EQ(dev().DeviceIoControl(c.code, in, 7, out, c.out_len, out_size), kBaseResult)
          << label;
      std::int32_t word;
      std::memcpy(&word, out, 4);
      if (c.written) {
        EXPECT_EQ(word, result) << label;
        EXPECT_EQ(out_size, 4) << label;
      } else {
        EXPECT_EQ(word, static_cast<std::int32_t>(0xA5A5A5A5)) << "out untouched; " << label;
        EXPECT_EQ(out_size, 0) << label;
      }
      EXPECT_EQ(out[4], 0xA5) << "only 4 bytes written; " << label;
      ASSERT_EQ(host().base_ioctls.size(), 1u) << label;
      const auto& b = host().base_ioctls[0];
      EXPECT_EQ(b.code, c.code) << label;
      EXPECT_EQ(b.in, in) << label;
      EXPECT_EQ(b.in_len, 7) << label;
      EXPECT_EQ(b.out, out) << label;
      EXPECT_EQ(b.out_len, c.out_len) << label;
      EXPECT_EQ(b.out_size, out_size) << label;
      EXPECT_EQ(dev().control_result_.load(), result) << "a query changes nothing; " << label;
      EXPECT_TRUE(host().requests.empty()) << label;
    }
  }
}

TEST_F(CommandTest, ResultQueryBeforeAnyCommandReadsPending) { EXPECT_EQ(query_result(), -1); }

// A buffer the caller claims but does not have is treated as too small.
TEST_F(CommandTest, ResultQueryWithoutBufferWritesNothing) {
  int out_size = -7;
  EXPECT_EQ(dev().DeviceIoControl(802, nullptr, 0, nullptr, 4, out_size), kBaseResult);
  EXPECT_EQ(out_size, 0);
}

// The status report codes never reach the host's base.
TEST_F(CommandTest, ReportCodesAreNotHandedOver) {
  for (int code : {801, 803}) {
    char out[4096];
    int out_size = 0;
    dev().DeviceIoControl(code, nullptr, 0, out, sizeof(out), out_size);
    EXPECT_TRUE(host().base_ioctls.empty()) << code;
    EXPECT_TRUE(host().requests.empty()) << code;
  }
}

struct EchoCase {
  std::uint16_t echo;
  std::uint16_t echo2;
  int result;
};

// 206 writes word 1 to the register in word 0 and is confirmed by an echo of
// the same value; 0 is returned and the host's base is not involved.
TEST_F(CommandTest, RawSingleWriteIsConfirmedByItsEcho) {
  const EchoCase cases[] = {{1, 17, 1}, {0, 17, 3}, {1, 0, 1}, {257, 17, 3}};
  for (const EchoCase& c : cases) {
    const std::string label = "echo " + std::to_string(c.echo);
    host().clear();
    unsigned char out[4] = {9, 9, 9, 9};
    int out_size = -7;
    const std::uint16_t words[] = {17, 1};
    EXPECT_EQ(dev().DeviceIoControl(zavro::io::kRawWriteSingle, words, 4, out, 4, out_size), 0)
        << label;
    EXPECT_EQ(out_size, -7) << label;
    EXPECT_EQ(out[0], 9) << label;
    EXPECT_TRUE(host().base_ioctls.empty()) << label;
    EXPECT_EQ(host().open_ports, 1) << label;
    EXPECT_EQ(dev().step_, 206) << label;
    EXPECT_EQ(dev().control_result_.load(), -1) << label;
    EXPECT_EQ(dev().expected_value_.load(), 1) << label;
    expect_single_write(17, 1, label);
    ASSERT_EQ(host().events.size(), 2u);
    EXPECT_EQ(host().events[0], Event::kOpenPort) << "the port is opened before the write";

    EXPECT_EQ(host().deliver(c.echo, c.echo2), 0) << label;
    EXPECT_EQ(dev().control_result_.load(), c.result) << label;
    EXPECT_EQ(host().resets, 1) << label;
    EXPECT_EQ(dev().step_, 206) << "the step stays until the next round; " << label;
    EXPECT_EQ(query_result(), c.result) << label;
  }
}

// The whole 16-bit range goes through unchanged, and extra bytes are ignored.
TEST_F(CommandTest, RawSingleWriteTakesFullWords) {
  EXPECT_EQ(send_words(zavro::io::kRawWriteSingle, {0xFFFF, 0x8001, 0x1234}, 5), 0);
  expect_single_write(0xFFFF, 0x8001, "full words");
  EXPECT_EQ(dev().expected_value_.load(), 0x8001);
  host().deliver(0x8001);
  EXPECT_EQ(dev().control_result_.load(), 1);
}

struct MultiCase {
  int in_len;
  std::vector<std::uint16_t> values;
};

// 210 writes in_len / 2 - 1 registers from word 1 on (an odd byte is
// dropped) and is confirmed only by function code 16 and that count.
TEST_F(CommandTest, RawMultipleWriteIsConfirmedByCodeAndCount) {
  const MultiCase cases[] = {
      {8, {0x0101, 0x8002, 0xFFFF}}, {7, {0x0101, 0x8002}}, {4, {0x0101}}, {5, {0x0101}}};
  for (const MultiCase& c : cases) {
    const int n = static_cast<int>(c.values.size());
    const EchoCase echoes[] = {{16, static_cast<std::uint16_t>(n), 1},
                               {16, static_cast<std::uint16_t>(n + 1), 3},
                               {15, static_cast<std::uint16_t>(n), 3},
                               {static_cast<std::uint16_t>(n), 16, 3}};
    for (const EchoCase& e : echoes) {
      const std::string label = "in_len " + std::to_string(c.in_len) + " echo " +
                                std::to_string(e.echo) + "/" + std::to_string(e.echo2);
      host().clear();
      EXPECT_EQ(send_words(zavro::io::kRawWriteMultiple, {300, 0x0101, 0x8002, 0xFFFF}, c.in_len),
                0)
          << label;
      ASSERT_EQ(host().requests.size(), 1u) << label;
      const auto& r = host().requests[0];
      EXPECT_EQ(r.kind, RequestKind::kWriteMultiple) << label;
      EXPECT_EQ(r.address, 300) << label;
      EXPECT_EQ(r.count, n) << label;
      EXPECT_EQ(r.values, c.values) << label;
      EXPECT_EQ(dev().expected_value_.load(), n) << label;
      EXPECT_EQ(dev().step_, 210) << label;
      EXPECT_EQ(host().open_ports, 1) << label;
      EXPECT_TRUE(host().base_ioctls.empty()) << label;

      EXPECT_EQ(host().deliver(e.echo, e.echo2), 0) << label;
      EXPECT_EQ(dev().control_result_.load(), e.result) << label;
      EXPECT_EQ(host().resets, 1) << label;
    }
  }
}

struct RefusedCase {
  const char* name;
  int code;
  bool null_in;
  int in_len;
};

// A body that cannot hold what the command reads is refused before anything
// changes: -1, no port, no write, no hand-over, state as it was.
TEST_F(CommandTest, UnreadableBodiesAreRefusedUntouched) {
  const RefusedCase cases[] = {
      {"206 empty", 206, true, 0},
      {"206 one word", 206, false, 2},
      {"206 three bytes", 206, false, 3},
      {"206 negative", 206, false, -1},
      {"206 null", 206, true, 4},
      {"210 empty", 210, true, 0},
      {"210 start word only", 210, false, 2},
      {"210 three bytes", 210, false, 3},
      {"210 negative", 210, false, -8},
      {"210 null", 210, true, 8},
      {"310 negative", 310, false, -1},
      {"310 null", 310, true, 20},
      {"320 negative", 320, false, INT_MIN},
      {"320 null", 320, true, 12},
  };
  for (const RefusedCase& c : cases) {
    confirm_a_command();
    // A heap buffer of exactly the claimed size, so any read past it shows.
    std::vector<unsigned char> body(c.in_len > 0 ? static_cast<std::size_t>(c.in_len) : 0, 0x11);
    const void* in = c.null_in ? nullptr : (body.empty() ? static_cast<void*>(&body) : body.data());
    unsigned char out[4] = {9, 9, 9, 9};
    int out_size = -7;
    EXPECT_EQ(dev().DeviceIoControl(c.code, in, c.in_len, out, 4, out_size), -1) << c.name;
    expect_untouched(206, 1, 1, c.name);
    EXPECT_EQ(out_size, -7) << c.name;
    EXPECT_EQ(out[0], 9) << c.name;
    EXPECT_EQ(out_.lines().size(), 1u) << "only the log line; " << c.name;
  }
}

// Steps that carry no write of their own, and steps of no command, change
// nothing when a reply arrives; the confirmation steps record an outcome.
TEST_F(CommandTest, OnlyWriteStepsConfirm) {
  std::vector<int> confirming = {100, 102, 206, 210};
  for (int s = 400; s <= 436; s += 2) confirming.push_back(s);
  const int idle[] = {310, 320, 401, 411, 435, 437, 398, 438, 99,   101,    103,
                      205, 207, 209, 211, 0,   10,  34,  -1,  1000, INT_MIN};
  for (int step : confirming) {
    host().clear();
    dev().step_ = step;
    dev().control_result_ = -1;
    dev().expected_value_ = 5;
    EXPECT_EQ(host().deliver(step == 210 ? 16 : 5, 5), 0) << "step " << step;
    EXPECT_EQ(dev().control_result_.load(), 1) << "step " << step;
    EXPECT_EQ(host().resets, 1) << "step " << step;
    EXPECT_EQ(dev().step_, step);
  }
  for (int step : idle) {
    host().clear();
    dev().step_ = step;
    dev().control_result_ = -1;
    dev().expected_value_ = 5;
    EXPECT_EQ(host().deliver(5, 5), 1) << "step " << step;
    EXPECT_EQ(dev().control_result_.load(), -1) << "step " << step;
    EXPECT_EQ(host().resets, 0) << "step " << step;
    EXPECT_TRUE(host().requests.empty()) << "step " << step;
    EXPECT_EQ(dev().step_, step);
  }
}

// A command started while a round runs takes over the exchange: the round
// issues no further reads and is never published; the next round is whole.
TEST_F(CommandTest, CommandMidRoundEndsTheRoundUnpublished) {
  dev().RefreshStatus();
  for (int i = 0; i < 5; ++i) host().deliver(100 + i);
  ASSERT_EQ(host().requests.size(), 6u);
  send_words(zavro::io::kRawWriteSingle, {17, 1});
  EXPECT_EQ(dev().step_, 206);
  ASSERT_EQ(host().requests.size(), 7u);
  EXPECT_EQ(host().requests.back().kind, RequestKind::kWriteSingle);

  EXPECT_EQ(host().deliver(1, 17), 0);
  EXPECT_EQ(dev().control_result_.load(), 1);
  EXPECT_EQ(host().requests.size(), 7u) << "no read follows the echo";
  EXPECT_TRUE(host().publications.empty());
  EXPECT_TRUE(host().history.empty());

  run_round(std::vector<std::uint16_t>(23, 2));
  EXPECT_EQ(host().publications.size(), 1u);
  EXPECT_EQ(dev().control_result_.load(), 1) << "a round leaves the outcome alone";
}

// A second command before the first is echoed replaces its expectation: the
// first echo to arrive is judged against the second command.
TEST_F(CommandTest, LastCommandsExpectationIsCompared) {
  send_words(zavro::io::kRawWriteSingle, {17, 1});
  send_words(zavro::io::kRawWriteSingle, {18, 5});
  EXPECT_EQ(dev().expected_value_.load(), 5);
  host().deliver(1, 17);
  EXPECT_EQ(dev().control_result_.load(), 3) << "echo of the first write";

  send_words(zavro::io::kRawWriteSingle, {17, 1});
  send_words(zavro::io::kRawWriteMultiple, {300, 7, 8});
  host().deliver(16, 2);
  EXPECT_EQ(dev().control_result_.load(), 1) << "judged as the multiple write";

  send_words(zavro::io::kRawWriteSingle, {17, 1});
  send_words(zavro::io::kRawWriteSingle, {18, 5});
  host().deliver(5, 18);
  EXPECT_EQ(dev().control_result_.load(), 1);
}

// A command that was never echoed stays pending; the next command restarts
// the outcome at pending even after a failure.
TEST_F(CommandTest, OutcomeRestartsAtEveryCommand) {
  send_words(zavro::io::kRawWriteSingle, {17, 1});
  EXPECT_EQ(query_result(), -1);
  host().deliver(0);
  EXPECT_EQ(query_result(), 3);
  send_words(zavro::io::kRawWriteSingle, {17, 1});
  EXPECT_EQ(query_result(), -1);
}

}  // namespace
