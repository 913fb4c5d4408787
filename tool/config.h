// Device configurations as the tool hands them to the plug-in: read from a
// file (one object or an array of them) or built from --index/--mode, and
// checked before anything is started, with the rules the plug-in and the
// host base read them by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/json.h"
#include "tool/cli.h"

namespace zavroctl {

/// Largest configuration file read; a configuration is a few KiB.
constexpr long kMaxConfigBytes = 1024 * 1024;
/// Deepest nesting the reader accepts.
constexpr int kMaxConfigDepth = 64;

struct DeviceConfig {
  Json::Value json;  ///< what InitSetting gets ("unit" filled in)
  std::uint32_t data_id = 0;
  int unit = 1;
  int page = 0;  ///< appSetting.index as the plug-in reads it
  int mode = 1;  ///< appSetting.b_mode as the plug-in reads it
};

/// Reads the JSON of a configuration file. Throws Failure (66 missing, 65
/// too large, not JSON, trailing text, too deep) naming the file.
Json::Value read_config_file(const std::string& path);

/// The devices that `options` configure, checked: an object or a non-empty
/// array of objects, data ids unique and 0..4294967295, units 1..247, pages
/// 0..255, settings of the right type. Throws Failure (65) naming the device
/// and the key.
std::vector<DeviceConfig> device_configs(const Plan& options);

}  // namespace zavroctl
