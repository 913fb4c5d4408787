// The controller's commands as data: the set points (code 310) and the
// switch and mode commands (code 320), each a table of signal identifiers
// that the dispatcher, the tests and the bench tool walk. Each row names the
// register-map row it writes; the bench tool's name for it is a column here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zavrocontroller/register_map.h"

namespace zavro {

/// One adjustable value: the caller supplies the value to write.
struct SetPointCommand {
  std::string_view signal_id;  ///< identifier the host names the value by
  int step;                    ///< exchange step while its write is pending
  const RegisterSpec* reg;     ///< written, and read back by the poll chain
  const char* name;            ///< the bench tool's name for it
};

/// One switch or mode command: the identifier fixes the value to write.
struct SwitchCommand {
  std::string_view signal_id;
  int step;
  const RegisterSpec* reg;
  std::uint16_t value;  ///< value written (and expected in the echo)
  const char* name;
};

constexpr std::size_t kSetPointCount = 13;
constexpr std::size_t kSwitchCount = 8;
extern const std::array<SetPointCommand, kSetPointCount> kSetPointCommands;
extern const std::array<SwitchCommand, kSwitchCount> kSwitchCommands;

/// First row whose identifier equals `id` as a whole text (length included,
/// so a trailing byte such as a line end or a zero byte matches nothing);
/// null when none does. The identifiers of a table share their leading
/// digits, so they are compared from the last one: a row that is not the one
/// is passed after a digit or two.
template <class Row, std::size_t N>
const Row* find_command(const std::array<Row, N>& table, std::string_view id) {
  for (const Row& row : table) {
    if (row.signal_id.size() != id.size()) continue;
    std::size_t i = id.size();
    while (i > 0 && row.signal_id[i - 1] == id[i - 1]) --i;
    if (i == 0) return &row;
  }
  return nullptr;
}

}  // namespace zavro
