// The controller's alarms: one row per alarm, in reporting order. Each alarm
// watches one coded register of the register map and is named by the label
// the status report shows for the value that raises it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zavrocontroller/register_map.h"

namespace zavro {

struct AlarmSpec {
  const char* id;           ///< alarm identifier reported to the host
  const RegisterSpec* reg;  ///< the watched register
  std::uint16_t code;       ///< value that raises the alarm
};

constexpr std::size_t kAlarmCount = 4;
extern const std::array<AlarmSpec, kAlarmCount> kAlarms;

/// The alarm's name: the report's label for its code.
const char* alarm_name(const AlarmSpec& alarm);

/// Whether `record` shows the alarm's state. The comparison uses the bits of
/// the register's code table (the running state by its low byte, the fault
/// code as a whole), so it agrees with the report's label.
bool alarm_raised(const AlarmSpec& alarm, const ZavroController_Data_t& record);

}  // namespace zavro
