#include "runtime/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <stdexcept>

namespace hostrt {

Plugin::Plugin(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* err = dlerror();
    throw std::runtime_error("cannot load plug-in " + path + ": " + (err ? err : "unknown error"));
  }
  void* sym = dlsym(handle_, "get_providers");
  if (!sym) {
    dlclose(handle_);
    handle_ = nullptr;
    throw std::runtime_error("plug-in " + path + " has no get_providers entry");
  }
  entry_ = reinterpret_cast<Entry>(sym);
}

Plugin::~Plugin() {
  if (handle_) dlclose(handle_);
}

std::vector<std::shared_ptr<Provider>> Plugin::providers() const { return entry_(); }

std::shared_ptr<QorvSPDeviceProvider> Plugin::device_provider() const {
  auto list = providers();
  if (list.empty()) throw std::runtime_error("plug-in offers no provider");
  // The provider's type info is private to the plug-in, so no dynamic_cast:
  // every provider of a serial-device plug-in is a QorvSPDeviceProvider.
  return std::static_pointer_cast<QorvSPDeviceProvider>(list.front());
}

std::string default_plugin_path() {
#ifdef ZAVRO_PLUGIN_INSTALLED
  // The build tree is not on the unit the packages were installed on.
  if (access(ZAVRO_PLUGIN_PATH, F_OK) != 0) return ZAVRO_PLUGIN_INSTALLED;
#endif
#ifdef ZAVRO_PLUGIN_PATH
  return ZAVRO_PLUGIN_PATH;
#else
  return "zavrocontroller.so";
#endif
}

}  // namespace hostrt
