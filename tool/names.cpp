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

}  // namespace

const zavro::SwitchCommand* find_switch(const std::string& name) {
  return find_row(zavro::kSwitchCommands, name);
}

const zavro::SetPointCommand* find_set_point(const std::string& name) {
  return find_row(zavro::kSetPointCommands, name);
}

std::vector<std::string> switch_names() { return names_of(zavro::kSwitchCommands); }

std::vector<std::string> set_point_names() { return names_of(zavro::kSetPointCommands); }

}  // namespace zavroctl
