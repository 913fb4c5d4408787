// The real zavrocontroller.so on the stand-in host, as the tests, benchmarks
// and fuzzers drive it: the plug-in loaded the way the host loads it, devices
// made by its provider and deleted through the host's base, and the process
// settings their results depend on (time zone, the plug-in's diagnostics).
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>

#include "runtime/device_host.h"
#include "runtime/plugin_loader.h"
#include "zavrocontroller/zavro_controller.h"

namespace harness {

/// Fixes the process's time zone (China Standard Time, as on the units), so
/// local times do not depend on the machine. Call it before anything reads
/// local time; plugin() does.
void use_test_time_zone();

/// The plug-in, loaded once per process (in the test time zone) and kept
/// loaded until exit.
hostrt::Plugin& plugin();

/// Deletes a device through the host's base, as the host does.
struct DeviceDeleter {
  void operator()(ZavroController* d) const;
};
using DevicePtr = std::unique_ptr<ZavroController, DeviceDeleter>;

/// A new device from the plug-in's provider, unconfigured.
DevicePtr make_device();

/// A new device on a recording stand-in host that gives it `data_id`; the host
/// goes first on destruction, as the real host detaches before deleting.
struct HostedDevice {
  explicit HostedDevice(std::uint32_t data_id);

  /// Hands the device {"appSetting":{"b_mode":mode,"index":page}}.
  void configure(int mode, int page);

  DevicePtr device;
  std::unique_ptr<hostrt::DeviceHost> host;
};

/// Sends the process's standard output stream nowhere while alive. It keeps no
/// state, so threads may share it (a capture buffer could not be shared); the
/// process's own std::cout is synchronised with stdio, which locks, as in a
/// real host.
class DiscardStdout {
 public:
  DiscardStdout();
  ~DiscardStdout();
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  struct Sink : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  } sink_;
  std::streambuf* saved_;
};

/// Sends the standard output stream nowhere for the rest of the process.
void discard_stdout_for_good();

}  // namespace harness
