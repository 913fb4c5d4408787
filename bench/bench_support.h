// Shared pieces of the benchmarks: the real plug-in loaded as the host does,
// cheap host calls (no recorder attached), diagnostics discarded, an
// allocation counter, and the case registry.
//
// A case is a function that sets up its own state and returns the operation
// to measure. Every case runs twice over: as a Google Benchmark (timed, with
// the heap allocations per operation as a counter) and, for instruction
// counts under callgrind, a fixed number of times through run_counted.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "harness/device_harness.h"

namespace benchsupport {

/// Heap allocations and bytes since the process started (see alloc_counter.cpp).
struct AllocStats {
  unsigned long long count = 0;
  unsigned long long bytes = 0;
  long long live_bytes = 0;   ///< usable bytes of the blocks not freed yet
  long long live_blocks = 0;  ///< blocks not freed yet
};
AllocStats alloc_stats();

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

/// Cases by name, each running its operation n times after one warm-up call.
std::map<std::string, std::function<void(long)>>& counted_cases();

/// The loop callgrind counts (--toggle-collect=*run_counted*): everything
/// inside is the operation itself.
template <class Op>
__attribute__((noinline)) void run_counted(Op& op, long n) {
  for (long i = 0; i < n; ++i) op();
}

/// Registers `make` (returns the operation, owning its state) under `name`.
template <class Make>
int add_case(const char* name, Make make) {
  benchmark::RegisterBenchmark(name, [make](benchmark::State& state) {
    auto op = make();
    op();  // warm: whatever is built on first use is not counted
    const AllocStats before = alloc_stats();
    for (auto _ : state) op();
    const AllocStats after = alloc_stats();
    state.counters["allocs_per_op"] =
        static_cast<double>(after.count - before.count) / static_cast<double>(state.iterations());
  });
  counted_cases()[name] = [make](long n) {
    auto op = make();
    op();
    run_counted(op, n);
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
