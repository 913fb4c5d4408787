// A polling round through the plug-in, beside a hand-written loop that does
// only the irreducible work of a round with the same host calls.
#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>

#include "bench_support.h"
#include "zavrocontroller/register_map.h"

namespace {

/// The least a round can do: store 23 values, ask for the next read after
/// the pacing delay, then take the time once, stamp, publish, reset, log the
/// rule count, run the batch check and save.
class FloorDevice : public SPModbus {
 public:
  FloorDevice() {
    for (std::size_t i = 0; i < zavro::kRegisterCount; ++i) {
      offsets_[i] = zavro::kRegisterMap[i].offset;
      addresses_[i] = zavro::register_address(zavro::kRegisterMap[i], 0);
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
      std::cout << "rvSize is " << rule_values_.size() << std::endl;
      DoBatchCheckThreshold(rule_values_);
      SaveDeviceHistory(&data_, sizeof data_);
      return 0;
    }
    ++step_;
    QorvVDevice::SendDelayData(200);
    modbus_read_registers(addresses_[row + 1], 1);
    return 1;
  }
  ZavroController_Data_t data_{};

 private:
  std::uint8_t offsets_[zavro::kRegisterCount];
  int addresses_[zavro::kRegisterCount];
};

void Round_floor(benchmark::State& state) {
  benchsupport::plugin();
  FloorDevice dev;
  std::uint16_t seed = 0;
  for (auto _ : state) {
    benchsupport::run_round(dev, ++seed);
    benchmark::DoNotOptimize(dev.data_);
  }
}
BENCHMARK(Round_floor)->Name("round/floor");

void Round_plugin(benchmark::State& state) {
  auto dev = benchsupport::make_device();
  std::uint16_t seed = 0;
  benchsupport::run_round(*dev, seed);  // first round builds nothing lazily later
  const auto before = benchsupport::alloc_stats();
  for (auto _ : state) {
    benchsupport::run_round(*dev, ++seed);
    benchmark::DoNotOptimize(dev->data_);
  }
  const auto after = benchsupport::alloc_stats();
  state.counters["allocs_per_round"] = benchmark::Counter(
      static_cast<double>(after.count - before.count) / static_cast<double>(state.iterations()));
}
BENCHMARK(Round_plugin)->Name("round/plugin");

}  // namespace
