// The provider the plug-in hands the host: it makes cooler-controller devices.
#pragma once

#include "host/provider.h"

class ZavroControllerProvider : public QorvSPDeviceProvider {
 public:
  ZavroControllerProvider() = default;
  ~ZavroControllerProvider() override;
  /// A new ZavroController with its constructor defaults; the caller owns it.
  VDeviceInterface* create() const override;
};
