// Status requests and commands through the plug-in, each beside its floor.
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device/log_line.h"
#include "zavrocontroller/io_codes.h"

namespace {

constexpr int kReportBuffer = 4096;

using benchsupport::DevicePtr;
using SharedDevice = std::shared_ptr<ZavroController>;

SharedDevice ready_device(int mode = 2) { return benchsupport::configured_device(mode); }
using benchsupport::configured_device;

std::string report_text(ZavroController& dev) {
  std::vector<char> out(kReportBuffer);
  int size = 0;
  dev.DeviceIoControl(zavro::io::kReportText, nullptr, 0, out.data(), kReportBuffer, size);
  return std::string(out.data(), static_cast<std::size_t>(size > 0 ? size : 0));
}

/// Makes the device's report see a newly completed round without running
/// one: the round end's copy gets the next second and a new sequence, as the
/// round end leaves them. A few nanoseconds beside the rebuild it causes.
void next_round_seen(ZavroController& dev) {
  ZavroController_Data_t record;
  boost::posix_time::ptime t;
  dev.snapshot_.read(record, t);
  dev.snapshot_.keep(record, t + boost::posix_time::seconds(1));
}

// ---- 801 between two rounds: nothing changed since the last request -------
// Both sides copy the device's text into a buffer of the same alignment.

struct alignas(64) ReportBuffer {
  char bytes[kReportBuffer];
};

/// The floor copies the text; with `line` it also writes the request's log
/// line, which the plug-in must write for every request.
auto unchanged_floor(bool line) {
  auto dev = ready_device();
  return [text = report_text(*dev), line, out = std::make_shared<ReportBuffer>()]() {
    std::memcpy(out->bytes, text.data(), text.size());
    if (line) zavro::log_line("ZavroController::DeviceIoControl ", zavro::io::kReportText);
    benchmark::DoNotOptimize(out->bytes);
    benchmark::ClobberMemory();
  };
}

auto unchanged_plugin() {
  auto dev = ready_device();
  report_text(*dev);
  return [dev, out = std::make_shared<ReportBuffer>()]() {
    int size = 0;
    dev->DeviceIoControl(zavro::io::kReportText, nullptr, 0, out->bytes, kReportBuffer, size);
    benchmark::DoNotOptimize(out->bytes);
    benchmark::ClobberMemory();
  };
}

BENCH_CASE("report_unchanged/floor", [] { return unchanged_floor(false); });
BENCH_CASE("report_unchanged/plugin", unchanged_plugin);
// The log line through stdio, as std::cout writes it in a host: the floor
// writes it too.
BENCH_CASE("report_unchanged_stdio/floor",
           [] { return benchsupport::through_stdio(unchanged_floor(true)); });
BENCH_CASE("report_unchanged_stdio/plugin",
           [] { return benchsupport::through_stdio(unchanged_plugin()); });

// ---- 801 after a round: rebuild and serialise ------------------------------
// The round itself is left out on both sides; the floor writes the finished
// document of the same device.

BENCH_CASE("report_after_round/floor", [] {
  auto dev = ready_device();
  report_text(*dev);
  return [dev, writer = std::make_shared<Json::FastWriter>()]() {
    std::string text = writer->write(dev->status_report_.document());
    benchmark::DoNotOptimize(text.data());
  };
});

BENCH_CASE("report_after_round/plugin", [] {
  auto dev = ready_device();
  report_text(*dev);
  return [dev, out = std::vector<char>(kReportBuffer)]() mutable {
    next_round_seen(*dev);
    int size = 0;
    dev->DeviceIoControl(zavro::io::kReportText, nullptr, 0, out.data(), kReportBuffer, size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  };
});

// ---- commands ---------------------------------------------------------------

const char kSetPoint[] = R"({"signal_id":"120830300040","SetValue":"3"})";
const char kSwitch[] = R"({"signal_id":"140800300040"})";

/// The reader on the body's bytes as they are (no copy into a string first).
template <std::size_t K>
auto parse_floor(const char (&body)[K]) {
  return [&body]() {
    Json::Reader reader;
    Json::Value root;
    benchmark::DoNotOptimize(reader.parse(body, body + K - 1, root, true));
  };
}

auto command(int code, const void* body, int len, int mode) {
  return [dev = ready_device(mode), code, body, len, out = std::vector<char>(64)]() mutable {
    int size = 0;
    benchmark::DoNotOptimize(dev->DeviceIoControl(code, body, len, out.data(), 64, size));
  };
}

const std::uint16_t kRawWrite[2] = {17, 1};

BENCH_CASE("command_310/floor", [] { return parse_floor(kSetPoint); });
BENCH_CASE("command_310/plugin",
           [] { return command(zavro::io::kSetPoint, kSetPoint, sizeof kSetPoint - 1, 2); });
BENCH_CASE("command_320/floor", [] { return parse_floor(kSwitch); });
BENCH_CASE("command_320/plugin",
           [] { return command(zavro::io::kSwitch, kSwitch, sizeof kSwitch - 1, 2); });
BENCH_CASE("command_206",
           [] { return command(zavro::io::kRawWriteSingle, kRawWrite, sizeof kRawWrite, 1); });
BENCH_CASE("result_query", [] { return command(802, nullptr, 0, 1); });
BENCH_CASE("report_address", [] {
  const Json::Value* document = nullptr;
  return [dev = ready_device(), document]() mutable {
    int size = 0;
    benchmark::DoNotOptimize(dev->DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &document,
                                                  sizeof document, size));
  };
});

#if !ZAVRO_BENCH_COUNT_ONLY
// ---- heap and object size of one device after a round and a status report --
// Usable bytes of the blocks the device holds, the device object itself and
// the JSON library's strings included (alloc_counter.cpp counts at malloc).
// The allocator adds a header of one word to each block.

void MemoryPerDevice(benchmark::State& state) {
  benchsupport::plugin();
  long long bytes = 0;
  long long blocks = 0;
  for (auto _ : state) {
    const auto before = benchsupport::alloc_stats();
    {
      DevicePtr dev = configured_device(static_cast<int>(state.range(0)));
      report_text(*dev);
      const auto after = benchsupport::alloc_stats();
      bytes = after.live_bytes - before.live_bytes;
      blocks = after.live_blocks - before.live_blocks;
    }
  }
  state.counters["object_bytes"] = static_cast<double>(sizeof(ZavroController));
  state.counters["heap_bytes"] = static_cast<double>(bytes);
  state.counters["heap_blocks"] = static_cast<double>(blocks);
  state.counters["with_headers"] = static_cast<double>(bytes + blocks * sizeof(void*));
}
// Device mode 1, and mode 2 whose alarm reports leave the host's rule list
// (a host member) holding its capacity.
BENCHMARK(MemoryPerDevice)->Name("memory_per_device/mode")->Arg(1)->Arg(2)->Iterations(5);
#endif

}  // namespace
