// A fresh ZavroController from the real zavrocontroller.so, on a recording
// stand-in host, for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "runtime/device_host.h"
#include "runtime/plugin_loader.h"
#include "runtime/stdout_capture.h"
#include "runtime/transport.h"
#include "zavrocontroller/register_map.h"
#include "zavrocontroller/zavro_controller.h"

namespace testing_support {

/// The plug-in, loaded once per test process and kept loaded until exit.
inline hostrt::Plugin& plugin() {
  static hostrt::Plugin* p = new hostrt::Plugin(hostrt::default_plugin_path());
  return *p;
}

/// Tests read local time; fix the zone so results do not depend on the machine.
inline void fix_time_zone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

/// Sends the plug-in's diagnostics nowhere while alive. It keeps no state, so
/// threads may share it (a capture buffer could not be shared); the process's
/// own std::cout is synchronised with stdio, which locks, as in a real host.
class DiscardStdout {
 public:
  DiscardStdout() : saved_(std::cout.rdbuf(&sink_)) {}
  ~DiscardStdout() { std::cout.rdbuf(saved_); }
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  struct Sink : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  } sink_;
  std::streambuf* saved_;
};

/// Deletes a device through the host's base, as the host does.
struct DeviceDeleter {
  void operator()(ZavroController* d) const { delete static_cast<VDeviceInterface*>(d); }
};
using DevicePtr = std::unique_ptr<ZavroController, DeviceDeleter>;

inline DevicePtr make_device() {
  auto provider = plugin().device_provider();
  // ZavroController's type info is private to the plug-in; the chain is
  // single inheritance, so a static downcast is exact.
  return DevicePtr(static_cast<ZavroController*>(provider->create()));
}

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

  void SetUp() override {
    testing_support::fix_time_zone();
    device_ = testing_support::make_device();
    host_ = std::make_unique<hostrt::DeviceHost>(device_.get(), kDataId);
  }
  void TearDown() override {
    host_.reset();
    device_.reset();
  }

  ZavroController& dev() { return *device_; }
  hostrt::DeviceHost& host() { return *host_; }

  /// Runs one complete round, replying to the k-th read with values[k].
  void run_round(const std::vector<std::uint16_t>& values) {
    dev().RefreshStatus();
    for (std::uint16_t v : values) {
      ASSERT_TRUE(host().pending.has_value());
      host().deliver(v);
    }
  }

  testing_support::DevicePtr device_;
  std::unique_ptr<hostrt::DeviceHost> host_;
  hostrt::StdoutCapture out_;
};
