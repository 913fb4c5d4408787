// Shared set-up of the fuzzers: the real plug-in on a recording stand-in host,
// with the plug-in's diagnostics discarded.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "harness/device_harness.h"

namespace fuzzing {

/// A fresh device of the real plug-in on a recording stand-in host, its
/// diagnostics discarded (a fuzzer prints only its findings).
struct Rig : harness::HostedDevice {
  Rig() : HostedDevice(77) { harness::discard_stdout_for_good(); }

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
