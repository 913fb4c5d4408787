// The entry point a host looks up in a device plug-in.
#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

extern "C" std::vector<std::shared_ptr<Provider>> get_providers();

/// Type of get_providers, for hosts that look it up with dlsym.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
