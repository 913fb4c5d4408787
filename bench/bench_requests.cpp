// Status requests and commands through the plug-in, each beside its floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kReportBuffer = 4096;

/// A device that has completed one round in mode 2 on page 0.
benchsupport::DevicePtr ready_device() {
  auto dev = benchsupport::make_device();
  Json::Value config;
  config["appSetting"]["b_mode"] = 2;
  dev->InitSetting(config);
  benchsupport::run_round(*dev, 200);
  return dev;
}

std::string report_text(ZavroController& dev) {
  std::vector<char> out(kReportBuffer);
  int size = 0;
  dev.DeviceIoControl(801, nullptr, 0, out.data(), kReportBuffer, size);
  return std::string(out.data(), static_cast<std::size_t>(size > 0 ? size : 0));
}

// 801 between two rounds: nothing changed since the last request.
void ReportUnchanged_floor(benchmark::State& state) {
  auto dev = ready_device();
  const std::string text = report_text(*dev);
  std::vector<char> out(kReportBuffer);
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ReportUnchanged_floor)->Name("report_unchanged/floor");

void ReportUnchanged_plugin(benchmark::State& state) {
  auto dev = ready_device();
  report_text(*dev);
  std::vector<char> out(kReportBuffer);
  int size = 0;
  for (auto _ : state) {
    dev->DeviceIoControl(801, nullptr, 0, out.data(), kReportBuffer, size);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ReportUnchanged_plugin)->Name("report_unchanged/plugin");

// 801 after a round: rebuild and serialise. The round itself is kept out of
// the timing on both sides.
void ReportAfterRound_floor(benchmark::State& state) {
  auto dev = ready_device();
  report_text(*dev);
  Json::FastWriter writer;
  for (auto _ : state) {
    std::string text = writer.write(dev->report_);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(ReportAfterRound_floor)->Name("report_after_round/floor");

void ReportAfterRound_plugin(benchmark::State& state) {
  auto dev = ready_device();
  std::vector<char> out(kReportBuffer);
  int size = 0;
  auto t = dev->snapshot_time_;
  for (auto _ : state) {
    state.PauseTiming();
    // Each request sees a newly completed round (the report reads the copy
    // the round end keeps).
    t += boost::posix_time::seconds(1);
    dev->snapshot_time_ = t;
    state.ResumeTiming();
    dev->DeviceIoControl(801, nullptr, 0, out.data(), kReportBuffer, size);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ReportAfterRound_plugin)->Name("report_after_round/plugin");

void parse_floor(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    Json::Reader reader;
    Json::Value root;
    benchmark::DoNotOptimize(reader.parse(body, root, true));
  }
}

void command_plugin(benchmark::State& state, int code, const std::string& body, int mode) {
  auto dev = ready_device();
  Json::Value config;
  config["appSetting"]["b_mode"] = mode;
  dev->InitSetting(config);
  std::vector<char> out(64);
  int size = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dev->DeviceIoControl(code, body.data(), static_cast<int>(body.size()),
                                                  out.data(), 64, size));
  }
}

const std::string kSetPoint = R"({"signal_id":"120830300040","SetValue":"3"})";
const std::string kSwitch = R"({"signal_id":"140800300040"})";

BENCHMARK_CAPTURE(parse_floor, set_point, kSetPoint)->Name("command_310/floor");
BENCHMARK_CAPTURE(command_plugin, set_point, 310, kSetPoint, 2)->Name("command_310/plugin");
BENCHMARK_CAPTURE(parse_floor, switch, kSwitch)->Name("command_320/floor");
BENCHMARK_CAPTURE(command_plugin, switch, 320, kSwitch, 2)->Name("command_320/plugin");

void RawWrite(benchmark::State& state) {
  const std::uint16_t words[2] = {17, 1};
  command_plugin(state, 206, std::string(reinterpret_cast<const char*>(words), 4), 1);
}
BENCHMARK(RawWrite)->Name("command_206");

void ResultQuery(benchmark::State& state) { command_plugin(state, 802, std::string(), 1); }
BENCHMARK(ResultQuery)->Name("result_query");

// Heap and object size of one device after a round and a status report.
void MemoryPerDevice(benchmark::State& state) {
  benchsupport::plugin();
  long long bytes = 0;
  for (auto _ : state) {
    const auto before = benchsupport::alloc_stats();
    auto dev = ready_device();
    report_text(*dev);
    const auto after = benchsupport::alloc_stats();
    bytes = after.live_bytes - before.live_bytes;
  }
  state.counters["heap_bytes"] = static_cast<double>(bytes);
  state.counters["object_bytes"] = static_cast<double>(sizeof(ZavroController));
  state.counters["total_bytes"] = static_cast<double>(bytes) + sizeof(ZavroController);
}
BENCHMARK(MemoryPerDevice)->Name("memory_per_device")->Iterations(5);

}  // namespace
