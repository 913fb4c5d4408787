// The controller's data record: the unit the host receives, publishes, saves
// and caches, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// After the 4-byte data_id come 23 two-byte register fields at offsets 4 to 48, then 7 bytes of
// time at 50: 4 + 46 + 7 = 57. The register map takes its offsets from these fields, so moving one
// here moves where its polled value is stored.
struct ZavroController_Data_t {
  std::uint32_t data_id;
  std::uint16_t power_state;
  std::uint16_t run_mode;
  // The whole register word is kept; the high byte is masked off only when the label is looked up.
  std::uint16_t run_state;
  std::uint16_t fault_code;
  // Raw tenths, so 253 stands for 25.3 °C.
  std::uint16_t temperature;
  std::uint16_t humidity;
  std::uint16_t fan_speed;
  std::uint16_t water_level;
  std::uint16_t outdoor_temperature;
  std::uint16_t outdoor_humidity;
  std::uint16_t linkage_control;
  std::uint16_t manual_cleaning;
  std::uint16_t linkage_temperature;
  std::uint16_t linkage_humidity;
  std::uint16_t temperature_hysteresis;
  std::uint16_t humidity_hysteresis;
  std::uint16_t stop_temperature;
  std::uint16_t restart_temperature;
  std::uint16_t max_fan_speed;
  std::uint16_t outdoor_condition_temperature;
  std::uint16_t outdoor_condition_humidity;
  std::uint16_t low_temperature_protection;
  std::uint16_t season_mode;
  std::uint16_t update_year;
  std::uint8_t update_month;
  std::uint8_t update_day;
  std::uint8_t update_hour;
  std::uint8_t update_minute;
  std::uint8_t update_second;

  /// Where the 7-byte update time (a time_fields) starts.
  static constexpr std::size_t kUpdateTimeOffset = 50;
};
#pragma pack(pop)

static_assert(sizeof(ZavroController_Data_t) == 57, "record is 57 packed bytes");
// With alignment 1 a record may start at an odd address, so registers are copied with memcpy
// rather than read through a 16-bit pointer.
static_assert(alignof(ZavroController_Data_t) == 1, "record is packed");
static_assert(offsetof(ZavroController_Data_t, power_state) == 4, "record layout");
// Eleventh register field: 4 + 2 * 10 = 24.
static_assert(offsetof(ZavroController_Data_t, linkage_control) == 24, "record layout");
static_assert(offsetof(ZavroController_Data_t, season_mode) == 48, "record layout");
static_assert(offsetof(ZavroController_Data_t, update_year) ==
                  ZavroController_Data_t::kUpdateTimeOffset,
              "record layout");
static_assert(offsetof(ZavroController_Data_t, update_second) == 56, "record layout");

/// Record type id under which the record is published.
constexpr int kZavroRecordTypeId = 5156;
