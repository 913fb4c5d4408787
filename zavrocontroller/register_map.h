// The controller's register map: one row per polled register, in record and
// polling order. The poll chain, the status report, the commands and the bench
// tool all walk this one table.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "zavrocontroller/record.h"

namespace zavro {

/// One coded value and the label the status report shows for it.
struct CodeLabel {
  std::uint16_t code;
  const char* label;
};

/// Translation of a coded register. Values not listed read "无效值".
struct CodeTable {
  const CodeLabel* entries;
  std::size_t size;
  std::uint16_t mask;  ///< bits that take part in the comparison
};

/// How the status report shows a register.
enum class Presentation : std::uint8_t {
  kNumber,  ///< the value as a number
  kTenths,  ///< the value divided by 10
  kCoded,   ///< a label from `codes`
};

struct RegisterSpec {
  const char* field;    ///< record field name
  std::uint8_t offset;  ///< byte offset of the field in the record
  std::uint16_t number; ///< register number N
  bool paged;           ///< at page*256 + N when true, at N otherwise
  const char* label;    ///< status report key
  Presentation presentation;
  const CodeTable* codes;  ///< for kCoded
};

constexpr std::size_t kRegisterCount = 23;
extern const std::array<RegisterSpec, kRegisterCount> kRegisterMap;

/// Label shown for a coded value outside its table.
extern const char* const kInvalidValueLabel;

/// Modbus address of a register for a controller on register page `page`:
/// page * 256 + N. Pages outside 0..255 give addresses that do not fit 16
/// bits; they are passed on for the host to refuse, and an address that does
/// not even fit an int is pinned to the int range so it cannot wrap around
/// onto a valid address of another controller.
inline int register_address(std::uint16_t number, bool paged, int page) {
  if (!paged) return number;
  const long long address = static_cast<long long>(page) * 256 + number;
  if (address > INT_MAX) return INT_MAX;
  if (address < INT_MIN) return INT_MIN;
  return static_cast<int>(address);
}
inline int register_address(const RegisterSpec& r, int page) {
  return register_address(r.number, r.paged, page);
}

/// Label for a coded value, "无效值" when the table does not list it.
const char* translate(const CodeTable& table, std::uint16_t value);

/// Index of the row for a record field name, or kRegisterCount.
std::size_t find_register(const char* field);

}  // namespace zavro
