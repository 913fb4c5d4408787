// The controller's register map: one row per polled register, in record and
// polling order. A register's number, paging, record field, report label and
// presentation live here and nowhere else: the poll chain, the status report,
// the command and alarm tables and the bench tool all refer to these rows.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

/// The unit of what a register shows, for people reading it (the bench
/// tool's screens and plots); the report itself carries none.
enum class Unit : std::uint8_t {
  kNone,
  kCelsius,  ///< "°C"
  kPercent,  ///< "%" (relative humidity)
};

/// The unit's symbol; empty for none.
constexpr const char* unit_symbol(Unit u) {
  return u == Unit::kCelsius ? "°C" : u == Unit::kPercent ? "%" : "";
}

struct RegisterSpec {
  const char* field;     ///< record field name
  std::uint8_t offset;   ///< byte offset of the field in the record
  std::uint16_t number;  ///< register number N
  bool paged;            ///< at page*256 + N when true, at N otherwise
  const char* label;     ///< status report key
  Presentation presentation;
  Unit unit;               ///< of the value as shown
  const CodeTable* codes;  ///< for kCoded
};

namespace codes {

inline constexpr CodeLabel kPowerStates[] = {{0, "关机"}, {1, "开机"}};
inline constexpr CodeLabel kRunModes[] = {{0, "自动"}, {1, "制冷"}, {2, "通风"}};
inline constexpr CodeLabel kRunStates[] = {{0, "离线"}, {1, "关机"}, {2, "待机"},
                                           {3, "清洗"}, {4, "制冷"}, {5, "通风"}};
inline constexpr CodeLabel kFaultCodes[] = {
    {1, "超温或超湿"}, {2, "温湿变送器无效"}, {32, "缺水"}, {256, "保护"}};
inline constexpr CodeLabel kLinkageControls[] = {{0, "关闭"}, {1, "强制"}, {2, "自动"}};
inline constexpr CodeLabel kSeasonModes[] = {{1, "夏季"}, {2, "冬季"}};

template <std::size_t K>
constexpr CodeTable table(const CodeLabel (&entries)[K], std::uint16_t mask = 0xFFFF) {
  return CodeTable{entries, K, mask};
}

inline constexpr CodeTable kPowerState = table(kPowerStates);
inline constexpr CodeTable kRunMode = table(kRunModes);
// The running state is told by its low byte alone.
inline constexpr CodeTable kRunState = table(kRunStates, 0x00FF);
inline constexpr CodeTable kFaultCode = table(kFaultCodes);
inline constexpr CodeTable kLinkageControl = table(kLinkageControls);
inline constexpr CodeTable kSeasonMode = table(kSeasonModes);

}  // namespace codes

constexpr std::size_t kRegisterCount = 23;

#define ZAVRO_FIELD(name) #name, static_cast < std::uint8_t>(offsetof(ZavroController_Data_t, name))

inline constexpr std::array<RegisterSpec, kRegisterCount> kRegisterMap = {{
    {ZAVRO_FIELD(power_state), 17, true, "开关状态", Presentation::kCoded, Unit::kNone,
     &codes::kPowerState},
    {ZAVRO_FIELD(run_mode), 18, true, "运行模式", Presentation::kCoded, Unit::kNone,
     &codes::kRunMode},
    {ZAVRO_FIELD(run_state), 19, true, "运行状态", Presentation::kCoded, Unit::kNone,
     &codes::kRunState},
    {ZAVRO_FIELD(fault_code), 20, true, "故障代码", Presentation::kCoded, Unit::kNone,
     &codes::kFaultCode},
    {ZAVRO_FIELD(temperature), 21, true, "温度", Presentation::kTenths, Unit::kCelsius, nullptr},
    {ZAVRO_FIELD(humidity), 22, true, "湿度", Presentation::kNumber, Unit::kPercent, nullptr},
    {ZAVRO_FIELD(fan_speed), 23, true, "风速", Presentation::kNumber, Unit::kNone, nullptr},
    {ZAVRO_FIELD(water_level), 24, true, "水位", Presentation::kNumber, Unit::kNone, nullptr},
    {ZAVRO_FIELD(outdoor_temperature), 25, false, "室外温度", Presentation::kNumber, Unit::kCelsius,
     nullptr},
    {ZAVRO_FIELD(outdoor_humidity), 26, false, "室外湿度", Presentation::kNumber, Unit::kPercent,
     nullptr},
    {ZAVRO_FIELD(linkage_control), 28, false, "联动控制", Presentation::kCoded, Unit::kNone,
     &codes::kLinkageControl},
    {ZAVRO_FIELD(manual_cleaning), 30, true, "手动清洗", Presentation::kNumber, Unit::kNone,
     nullptr},
    {ZAVRO_FIELD(linkage_temperature), 35, true, "联动温度", Presentation::kNumber, Unit::kCelsius,
     nullptr},
    {ZAVRO_FIELD(linkage_humidity), 36, true, "联动湿度", Presentation::kNumber, Unit::kPercent,
     nullptr},
    {ZAVRO_FIELD(temperature_hysteresis), 37, true, "温度回差", Presentation::kNumber,
     Unit::kCelsius, nullptr},
    {ZAVRO_FIELD(humidity_hysteresis), 38, true, "湿度回差", Presentation::kNumber, Unit::kPercent,
     nullptr},
    {ZAVRO_FIELD(stop_temperature), 39, true, "停机温度", Presentation::kNumber, Unit::kCelsius,
     nullptr},
    {ZAVRO_FIELD(restart_temperature), 40, true, "重启温度", Presentation::kNumber, Unit::kCelsius,
     nullptr},
    {ZAVRO_FIELD(max_fan_speed), 52, false, "最高风速", Presentation::kNumber, Unit::kNone,
     nullptr},
    {ZAVRO_FIELD(outdoor_condition_temperature), 53, false, "室外条件温度", Presentation::kNumber,
     Unit::kCelsius, nullptr},
    {ZAVRO_FIELD(outdoor_condition_humidity), 54, false, "室外条件湿度", Presentation::kNumber,
     Unit::kPercent, nullptr},
    {ZAVRO_FIELD(low_temperature_protection), 55, false, "低温保护", Presentation::kNumber,
     Unit::kCelsius, nullptr},
    {ZAVRO_FIELD(season_mode), 59, false, "季节模式", Presentation::kCoded, Unit::kNone,
     &codes::kSeasonMode},
}};

