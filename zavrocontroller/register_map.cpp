#include "zavrocontroller/register_map.h"

#include <cstring>

namespace zavro {
namespace {

constexpr CodeLabel kPowerStates[] = {{0, "关机"}, {1, "开机"}};
constexpr CodeLabel kRunModes[] = {{0, "自动"}, {1, "制冷"}, {2, "通风"}};
constexpr CodeLabel kRunStates[] = {{0, "离线"}, {1, "关机"}, {2, "待机"},
                                    {3, "清洗"}, {4, "制冷"}, {5, "通风"}};
constexpr CodeLabel kFaultCodes[] = {
    {1, "超温或超湿"}, {2, "温湿变送器无效"}, {32, "缺水"}, {256, "保护"}};
constexpr CodeLabel kLinkageControls[] = {{0, "关闭"}, {1, "强制"}, {2, "自动"}};
constexpr CodeLabel kSeasonModes[] = {{1, "夏季"}, {2, "冬季"}};

template <std::size_t K>
constexpr CodeTable table(const CodeLabel (&entries)[K], std::uint16_t mask = 0xFFFF) {
  return CodeTable{entries, K, mask};
}

constexpr CodeTable kPowerStateTable = table(kPowerStates);
constexpr CodeTable kRunModeTable = table(kRunModes);
// The running state is told by its low byte alone.
constexpr CodeTable kRunStateTable = table(kRunStates, 0x00FF);
constexpr CodeTable kFaultCodeTable = table(kFaultCodes);
constexpr CodeTable kLinkageControlTable = table(kLinkageControls);
constexpr CodeTable kSeasonModeTable = table(kSeasonModes);

using P = Presentation;
using R = ZavroController_Data_t;

#define ZAVRO_FIELD(name) #name, static_cast<std::uint8_t>(offsetof(R, name))

}  // namespace

const char* const kInvalidValueLabel = "无效值";

const std::array<RegisterSpec, kRegisterCount> kRegisterMap = {{
    {ZAVRO_FIELD(power_state), 17, true, "开关状态", P::kCoded, &kPowerStateTable},
    {ZAVRO_FIELD(run_mode), 18, true, "运行模式", P::kCoded, &kRunModeTable},
    {ZAVRO_FIELD(run_state), 19, true, "运行状态", P::kCoded, &kRunStateTable},
    {ZAVRO_FIELD(fault_code), 20, true, "故障代码", P::kCoded, &kFaultCodeTable},
    {ZAVRO_FIELD(temperature), 21, true, "温度", P::kTenths, nullptr},
    {ZAVRO_FIELD(humidity), 22, true, "湿度", P::kNumber, nullptr},
    {ZAVRO_FIELD(fan_speed), 23, true, "风速", P::kNumber, nullptr},
    {ZAVRO_FIELD(water_level), 24, true, "水位", P::kNumber, nullptr},
    {ZAVRO_FIELD(outdoor_temperature), 25, false, "室外温度", P::kNumber, nullptr},
    {ZAVRO_FIELD(outdoor_humidity), 26, false, "室外湿度", P::kNumber, nullptr},
    {ZAVRO_FIELD(linkage_control), 28, false, "联动控制", P::kCoded, &kLinkageControlTable},
    {ZAVRO_FIELD(manual_cleaning), 30, true, "手动清洗", P::kNumber, nullptr},
    {ZAVRO_FIELD(linkage_temperature), 35, true, "联动温度", P::kNumber, nullptr},
    {ZAVRO_FIELD(linkage_humidity), 36, true, "联动湿度", P::kNumber, nullptr},
    {ZAVRO_FIELD(temperature_hysteresis), 37, true, "温度回差", P::kNumber, nullptr},
    {ZAVRO_FIELD(humidity_hysteresis), 38, true, "湿度回差", P::kNumber, nullptr},
    {ZAVRO_FIELD(stop_temperature), 39, true, "停机温度", P::kNumber, nullptr},
    {ZAVRO_FIELD(restart_temperature), 40, true, "重启温度", P::kNumber, nullptr},
    {ZAVRO_FIELD(max_fan_speed), 52, false, "最高风速", P::kNumber, nullptr},
    {ZAVRO_FIELD(outdoor_condition_temperature), 53, false, "室外条件温度", P::kNumber, nullptr},
    {ZAVRO_FIELD(outdoor_condition_humidity), 54, false, "室外条件湿度", P::kNumber, nullptr},
    {ZAVRO_FIELD(low_temperature_protection), 55, false, "低温保护", P::kNumber, nullptr},
    {ZAVRO_FIELD(season_mode), 59, false, "季节模式", P::kCoded, &kSeasonModeTable},
}};

#undef ZAVRO_FIELD

const char* translate(const CodeTable& table, std::uint16_t value) {
  const std::uint16_t key = value & table.mask;
  for (std::size_t i = 0; i < table.size; ++i) {
    if (table.entries[i].code == key) return table.entries[i].label;
  }
  return kInvalidValueLabel;
}

std::size_t find_register(const char* field) {
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    if (std::strcmp(kRegisterMap[i].field, field) == 0) return i;
  }
  return kRegisterMap.size();
}

}  // namespace zavro
