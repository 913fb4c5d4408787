/*
 * Turns the raw 16-bit registers of a published record into numbers, labels and aligned terminal
 * text, and resolves the names of switches and set points to rows of the driver's tables. A value
 * usually passes from field_value through reading and value_text to shown_text or reading_text,
 * with the fault code taking its own path through fault_names. Command names are matched by one
 * shared lookup, while set_point_values and set_point_takes describe and check the same limits.
 * Nothing here keeps state between calls; returned row pointers lead into the constant tables.
 */
#include "tool/profile.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace zavroctl {

namespace profile {

// The driver's lookup gives an index, and one at or past kRegisterCount means the field is
// unknown. It is turned into null here so that callers need no sentinel.
const Register* find_register(const char* field) {
  const std::size_t i = zavro::find_register(field);
  return i < kRegisterCount ? &kRegisters[i] : nullptr;
}

// The exact size check comes first because the copy takes sizeof(r) bytes whatever the vector
// holds. Copying into a local struct also avoids reading the byte buffer through a struct pointer.
std::optional<UpdateTime> update_time(const std::vector<std::uint8_t>& record) {
  if (record.size() != kRecordSize) return std::nullopt;
  ZavroController_Data_t r;
  std::memcpy(&r, record.data(), sizeof(r));
  return UpdateTime{r.update_year, r.update_month,  r.update_day,
                    r.update_hour, r.update_minute, r.update_second};
}

// Compares the address of the table, not its contents: a register counts as the fault code only if
// it points at this very table.
bool is_fault_code(const Register& r) { return r.codes == &zavro::codes::kFaultCode; }

bool judged(const Register& r) { return r.codes != nullptr && !is_fault_code(r); }

}  // namespace profile

namespace {

/// The tool's words for a fault code without a fault bit set.
constexpr char kNoFault[] = "no fault";

}  // namespace

// The registers as the tool shows them.

std::uint16_t field_value(const std::vector<std::uint8_t>& record, const profile::Register& r) {
  // Both bytes of the register must lie inside the record. A shorter record reads as 0, the same
  // result as a register that holds 0.
  if (record.size() < r.offset + sizeof(std::uint16_t)) return 0;
  return zavro::read_register(record.data(), r);
}

double reading(const profile::Register& r, std::uint16_t value) {
  if (r.unit != profile::Unit::kCelsius) return zavro::shown_value(r, value).number;
  // In single precision, as the report's numbers are.
  const float degrees = static_cast<std::int16_t>(value);
  // The cast above makes 65531 into -5, which in tenths reads -0.5. Dividing by 10.0f keeps the
  // arithmetic in float.
  return r.presentation == profile::Presentation::kTenths ? degrees / 10.0f : degrees;
}

std::string value_text(const profile::Register& r, std::uint16_t value) {
  // Coded registers leave before reading is called. Their row must have a code table, since the
  // pointer is dereferenced unchecked.
  if (r.presentation == profile::Presentation::kCoded) return zavro::translate(*r.codes, value);
  std::ostringstream o;
  o << reading(r, value);  // six significant digits: 253 tenths read 25.3
  return o.str();
}

std::string shown_text(const profile::Register& r, std::uint16_t value) {
  const std::string unit = profile::unit_symbol(r.unit);
  return value_text(r, value) + (unit.empty() ? "" : " " + unit);
}

// Names come in table order, not bit order. For 33 (0x0021) the entries for 0x0001 and 0x0020
// match and nothing is left over. The test needs non-zero table codes, because an entry of 0 would
// match every value.
std::vector<std::string> fault_names(std::uint16_t code) {
  std::vector<std::string> names;
  std::uint16_t named = 0;
  const profile::CodeTable& table = zavro::codes::kFaultCode;
  for (std::size_t i = 0; i < table.size; ++i) {
    const std::uint16_t bit = table.entries[i].code;
    named = static_cast<std::uint16_t>(named | bit);
    if ((code & bit) == bit) names.emplace_back(table.entries[i].label);
  }
  // Bits that no entry covers are kept as one number, so an unknown fault still shows. With 0x4000
  // and 0x8000 both unnamed and set, the text is "0xC000".
  if (const std::uint16_t rest = static_cast<std::uint16_t>(code & ~named)) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", static_cast<unsigned>(rest));
    names.emplace_back(text);
  }
  return names;
}

// Several faults are joined with "+". An empty list, which only code 0 gives, becomes the "no
// fault" text.
std::string reading_text(const profile::Register& r, std::uint16_t value) {
  if (!profile::is_fault_code(r)) return shown_text(r, value);
  std::string text;
  for (const auto& name : fault_names(value)) text += (text.empty() ? "" : "+") + name;
  return text.empty() ? kNoFault : text;
}