#undef ZAVRO_FIELD

namespace detail {
constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
}  // namespace detail

/// The row of a record field, found while compiling: tables elsewhere name
/// their register by field and hold the row itself. A name the map does not
/// know stops the build.
constexpr const RegisterSpec* register_row(const char* field) {
  for (const RegisterSpec& r : kRegisterMap) {
    if (detail::same_text(r.field, field)) return &r;
  }
  throw "no register of that field";
}

/// Label shown for a coded value outside its table.
inline constexpr char kInvalidValueLabel[] = "无效值";

/// Key of the update time in the status report.
inline constexpr char kUpdateTimeLabel[] = "更新时间";

namespace detail {
template <class Int>
constexpr Int paged_address(const RegisterSpec& r, Int page) {
  return r.paged ? page * 256 + r.number : r.number;
}
}  // namespace detail

/// Modbus address of a register for a controller on register page `page`:
/// page * 256 + N, exact for any page. Pages outside 0..255 give addresses
/// Modbus cannot carry; see page_fits.
inline long long register_address(const RegisterSpec& r, int page) {
  return detail::paged_address<long long>(r, page);
}

/// The pages whose registers a Modbus request can all carry. With every
/// register number below 256 (checked below), a paged register's address
/// fits 16 bits exactly when its page is one of 0..255.
constexpr int kLastPage = 255;
inline bool page_fits(int page) { return page >= 0 && page <= kLastPage; }

/// register_address in 32-bit arithmetic, for a page that page_fits: what
/// the poll path sends, without 64-bit work on a 32-bit processor.
inline int fitting_register_address(const RegisterSpec& r, int page) {
  return detail::paged_address<int>(r, page);
}

namespace detail {
constexpr bool numbers_below_a_page() {
  for (const RegisterSpec& r : kRegisterMap) {
    if (r.number > 255) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::numbers_below_a_page(), "page_fits assumes register numbers below 256");

/// A register's value as the record holds it (`record` is the record's bytes).
inline std::uint16_t read_register(const void* record, const RegisterSpec& r) {
  std::uint16_t value;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + r.offset, sizeof value);
  return value;
}

inline void write_register(void* record, const RegisterSpec& r, std::uint16_t value) {
  std::memcpy(static_cast<unsigned char*>(record) + r.offset, &value, sizeof value);
}

/// A register's value as the status report shows it: the label of a coded
/// value, or a number.
struct ShownValue {
  const char* label;  ///< null for a number
  double number;
};

/// Numbers go through single precision, as the controller's values always
/// have: 253 tenths show as 25.299999237060547.
ShownValue shown_value(const RegisterSpec& r, std::uint16_t value);

/// Label for a coded value, "无效值" when the table does not list it.
const char* translate(const CodeTable& table, std::uint16_t value);

/// Index of the row for a record field name, or kRegisterCount.
std::size_t find_register(const char* field);

/// The record's update time as the status report shows it:
/// year-month-day hour:minute:second, plain decimal, no padding.
std::string update_time_text(const ZavroController_Data_t& record);

}  // namespace zavro
