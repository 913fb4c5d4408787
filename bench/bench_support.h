// Shared pieces of the benchmarks: the real plug-in loaded as the host does,
// cheap host calls (no recorder attached), diagnostics discarded, an
// allocation counter, and the case registry.
//
// A case is a function that sets up its own state and returns the operation
// to measure. Every case runs twice over: as a Google Benchmark (timed, with
// the heap allocations per operation as a counter) and, for instruction
// counts (callgrind, or the qemu plug-in on the target), a fixed number of
// times through run_counted. A build for counting only (ZAVRO_BENCH_COUNT_ONLY,
// the target's, which has no Google Benchmark) keeps the second.
#pragma once

#if ZAVRO_BENCH_COUNT_ONLY
#include "bench/mips/benchmark_shim.h"
#else
#include <benchmark/benchmark.h>
#endif

#include <cstdint>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "bench/mips/count_markers.h"
#include "harness/device_harness.h"

namespace benchsupport {

/// Heap allocations and bytes since the process started (see alloc_counter.cpp;
/// on the target, mips/alloc_counter.cpp counts the allocations only).
struct AllocStats {
  unsigned long long count = 0;
  unsigned long long bytes = 0;
  long long live_bytes = 0;   ///< usable bytes of the blocks not freed yet
  long long live_blocks = 0;  ///< blocks not freed yet
};
AllocStats alloc_stats();
/// Whether alloc_stats counts (the target's drivers: only zavro_count_allocs).
bool counting_allocations();

/// The plug-in, loaded as the host does; its diagnostics lines go nowhere
/// from then on, for the plug-in and the floors alike.
inline hostrt::Plugin& plugin() {
  harness::discard_stdout_for_good();
  return harness::plugin();
}

using harness::DevicePtr;

inline DevicePtr make_device() {
  plugin();
  return harness::make_device();
}

/// One whole polling round as the host delivers it: RefreshStatus, then 23
/// replies straight into process_payload.
inline void run_round(SPModbus& dev, std::uint16_t seed) {
  static_cast<QorvSPDevice&>(dev).RefreshStatus();
  for (int i = 0; i < 23; ++i) {
    dev.reply_value_ = static_cast<std::uint16_t>(seed + i);
    dev.process_payload(SPModbus::TAB_HOLDING_REGISTERS, 0);
  }
}

/// A device in `mode` on page 0 that has completed one round.
inline DevicePtr configured_device(int mode) {
  DevicePtr dev = make_device();
  Json::Value config;
  config["appSetting"]["b_mode"] = mode;
  dev->InitSetting(config);
  run_round(*dev, 200);
  return dev;
}

/// While alive, the diagnostics lines go through the C library's stdio into
/// /dev/null, as std::cout writes them in a host whose output is discarded
/// (synchronised with stdio: an fwrite, an fflush and a write(2) per line),
/// instead of into the null stream.
class StdioDiagnostics {
 public:
  StdioDiagnostics()
      : file_(std::fopen("/dev/null", "w")), buffer_(file_), saved_(std::cout.rdbuf(&buffer_)) {}
  ~StdioDiagnostics() {
    std::cout.rdbuf(saved_);
    std::fclose(file_);
  }
  StdioDiagnostics(const StdioDiagnostics&) = delete;
  StdioDiagnostics& operator=(const StdioDiagnostics&) = delete;

 private:
  std::FILE* file_;
  __gnu_cxx::stdio_sync_filebuf<char> buffer_;
  std::streambuf* saved_;
};

/// `op` with the diagnostics through stdio for as long as it lives.
template <class Op>
auto through_stdio(Op op) {
  return [op, stdio = std::make_shared<StdioDiagnostics>()]() mutable { op(); };
}

/// Cases by name, each running its operation n times after one warm-up call
/// and giving the heap allocations of those n.
inline std::map<std::string, std::function<unsigned long long(long)>>& counted_cases() {
  static std::map<std::string, std::function<unsigned long long(long)>> cases;
  return cases;
}

/// The loop that is counted (callgrind: --toggle-collect=*run_counted*; the
/// qemu plug-in: between the markers): everything inside is the operation
/// itself.
template <class Op>
__attribute__((noinline)) void run_counted(Op& op, long n) {
  ZAVRO_COUNT_START();
  for (long i = 0; i < n; ++i) op();
  ZAVRO_COUNT_STOP();
}

/// Registers `make` (returns the operation, owning its state) under `name`.
template <class Make>
int add_case(const char* name, Make make) {
#if !ZAVRO_BENCH_COUNT_ONLY
  benchmark::RegisterBenchmark(name, [make](benchmark::State& state) {
    auto op = make();
    op();  // warm: whatever is built on first use is not counted
    const AllocStats before = alloc_stats();
    for (auto _ : state) op();
    const AllocStats after = alloc_stats();
    state.counters["allocs_per_op"] =
        static_cast<double>(after.count - before.count) / static_cast<double>(state.iterations());
  });
#endif
  counted_cases()[name] = [make](long n) {
    auto op = make();
    op();
    const AllocStats before = alloc_stats();
    run_counted(op, n);
    return alloc_stats().count - before.count;
  };
  return 0;
}

}  // namespace benchsupport

#define ZAVRO_BENCH_CONCAT2(a, b) a##b
#define ZAVRO_BENCH_CONCAT(a, b) ZAVRO_BENCH_CONCAT2(a, b)
/// BENCH_CASE("name", [] { ...; return [state...]() mutable { op }; });
#define BENCH_CASE(name, ...)                                             \
  [[maybe_unused]] static const int ZAVRO_BENCH_CONCAT(case_, __LINE__) = \
      benchsupport::add_case(name, __VA_ARGS__)
