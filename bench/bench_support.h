// Shared pieces of the benchmarks: the real plug-in loaded as the host does,
// cheap host calls (no recorder attached), diagnostics discarded, and an
// allocation counter.
#pragma once

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <streambuf>

#include "runtime/plugin_loader.h"
#include "zavrocontroller/zavro_controller.h"

namespace benchsupport {

/// Heap allocations and bytes since the process started (see alloc_counter.cpp).
struct AllocStats {
  unsigned long long count = 0;
  unsigned long long bytes = 0;
  long long live_bytes = 0;
};
AllocStats alloc_stats();

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

/// The diagnostics lines go nowhere, for the plug-in and the floors alike.
inline void silence_stdout() {
  static NullBuffer sink;
  std::cout.rdbuf(&sink);
}

inline hostrt::Plugin& plugin() {
  static hostrt::Plugin* p = [] {
    setenv("TZ", "CST-8", 1);
    tzset();
    silence_stdout();
    return new hostrt::Plugin(hostrt::default_plugin_path());
  }();
  return *p;
}

struct Deleter {
  void operator()(ZavroController* d) const { delete static_cast<VDeviceInterface*>(d); }
};
using DevicePtr = std::unique_ptr<ZavroController, Deleter>;

inline DevicePtr make_device() {
  return DevicePtr(static_cast<ZavroController*>(plugin().device_provider()->create()));
}

/// One whole polling round as the host delivers it: RefreshStatus, then 23
/// replies straight into process_payload.
inline void run_round(SPModbus& dev, std::uint16_t seed) {
  static_cast<QorvSPDevice&>(dev).RefreshStatus();
  for (int i = 0; i < 23; ++i) {
    dev.reply_value_ = static_cast<std::uint16_t>(seed + i);
    dev.process_payload(SPModbus::TAB_HOLDING_REGISTERS, 0);
  }
}

}  // namespace benchsupport
