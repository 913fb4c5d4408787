#include "tool/names.h"

namespace zavroctl {

namespace {

/// The row the tool's name (a column of the driver's table) or a raw signal
/// identifier selects.
template <class Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& table, const std::string& name) {
  for (const Row& row : table) {
    if (name == row.name) return &row;
  }
  return zavro::find_command(table, name);
}

template <class Row, std::size_t N>
std::vector<std::string> names_of(const std::array<Row, N>& table) {
  std::vector<std::string> v;
  for (const Row& row : table) v.push_back(row.name);
  return v;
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

const zavro::SwitchCommand* find_switch(const std::string& name) {
  return find_row(zavro::kSwitchCommands, name);
}

const zavro::SetPointCommand* find_set_point(const std::string& name) {
  return find_row(zavro::kSetPointCommands, name);
}

std::vector<std::string> switch_names() { return names_of(zavro::kSwitchCommands); }

std::vector<std::string> set_point_names() { return names_of(zavro::kSetPointCommands); }

}  // namespace zavroctl
