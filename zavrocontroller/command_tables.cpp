// Command tables: set points (code 310) and switch/mode commands (code 320).
// Rows are compared top to bottom; identifiers are distinct. The tables are
// constant expressions, so a row naming a field the register map lacks does
// not build.
#include "zavrocontroller/command_tables.h"

namespace zavro {

constexpr std::array<SetPointCommand, kSetPointCount> kSetPointCommands = {{
    {"120830300010", 412, register_row("fan_speed"), "fan-speed"},
    // Manual cleaning shares the switch family's prefix but takes a value.
    {"140800300090", 414, register_row("manual_cleaning"), "manual-cleaning"},
    {"120830300020", 416, register_row("linkage_temperature"), "linkage-temperature"},
    {"120830300030", 418, register_row("linkage_humidity"), "linkage-humidity"},
    {"120830300040", 420, register_row("temperature_hysteresis"), "temperature-hysteresis"},
    {"120830300050", 422, register_row("humidity_hysteresis"), "humidity-hysteresis"},
    {"120830300060", 424, register_row("stop_temperature"), "stop-temperature"},
    {"120830300070", 426, register_row("restart_temperature"), "restart-temperature"},
    {"120830300080", 428, register_row("outdoor_condition_temperature"), "outdoor-temperature"},
    {"120830300090", 430, register_row("outdoor_condition_humidity"), "outdoor-humidity"},
    {"120830300100", 432, register_row("max_fan_speed"), "max-fan-speed"},
    {"120830300110", 434, register_row("low_temperature_protection"), "low-temperature-protection"},
    {"120830300120", 436, register_row("season_mode"), "season"},
}};

constexpr std::array<SwitchCommand, kSwitchCount> kSwitchCommands = {{
    {"140800280010", 100, register_row("power_state"), 1, "on"},
    {"140800300010", 102, register_row("power_state"), 0, "off"},
    {"140800300020", 400, register_row("run_mode"), 0, "auto"},
    {"140800300030", 402, register_row("run_mode"), 1, "cool"},
    {"140800300040", 404, register_row("run_mode"), 2, "vent"},
    {"140800300060", 406, register_row("linkage_control"), 0, "linkage-off"},
    {"140800300070", 408, register_row("linkage_control"), 1, "linkage-forced"},
    {"140800300080", 410, register_row("linkage_control"), 2, "linkage-auto"},
}};

}  // namespace zavro
