// A device on the recording host, with helpers to send command bodies and to
// check that a refused command left the device as it was.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "zavrocontroller/io_codes.h"

class CommandTest : public DeviceTest {
 protected:
  static constexpr int kBaseResult = 77;  ///< what the host's base answers

  void SetUp() override {
    DeviceTest::SetUp();
    host().base_ioctl_result = kBaseResult;
  }

  /// Sends `body` (exactly its bytes, from a buffer of exactly that size, so
  /// a read past the end is caught by the address sanitizer).
  int send(int code, const std::string& body) {
    buffer_.assign(body.begin(), body.end());
    int out_size = -7;
    return dev().DeviceIoControl(code, buffer_.empty() ? nullptr : buffer_.data(),
                                 static_cast<int>(buffer_.size()), nullptr, 0, out_size);
  }

  /// Sends 16-bit words as a raw body of `in_len` bytes (default: all words).
  int send_words(int code, const std::vector<std::uint16_t>& words, int in_len = -1) {
    std::string body(words.size() * 2, '\0');
    std::memcpy(&body[0], words.data(), body.size());
    if (in_len >= 0) body.resize(static_cast<std::size_t>(in_len));
    return send(code, body);
  }

  /// The outcome a result query reports.
  std::int32_t query_result() {
    std::int32_t word = 12345;
    int out_size = -7;
    dev().DeviceIoControl(802, nullptr, 0, &word, 4, out_size);
    EXPECT_EQ(out_size, 4);
    return word;
  }

  /// Brings the device into a known state after a confirmed command, so a
  /// refused command can be seen to change nothing.
  void confirm_a_command() {
    send_words(zavro::io::kRawWriteSingle, {17, 1});
    host().deliver(1, 17);
    ASSERT_EQ(dev().control_result_.load(), 1);
    host().clear();
    out_.clear();
  }

  /// Nothing of the exchange changed and nothing reached the host.
  void expect_untouched(int step, int result, int expected, const std::string& label) {
    EXPECT_EQ(dev().step_, step) << label;
    EXPECT_EQ(dev().control_result_.load(), result) << label;
    EXPECT_EQ(dev().expected_value_.load(), expected) << label;
    EXPECT_TRUE(host().requests.empty()) << label;
    EXPECT_EQ(host().open_ports, 0) << label;
    EXPECT_TRUE(host().base_ioctls.empty()) << label;
  }

  /// The command started (step, pending outcome, one port opening) but wrote
  /// nothing, and a reply in that state changes nothing.
  void expect_started_without_write(int step, bool handed_over, const std::string& label) {
    EXPECT_TRUE(host().requests.empty()) << label;
    EXPECT_EQ(host().open_ports, 1) << label;
    EXPECT_EQ(dev().step_, step) << label;
    EXPECT_EQ(dev().control_result_.load(), -1) << label;
    EXPECT_EQ(host().base_ioctls.size(), handed_over ? 1u : 0u) << label;
    EXPECT_EQ(host().deliver(1), 1) << label;
    EXPECT_EQ(query_result(), -1) << label;
  }

  /// The single write sent, its address and value.
  void expect_single_write(int address, std::uint16_t value, const std::string& label) {
    ASSERT_EQ(host().requests.size(), 1u) << label;
    const auto& r = host().requests[0];
    EXPECT_EQ(r.kind, hostrt::RequestKind::kWriteSingle) << label;
    EXPECT_EQ(r.address, address) << label;
    ASSERT_EQ(r.values.size(), 1u) << label;
    EXPECT_EQ(r.values[0], value) << label;
    EXPECT_EQ(r.delay_ms, 0) << "no pacing delay before a command write; " << label;
  }

  std::vector<char> buffer_;
};
