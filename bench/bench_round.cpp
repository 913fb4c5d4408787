// A polling round through the plug-in, beside a hand-written loop that does
// only the irreducible work of a round with the same host calls.
#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "device/log_line.h"
#include "zavrocontroller/alarm_table.h"
#include "zavrocontroller/register_map.h"

namespace {

/// The least a round can do: store 23 values, advance the step and ask for
/// the next read after the pacing delay, then take the time once, stamp,
/// publish, reset, write the rule count line, run the batch check and save.
/// Addresses and offsets are worked out once, and the log line is written
/// the cheapest way the stream allows, so the floor carries no work the
/// round could avoid. With alarms (device mode 2) it also reports each
/// alarm's condition to the host, its texts made once.
class FloorDevice : public SPModbus {
 public:
  explicit FloorDevice(bool alarms) : alarms_(alarms) {
    for (std::size_t i = 0; i < zavro::kRegisterCount; ++i) {
      offsets_[i] = zavro::kRegisterMap[i].offset;
      addresses_[i] = zavro::register_address(zavro::kRegisterMap[i], 0);
    }
    for (std::size_t i = 0; i < zavro::kAlarmCount; ++i) {
      alarm_ids_[i] = zavro::kAlarms[i].id;
      alarm_names_[i] = zavro::alarm_name(zavro::kAlarms[i]);
    }
  }
  int RefreshStatus() override {
    QorvSPDevice::RefreshStatus();
    step_ = 11;
    QorvVDevice::SendDelayData(200);
    modbus_read_registers(addresses_[0], 1);
    return 1;
  }
  int process_payload(tab_type, unsigned int) override {
    const int row = step_ - 11;
    std::memcpy(reinterpret_cast<unsigned char*>(&data_) + offsets_[row], &reply_value_, 2);
    if (row == 22) {
      data_ready_ = 1;
      last_update_ = boost::posix_time::second_clock::local_time();
      const time_fields t = get_ttime(last_update_);
      std::memcpy(reinterpret_cast<unsigned char*>(&data_) + 50, &t, sizeof t);
      SendSP(5156, &data_, sizeof data_, false);
      Reset();
      if (alarms_) {
        for (std::size_t i = 0; i < zavro::kAlarmCount; ++i) {
          CheckThresholdBool(1, alarm_ids_[i], alarm_ids_[i], alarm_names_[i], alarm_names_[i],
                             zavro::alarm_raised(zavro::kAlarms[i], data_), 1);
        }
      }
      zavro::log_line("rvSize is ", rule_values_.size());
      DoBatchCheckThreshold(rule_values_);
      SaveDeviceHistory(&data_, sizeof data_);
      rule_values_.clear();
      return 0;
    }
    ++step_;
    QorvVDevice::SendDelayData(200);
    modbus_read_registers(addresses_[row + 1], 1);
    return 1;
  }
  ZavroController_Data_t data_{};

 private:
  bool alarms_;
  std::uint8_t offsets_[zavro::kRegisterCount];
  int addresses_[zavro::kRegisterCount];
  std::array<std::string, zavro::kAlarmCount> alarm_ids_;
  std::array<std::string, zavro::kAlarmCount> alarm_names_;
};

// The host reaches a device through its virtual table only; the floor is
// called the same way (the compiler must not see which device it is).
auto floor_round(int mode) {
  benchsupport::plugin();
  auto dev = std::make_shared<FloorDevice>(mode == 2);
  SPModbus* host_view = dev.get();
  benchmark::DoNotOptimize(host_view);
  return [dev, host_view, seed = std::uint16_t{0}]() mutable {
    benchsupport::run_round(*host_view, ++seed);
    benchmark::DoNotOptimize(dev->data_);
  };
}

auto plugin_round(int mode) {
  return [dev = std::shared_ptr<ZavroController>(benchsupport::configured_device(mode)),
          seed = std::uint16_t{0}]() mutable {
    benchsupport::run_round(*dev, ++seed);
    benchmark::DoNotOptimize(dev->data_);
  };
}

BENCH_CASE("round/floor", [] { return floor_round(1); });
BENCH_CASE("round/plugin", [] { return plugin_round(1); });
BENCH_CASE("round_mode2/floor", [] { return floor_round(2); });
BENCH_CASE("round_mode2/plugin", [] { return plugin_round(2); });
// The round's log line through stdio, as std::cout writes it in a host.
BENCH_CASE("round_stdio/floor", [] { return benchsupport::through_stdio(floor_round(1)); });
BENCH_CASE("round_stdio/plugin", [] { return benchsupport::through_stdio(plugin_round(1)); });

}  // namespace
