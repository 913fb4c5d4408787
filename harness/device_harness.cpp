/*
 * Loads the plug-in on first use and builds devices from it: a HostedDevice calls make_device(),
 * which goes through plugin(), so the time zone is set before the first device exists.
 */
#include "harness/device_harness.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace harness {

void use_test_time_zone() {
  // POSIX counts offsets west of Greenwich as positive, so CST-8 means UTC+8.
  setenv("TZ", "CST-8", 1);
  tzset();
}

hostrt::Plugin& plugin() {
  static hostrt::Plugin* loaded = [] {
    use_test_time_zone();
    return new hostrt::Plugin(hostrt::default_plugin_path());
  }();
  return *loaded;
}

void DeviceDeleter::operator()(ZavroController* d) const {
  delete static_cast<VDeviceInterface*>(d);
}

DevicePtr make_device() {
  // ZavroController's type info is private to the plug-in; the chain is
  // single inheritance, so a static downcast is exact.
  return DevicePtr(static_cast<ZavroController*>(plugin().device_provider()->create()));
}

// The class declares device before host, so device is already built when device.get() is read
// here.
HostedDevice::HostedDevice(std::uint32_t data_id)
    : device(make_device()), host(std::make_unique<hostrt::DeviceHost>(device.get(), data_id)) {}

void HostedDevice::configure(int mode, int page) {
  Json::Value config;
  config["appSetting"]["b_mode"] = mode;
  config["appSetting"]["index"] = page;
  device->InitSetting(config);
}

DiscardStdout::DiscardStdout() : saved_(std::cout.rdbuf(&sink_)) {}
DiscardStdout::~DiscardStdout() { std::cout.rdbuf(saved_); }

// The static is built on the first call and puts the stream buffer back at exit; later calls
// change nothing.
void discard_stdout_for_good() { static DiscardStdout quiet; }

}  // namespace harness
