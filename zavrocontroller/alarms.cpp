// Alarm evaluation at the end of every polling round: in device mode 2 every
// alarm of the table is reported with its current condition, raised or not;
// the host decides what a change means.
#include <array>
#include <string>

#include "zavrocontroller/alarm_table.h"
#include "zavrocontroller/zavro_controller.h"

namespace {

constexpr int kAlarmMode = 2;
constexpr int kAlarmKind = 1;
constexpr std::uint16_t kAlarmLevel = 1;

struct AlarmTexts {
  std::string id;
  std::string name;
};

// The host takes the texts as strings; they are made once, not every round.
const std::array<AlarmTexts, zavro::kAlarmCount>& alarm_texts() {
  static const auto texts = [] {
    std::array<AlarmTexts, zavro::kAlarmCount> t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = {zavro::kAlarms[i].id, zavro::alarm_name(zavro::kAlarms[i])};
    }
    return t;
  }();
  return texts;
}

}  // namespace

void ZavroController::RunCheckThreshold() {
  if (b_mode_ != kAlarmMode) return;
  const auto& texts = alarm_texts();
  for (std::size_t i = 0; i < zavro::kAlarms.size(); ++i) {
    CheckThresholdBool(kAlarmKind, texts[i].id, texts[i].id, texts[i].name, texts[i].name,
                       zavro::alarm_raised(zavro::kAlarms[i], data_), kAlarmLevel);
  }
}
