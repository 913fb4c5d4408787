#include "zavrocontroller/alarm_table.h"

#include <cstring>

namespace zavro {
namespace {

// Rows of kRegisterMap.
constexpr std::size_t kRunStateRow = 2;
constexpr std::size_t kFaultCodeRow = 3;

}  // namespace

const std::array<AlarmSpec, kAlarmCount> kAlarms = {{
    {"12080027001", kRunStateRow, 0},     // offline
    {"12080027002", kFaultCodeRow, 1},    // over-temperature or over-humidity
    {"12080027003", kFaultCodeRow, 2},    // temperature and humidity transmitter invalid
    {"12080027004", kFaultCodeRow, 256},  // protection
}};

const char* alarm_name(const AlarmSpec& alarm) {
  return translate(*kRegisterMap[alarm.row].codes, alarm.code);
}

bool alarm_raised(const AlarmSpec& alarm, const ZavroController_Data_t& record) {
  const RegisterSpec& reg = kRegisterMap[alarm.row];
  std::uint16_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + reg.offset, sizeof value);
  return (value & reg.codes->mask) == alarm.code;
}

}  // namespace zavro