std::vector<std::uint16_t> widest_values(const profile::Register& r, bool combined_faults) {
  // The ends of the signed and unsigned ranges; a code one of its table's
  // or none of them (无效值); a fault code none, each named bit, or all.
  const bool fault = profile::is_fault_code(r);
  std::vector<std::uint16_t> values = {0};
  // As a temperature 0x8000 reads -32768, or -3276.8 in tenths; as an unsigned number 0xFFFF reads
  // 65535. The fault code goes without these, since 0xFFFF would also add the hexadecimal text of
  // any unnamed bits.
  if (!fault) values.insert(values.end(), {0x7FFF, 0x8000, 0xFFFF});
  if (r.codes == nullptr) return values;
  std::uint16_t all = 0;
  for (std::size_t i = 0; i < r.codes->size; ++i) {
    values.push_back(r.codes->entries[i].code);
    all = static_cast<std::uint16_t>(all | r.codes->entries[i].code);
  }
  if (fault && combined_faults) values.push_back(all);
  return values;
}

// Decodes UTF-8 by hand: the lead byte gives the sequence length and, masked, the top bits of the
// code point. 夏 is E5 A4 8F: length 3, 0xE5 & 0x0F = 5, and the two following bytes make it
// 0x590F, which lies in a wide range and adds 2. The inner loop stops at the end of the text, so a
// cut-off last character does not read past it.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // CJK, Hangul, full-width forms: two columns.
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6);
    width += wide ? 2 : 1;
    i += length;
  }
  return width;
}

// Pads by columns, not bytes: 夏季 is six bytes but four columns, so a width of 6 adds two spaces.
// Text that is already wide enough comes back whole, never cut.
std::string padded(const std::string& text, std::size_t width, bool right) {
  const std::size_t w = display_width(text);
  const std::string fill(w < width ? width - w : 0, ' ');
  return right ? fill + text : text + fill;
}

// The names of the commands.

namespace {

/// The row the tool's name (`name_of` the row) or a raw signal identifier
/// selects.
template <class Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& table, const std::string& name,
                    std::string (*name_of)(const Row&)) {
  // The tool's own names are tried first and so win over an equal signal identifier. The match is
  // exact, including case.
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

std::string switch_name(const profile::Switch& row) { return row.name; }

/// Set names the tool took before its names were the register map's: each
/// with the field whose name replaced it. "outdoor-temperature" wrote the
/// outdoor condition's set point (register 53) while the reading of register
/// 25 is outdoor_temperature everywhere else.
struct RetiredName {
  const char* name;
  const char* field;
};
// Only renamed_set_point reads this table. The second column holds record fields with underscores,
// which are dashed on the way out.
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
  profile::Unit unit;
  long low, high;
};
// Both ends are allowed values. A unit without a row here has no limits, and limits_of returns
// null for it.
constexpr UnitLimits kUnitLimits[] = {{profile::Unit::kPercent, 0, 100}};

const UnitLimits* limits_of(const profile::Register& r) {
  for (const auto& l : kUnitLimits) {
    if (l.unit == r.unit) return &l;
  }
  return nullptr;
}

}  // namespace

// Codes are tested before unit limits, in the same order as set_point_takes, so the text describes
// what the check accepts. Three codes come out as "1 (a), 2 (b) or 3 (c)".
std::string set_point_values(const profile::SetPoint& row) {
  const profile::Register& r = *row.reg;
  if (r.codes != nullptr) {
    std::string text;
    for (std::size_t i = 0; i < r.codes->size; ++i) {
      const profile::CodeLabel& c = r.codes->entries[i];
      text += std::string(i == 0                   ? ""
                          : i + 1 == r.codes->size ? " or "
                                                   : ", ") +
              std::to_string(c.code) + " (" + c.label + ")";
    }
    return text;
  }
  const std::string unit = profile::unit_symbol(r.unit);
  if (const UnitLimits* l = limits_of(r)) {
    return std::to_string(l->low) + ".." + std::to_string(l->high) + " " + unit;
  }
  return unit.empty() ? "a number" : "a number of " + unit;
}

// The value stays a long during the comparison. Narrowed to 16 bits first, 65537 would pass for
// code 1.
bool set_point_takes(const profile::SetPoint& row, long value) {
  const profile::Register& r = *row.reg;
  if (r.codes != nullptr) {
    for (std::size_t i = 0; i < r.codes->size; ++i) {
      if (r.codes->entries[i].code == value) return true;
    }
    return false;
  }
  const UnitLimits* l = limits_of(r);
  return l == nullptr || (value >= l->low && value <= l->high);
}

std::string set_point_name(const profile::SetPoint& row) { return dashed(row.reg->field); }

// Gives the new name through the same dashing as set_point_name, so "season" yields "season-mode".
// It only reports the replacement and looks up no row.
std::string renamed_set_point(const std::string& name) {
  for (const RetiredName& r : kRetiredSetNames) {
    if (name == r.name) return dashed(r.field);
  }
  return std::string();
}

const profile::Switch* find_switch(const std::string& name) {
  return find_row(profile::kSwitches, name, switch_name);
}

const profile::SetPoint* find_set_point(const std::string& name) {
  return find_row(profile::kSetPoints, name, set_point_name);
}

// Lists the tool's names in table order; the raw signal identifiers that find_switch also accepts
// are not included.
std::vector<std::string> switch_names() { return names_of(profile::kSwitches, switch_name); }

std::vector<std::string> set_point_names() { return names_of(profile::kSetPoints, set_point_name); }

}  // namespace zavroctl
