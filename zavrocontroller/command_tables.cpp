// Command tables: set points (code 310) and switch/mode commands (code 320).
// Rows are compared top to bottom; identifiers are distinct.
#include "zavrocontroller/command_tables.h"

namespace zavro {

const std::array<SetPointCommand, kSetPointCount> kSetPointCommands = {{
    {"120830300010", 412, 23, true, "fan_speed"},
    // Manual cleaning shares the switch family's prefix but takes a value.
    {"140800300090", 414, 30, true, "manual_cleaning"},
    {"120830300020", 416, 35, true, "linkage_temperature"},
    {"120830300030", 418, 36, true, "linkage_humidity"},
    {"120830300040", 420, 37, true, "temperature_hysteresis"},
    {"120830300050", 422, 38, true, "humidity_hysteresis"},
    {"120830300060", 424, 39, true, "stop_temperature"},
    {"120830300070", 426, 40, true, "restart_temperature"},
    {"120830300080", 428, 53, false, "outdoor_condition_temperature"},
    {"120830300090", 430, 54, false, "outdoor_condition_humidity"},
    {"120830300100", 432, 52, false, "max_fan_speed"},
    {"120830300110", 434, 55, false, "low_temperature_protection"},
    {"120830300120", 436, 59, false, "season_mode"},
}};

const std::array<SwitchCommand, kSwitchCount> kSwitchCommands = {{
    {"140800280010", 100, 17, true, 1, "power_state"},       // switch on
    {"140800300010", 102, 17, true, 0, "power_state"},       // switch off
    {"140800300020", 400, 18, true, 0, "run_mode"},          // automatic
    {"140800300030", 402, 18, true, 1, "run_mode"},          // cooling
    {"140800300040", 404, 18, true, 2, "run_mode"},          // ventilation
    {"140800300060", 406, 28, false, 0, "linkage_control"},  // linkage off
    {"140800300070", 408, 28, false, 1, "linkage_control"},  // linkage forced
    {"140800300080", 410, 28, false, 2, "linkage_control"},  // linkage automatic
}};

}  // namespace zavro
