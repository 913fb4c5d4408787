// The controller the tool drives, as the tool knows it: its registers and how
// the screens show them, the names its commands go by, what tells a unit is
// this controller, the registers a round's summary and watch's panel show,
// and the control codes the plug-in answers. This is the one file of the
// tool that reaches into the driver (zavrocontroller/): the rest of the tool
// sees the controller through these names alone, so what the driver's tables
// gain the tool has, and what the tool assumes of the controller is read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zavrocontroller/command_tables.h"
#include "zavrocontroller/io_codes.h"
#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

namespace profile {

// The registers: the driver's register map, row for row.

/// A register: its record field, number and paging, the report's label, its
/// presentation, unit and code table.
using Register = zavro::RegisterSpec;
using CodeTable = zavro::CodeTable;
using CodeLabel = zavro::CodeLabel;
using Presentation = zavro::Presentation;
using Unit = zavro::Unit;

/// Every register, in record and polling order.
inline constexpr const auto& kRegisters = zavro::kRegisterMap;
using zavro::kRegisterCount;

/// The register of a record field; null when the map has none.
const Register* find_register(const char* field);

/// A register's Modbus address for a controller on register page `page`.
using zavro::register_address;
/// The last register page a controller can be set to (its "index").
using zavro::kLastPage;

/// A unit's symbol ("°C", "%"), empty for none.
using zavro::unit_symbol;
/// What the report shows for a coded value outside its table.
using zavro::kInvalidValueLabel;
/// The report's label of the update time.
using zavro::kUpdateTimeLabel;

// The record the plug-in publishes.

/// Bytes of a whole record.
constexpr std::size_t kRecordSize = sizeof(ZavroController_Data_t);

/// The update time a record carries, as the controller's clock gave it.
struct UpdateTime {
  int year, month, day, hour, minute, second;
};
/// None when `record` is not a whole record.
std::optional<UpdateTime> update_time(const std::vector<std::uint8_t>& record);

// The registers the screens single out.

/// The fault code: one bit per fault of its table, combined when several are
/// up at once.
inline constexpr const Register* kFaultCode = zavro::register_row("fault_code");
/// The readings watch draws trends of.
inline constexpr const Register* kTemperature = zavro::register_row("temperature");
inline constexpr const Register* kHumidity = zavro::register_row("humidity");
/// A round's one-line summary, in order.
inline constexpr const Register* kSummaryFields[] = {zavro::register_row("power_state"),
                                                     zavro::register_row("run_mode"),
                                                     zavro::register_row("run_state"),
                                                     kFaultCode,
                                                     kTemperature,
                                                     kHumidity,
                                                     zavro::register_row("fan_speed"),
                                                     zavro::register_row("season_mode")};
/// What a line of watch's device list shows, in order.
inline constexpr const Register* kListFields[] = {zavro::register_row("power_state"), kTemperature,
                                                  kHumidity};

/// Whether `r` is the fault code.
bool is_fault_code(const Register& r);

// What tells a unit is this controller: every register of the map answers
// where the map puts it (the paged ones at the unit's page, the shared ones,
// `paged` false, at their number), and its judged registers hold values of
// their tables.

/// Whether a value of `r` outside its code table says the unit is not this
/// controller: a coded register whose table lists every value it takes. The
/// fault code's bits combine, so its table is not judged.
bool judged(const Register& r);

// The commands: the driver's tables of set points and switches.

using SetPoint = zavro::SetPointCommand;
using Switch = zavro::SwitchCommand;
inline constexpr const auto& kSetPoints = zavro::kSetPointCommands;
inline constexpr const auto& kSwitches = zavro::kSwitchCommands;

// The control codes the tool sends the plug-in, and the results it reads back.

using zavro::io::kRawWriteMultiple;
using zavro::io::kRawWriteSingle;
using zavro::io::kReportText;
using zavro::io::kResultQuery;
using zavro::io::kSetPoint;
using zavro::io::kSwitch;

using zavro::io::kResultConfirmed;
using zavro::io::kResultFailed;
using zavro::io::kResultPending;

}  // namespace profile

// The registers of a record as the tool shows them: read at their offset and
// presented as the status report presents them.

/// The register's raw value in a published record.
std::uint16_t field_value(const std::vector<std::uint8_t>& record, const profile::Register& r);

/// The value as a number: tenths as degrees, and a temperature as the signed
/// 16-bit number it is (a set point of -5 is written as 65531). The plug-in's
/// own report shows the plain reading; this is the tool's, for people.
double reading(const profile::Register& r, std::uint16_t value);

/// The value as the tool shows it: a coded value's label, or the reading to
/// six significant digits (253 tenths read 25.3).
std::string value_text(const profile::Register& r, std::uint16_t value);

/// value_text with the register's unit, "25.3 °C", "55 %".
std::string shown_text(const profile::Register& r, std::uint16_t value);

/// The faults whose bits `code` has set, by the names of the fault code's
/// table (each of its codes is one bit); bits the table does not name as
/// one hexadecimal number. Empty for 0.
std::vector<std::string> fault_names(std::uint16_t code);

/// A register as the tool's readings show it, with its unit: as the
/// register map presents it, except the fault code, whose bits are named
/// ("no fault" for 0, "超温或超湿+缺水" for 33) where the plug-in's report,
/// the host's text, has a label for single codes alone.
std::string reading_text(const profile::Register& r, std::uint16_t value);

/// The values whose readings are the widest a register shows, for columns
/// that must not move as values change; for the fault code, every named
/// bit at once unless `combined_faults` is false (one fault at a time).
std::vector<std::uint16_t> widest_values(const profile::Register& r, bool combined_faults = true);

/// Columns a text takes in a terminal (wide East Asian characters take two):
/// the report's labels are Chinese.
std::size_t display_width(const std::string& text);

/// `text` padded with spaces to `width` columns (left-aligned, or right-aligned).
std::string padded(const std::string& text, std::size_t width, bool right = false);

// The names the tool knows the commands by: a column of the driver's own
// command tables, so a command the driver gains is a name the tool has.

/// The switch command a friendly name (on, off, auto, ...) or a raw signal
/// identifier names; null when none.
const profile::Switch* find_switch(const std::string& name);
/// The set point a friendly name (fan-speed, season-mode, ...) or a raw
/// signal identifier names; null when none.
const profile::SetPoint* find_set_point(const std::string& name);

/// What a set point takes, as the register map knows it: a coded register's
/// codes with their labels, "1 (夏季) or 2 (冬季)"; a relative humidity's
/// "0..100 %"; for the others the unit, when there is one. For help and
/// refusals.
std::string set_point_values(const profile::SetPoint& row);

/// Whether the register map lets `value` be written to `row`'s register;
/// true where it knows no limit.
bool set_point_takes(const profile::SetPoint& row, long value);

/// The tool's name for a set point: its register's record field with dashes
/// ("outdoor-condition-temperature"), so a set name and the field that poll,
/// watch and history show are the same words.
std::string set_point_name(const profile::SetPoint& row);

/// The set name that replaced `name`, when `name` is one the tool once took
/// for another (a name that read as another register's field); empty
/// otherwise.
std::string renamed_set_point(const std::string& name);

/// Friendly names, for help and errors.
std::vector<std::string> switch_names();
std::vector<std::string> set_point_names();

}  // namespace zavroctl
