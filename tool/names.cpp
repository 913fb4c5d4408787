#include "tool/names.h"

namespace zavroctl {

namespace {

/// The row the tool's name (`name_of` the row) or a raw signal identifier
/// selects.
template <class Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& table, const std::string& name,
                    std::string (*name_of)(const Row&)) {
  for (const Row& row : table) {
    if (name == name_of(row)) return &row;
  }
  return zavro::find_command(table, name);
}

template <class Row, std::size_t N>
std::vector<std::string> names_of(const std::array<Row, N>& table,
                                  std::string (*name_of)(const Row&)) {
  std::vector<std::string> v;
  for (const Row& row : table) v.push_back(name_of(row));
  return v;
}

std::string switch_name(const zavro::SwitchCommand& row) { return row.name; }

/// Set names the tool took before its names were the register map's: each
/// with the field whose name replaced it. "outdoor-temperature" wrote the
/// outdoor condition's set point (register 53) while the reading of register
/// 25 is outdoor_temperature everywhere else.
struct RetiredName {
  const char* name;
  const char* field;
};
constexpr RetiredName kRetiredSetNames[] = {
    {"outdoor-temperature", "outdoor_condition_temperature"},
    {"outdoor-humidity", "outdoor_condition_humidity"},
    {"season", "season_mode"},
};

std::string dashed(const char* field) {
  std::string name = field;
  for (char& c : name) c = c == '_' ? '-' : c;
  return name;
}

/// Limits a unit of the register map sets by itself: a relative humidity is
/// a share of saturation.
struct UnitLimits {
  zavro::Unit unit;
  long low, high;
};
constexpr UnitLimits kUnitLimits[] = {{zavro::Unit::kPercent, 0, 100}};

const UnitLimits* limits_of(const zavro::RegisterSpec& r) {
  for (const auto& l : kUnitLimits) {
    if (l.unit == r.unit) return &l;
  }
  return nullptr;
}

}  // namespace

std::string set_point_values(const zavro::SetPointCommand& row) {
  const zavro::RegisterSpec& r = *row.reg;
  if (r.codes != nullptr) {
    std::string text;
    for (std::size_t i = 0; i < r.codes->size; ++i) {
      const zavro::CodeLabel& c = r.codes->entries[i];
      text += std::string(i == 0                   ? ""
                          : i + 1 == r.codes->size ? " or "
                                                   : ", ") +
              std::to_string(c.code) + " (" + c.label + ")";
    }
    return text;
  }
  const std::string unit = zavro::unit_symbol(r.unit);
  if (const UnitLimits* l = limits_of(r)) {
    return std::to_string(l->low) + ".." + std::to_string(l->high) + " " + unit;
  }
  return unit.empty() ? "a number" : "a number of " + unit;
}

bool set_point_takes(const zavro::SetPointCommand& row, long value) {
  const zavro::RegisterSpec& r = *row.reg;
  if (r.codes != nullptr) {
    for (std::size_t i = 0; i < r.codes->size; ++i) {
      if (r.codes->entries[i].code == value) return true;
    }
    return false;
  }
  const UnitLimits* l = limits_of(r);
  return l == nullptr || (value >= l->low && value <= l->high);
}

std::string set_point_name(const zavro::SetPointCommand& row) { return dashed(row.reg->field); }

std::string renamed_set_point(const std::string& name) {
  for (const RetiredName& r : kRetiredSetNames) {
    if (name == r.name) return dashed(r.field);
  }
  return std::string();
}

const zavro::SwitchCommand* find_switch(const std::string& name) {
  return find_row(zavro::kSwitchCommands, name, switch_name);
}

const zavro::SetPointCommand* find_set_point(const std::string& name) {
  return find_row(zavro::kSetPointCommands, name, set_point_name);
}

std::vector<std::string> switch_names() { return names_of(zavro::kSwitchCommands, switch_name); }

std::vector<std::string> set_point_names() {
  return names_of(zavro::kSetPointCommands, set_point_name);
}

}  // namespace zavroctl
