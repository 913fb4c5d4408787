// The plug-in's one entry point: the host finds it by name.
#include "plugin/entry.h"

#include <utility>

#include "plugin/zavro_controller_provider.h"

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<Provider> provider = std::make_shared<ZavroControllerProvider>();
  providers.push_back(std::move(provider));
  return providers;
}
