// Shared set-up of the fuzzers: the real plug-in on a recording stand-in host,
// with the plug-in's diagnostics discarded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <streambuf>

#include "runtime/device_host.h"
#include "runtime/plugin_loader.h"
#include "zavrocontroller/zavro_controller.h"

namespace fuzzing {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline hostrt::Plugin& plugin() {
  static hostrt::Plugin* p = [] {
    setenv("TZ", "CST-8", 1);
    tzset();
    static NullBuffer sink;
    std::cout.rdbuf(&sink);
    return new hostrt::Plugin(hostrt::default_plugin_path());
  }();
  return *p;
}

struct Deleter {
  void operator()(ZavroController* d) const { delete static_cast<VDeviceInterface*>(d); }
};

/// A fresh device and its host, torn down in the right order.
struct Rig {
  Rig()
      : device(static_cast<ZavroController*>(plugin().device_provider()->create())),
        host(std::make_unique<hostrt::DeviceHost>(device.get(), 77)) {}
  ~Rig() { host.reset(); }
  std::unique_ptr<ZavroController, Deleter> device;
  std::unique_ptr<hostrt::DeviceHost> host;

  void configure(int mode, int page) {
    Json::Value config;
    config["appSetting"]["b_mode"] = mode;
    config["appSetting"]["index"] = page;
    device->InitSetting(config);
  }
  /// Runs a whole polling round with values derived from `seed`.
  void round(std::uint16_t seed) {
    device->RefreshStatus();
    for (int i = 0; i < 23 && host->pending; ++i)
      host->deliver(static_cast<std::uint16_t>(seed * 31 + i * 257));
  }
};

/// Reads fixed-size values off the front of the fuzz input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T v{};
    for (std::size_t i = 0; i < sizeof(T) && pos_ < size_; ++i)
      v = static_cast<T>((static_cast<std::uint64_t>(v) << 8) | data_[pos_++]);
    return v;
  }
  const std::uint8_t* rest() const { return data_ + pos_; }
  std::size_t rest_size() const { return size_ - pos_; }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

/// The invariant every command path keeps.
inline void check_result(const ZavroController& d) {
  const int r = d.control_result_.load();
  if (r != -1 && r != 1 && r != 3) std::abort();
}

}  // namespace fuzzing
