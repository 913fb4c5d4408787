// Loads a device plug-in the way the host does: dlopen, then get_providers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"

namespace hostrt {

class Plugin {
 public:
  /// Loads `path` with RTLD_NOW; throws std::runtime_error naming the path
  /// and the loader's message when it cannot be loaded or has no entry.
  explicit Plugin(const std::string& path);
  /// Unloads the library. Everything made from it must be gone by then.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  /// Calls the plug-in's get_providers.
  std::vector<std::shared_ptr<Provider>> providers() const;
  /// The first provider, as the serial-device provider it must be.
  std::shared_ptr<QorvSPDeviceProvider> device_provider() const;

  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  using Entry = std::vector<std::shared_ptr<Provider>> (*)();
  Entry entry_ = nullptr;
};

/// Path of the plug-in built alongside the runtime (set at build time); once
/// installed from a package, where the plug-in's package puts it.
std::string default_plugin_path();

}  // namespace hostrt
