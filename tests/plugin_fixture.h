// A fresh ZavroController from the real zavrocontroller.so, on a recording
// stand-in host, for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "harness/device_harness.h"
#include "runtime/stdout_capture.h"
#include "runtime/transport.h"
#include "zavrocontroller/register_map.h"

namespace testing_support {

/// The 23 polled addresses for a page, in polling order.
inline std::vector<int> poll_addresses(int page) {
  std::vector<int> out;
  for (const auto& r : zavro::kRegisterMap) out.push_back(zavro::register_address(r, page));
  return out;
}

}  // namespace testing_support

class DeviceTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kDataId = 4711;

  void SetUp() override { rig_ = std::make_unique<harness::HostedDevice>(kDataId); }
  void TearDown() override { rig_.reset(); }

  ZavroController& dev() { return *rig_->device; }
  hostrt::DeviceHost& host() { return *rig_->host; }

  /// Runs one complete round, replying to the k-th read with values[k].
  void run_round(const std::vector<std::uint16_t>& values) {
    dev().RefreshStatus();
    for (std::uint16_t v : values) {
      ASSERT_TRUE(host().pending.has_value());
      host().deliver(v);
    }
  }

  std::unique_ptr<harness::HostedDevice> rig_;
  hostrt::StdoutCapture out_;
};
