// Providers: what a plug-in hands the host so it can make devices.
#pragma once

#include "host/host_api.h"

class VDeviceInterface;

/// Base of every provider the host knows. Shared with the host through
/// std::shared_ptr; holds nothing but its virtual table.
class HOST_API Provider {
 public:
  Provider() = default;
  virtual ~Provider() {}
};

/// Provider of serial-port devices.
class HOST_API QorvSPDeviceProvider : public Provider {
 public:
  QorvSPDeviceProvider() = default;
  ~QorvSPDeviceProvider() override {}
  /// Makes a new, unconfigured device. Ownership passes to the caller, who
  /// deletes it through the virtual destructor. Failure is an exception.
  virtual VDeviceInterface* create() const = 0;
};
