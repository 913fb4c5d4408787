/*
 * Pairs alarms with coded registers; name and condition both go through the register's code table,
 * so neither pointer may be null.
 */
#include "zavrocontroller/alarm_table.h"

namespace zavro {

constexpr std::array<AlarmSpec, kAlarmCount> kAlarms = {{
    {"12080027001", register_row("run_state"), 0},     // offline
    {"12080027002", register_row("fault_code"), 1},    // over-temperature or over-humidity
    {"12080027003", register_row("fault_code"), 2},    // transmitter invalid
    {"12080027004", register_row("fault_code"), 256},  // protection
}};

const char* alarm_name(const AlarmSpec& alarm) { return translate(*alarm.reg->codes, alarm.code); }

bool alarm_raised(const AlarmSpec& alarm, const ZavroController_Data_t& record) {
  // Equality, not a bit test: under a full mask, a fault_code of 3 matches neither code 1 nor code
  // 2.
  return (read_register(&record, *alarm.reg) & alarm.reg->codes->mask) == alarm.code;
}

}  // namespace zavro
