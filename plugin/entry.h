// The entry point a host looks up in a device plug-in.
#pragma once

#include <memory>
#include <vector>

#include "host/provider.h"

// C linkage only fixes the symbol's name; host and plug-in are both C++.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

/// Type of get_providers, for hosts that look it up with dlsym.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
