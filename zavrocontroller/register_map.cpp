/*
 * Turns raw register words and the update time into what a status report shows, and finds a map
 * row by field name. The functions keep no state and work from the constant rows, whose order is
 * checked against the record while compiling.
 */
#include "zavrocontroller/register_map.h"

#include <cstdio>

namespace zavro {
namespace {

// The map lists the record's register fields in record order, two bytes each
// from the first: row k is polled at step 11 + k and stored at 4 + 2k.
constexpr bool rows_follow_the_record() {
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    if (kRegisterMap[i].offset != offsetof(ZavroController_Data_t, power_state) + 2 * i) {
      return false;
    }
  }
  // The last row, season_mode at 48, must end at 50 where the time begins, so no register field is
  // left without a row.
  return kRegisterMap.back().offset + 2 == ZavroController_Data_t::kUpdateTimeOffset;
}
static_assert(rows_follow_the_record(), "register map rows follow the record's fields");

}  // namespace

ShownValue shown_value(const RegisterSpec& r, std::uint16_t value) {
  switch (r.presentation) {
    case Presentation::kCoded:
      // A coded row must carry a table, since codes is dereferenced unchecked.
      return {translate(*r.codes, value), 0.0};
    case Presentation::kTenths:
      return {nullptr, static_cast<double>(static_cast<float>(value) / 10.0f)};
    case Presentation::kNumber:
      break;
  }
  return {nullptr, static_cast<double>(static_cast<float>(value))};
}

const char* translate(const CodeTable& table, std::uint16_t value) {
  // For run_state the mask is 0x00FF, so 0x0103 is looked up as 3. Fault codes compare whole: 3
  // matches neither 1 nor 2.
  const std::uint16_t key = value & table.mask;
  for (std::size_t i = 0; i < table.size; ++i) {
    if (table.entries[i].code == key) return table.entries[i].label;
  }
  return kInvalidValueLabel;
}

std::size_t find_register(const char* field) {
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    if (detail::same_text(kRegisterMap[i].field, field)) return i;
  }
  // One past the last row; callers must test for it before indexing.
  return kRegisterMap.size();
}

std::string update_time_text(const ZavroController_Data_t& r) {
  char text[40];
  // The longest text, 65535-255-255 255:255:255, has 25 characters and fits.
  std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", unsigned{r.update_year},
                unsigned{r.update_month}, unsigned{r.update_day}, unsigned{r.update_hour},
                unsigned{r.update_minute}, unsigned{r.update_second});
  return text;
}

}  // namespace zavro
