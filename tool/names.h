// The names the tool knows the driver's commands by: a column of the driver's
// own command tables, so a command the driver gains is a name the tool has.
#pragma once

#include <string>
#include <vector>

#include "zavrocontroller/command_tables.h"

namespace zavroctl {

/// The switch command a friendly name (on, off, auto, ...) or a raw signal
/// identifier names; null when none.
const zavro::SwitchCommand* find_switch(const std::string& name);
/// The set point a friendly name (fan-speed, season, ...) or a raw signal
/// identifier names; null when none.
const zavro::SetPointCommand* find_set_point(const std::string& name);

/// What a set point takes, as the register map knows it: a coded register's
/// codes with their labels, "1 (夏季) or 2 (冬季)"; a relative humidity's
/// "0..100 %"; for the others the unit, when there is one. For help and
/// refusals.
std::string set_point_values(const zavro::SetPointCommand& row);

/// Whether the register map lets `value` be written to `row`'s register;
/// true where it knows no limit.
bool set_point_takes(const zavro::SetPointCommand& row, long value);

/// The tool's name for a set point: its register's record field with dashes
/// ("outdoor-condition-temperature"), so a set name and the field that poll,
/// watch and history show are the same words.
std::string set_point_name(const zavro::SetPointCommand& row);

/// The set name that replaced `name`, when `name` is one the tool once took
/// for another (a name that read as another register's field); empty
/// otherwise.
std::string renamed_set_point(const std::string& name);

/// Friendly names, for help and errors.
std::vector<std::string> switch_names();
std::vector<std::string> set_point_names();

}  // namespace zavroctl
