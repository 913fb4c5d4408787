// Status requests and commands through the plug-in, each beside its floor.
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device/log_line.h"
#include "device_memory.h"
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

/// 803 as the host asks for it: the device builds its document from then on.
const Json::Value* report_document(ZavroController& dev) {
  const Json::Value* document = nullptr;
  int size = 0;
  dev.DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &document, sizeof document, size);
  return document;
}

// ---- 801 after a round: rebuild and serialise ------------------------------
// The round itself is left out on both sides; the floor writes the finished
// document of the same device (an 803 has it built).

BENCH_CASE("report_after_round/floor", [] {
  auto dev = ready_device();
  report_text(*dev);
  report_document(*dev);
  return [dev, writer = std::make_shared<Json::FastWriter>()]() {
    std::string text = writer->write(dev->status_report_.document());
    benchmark::DoNotOptimize(text.data());
  };
});

/// 801 after each round; with `document`, of a device whose host has asked
/// for the document (803), which each such 801 rebuilds as well.
auto after_round_plugin(bool document) {
  auto dev = ready_device();
  report_text(*dev);
  if (document) report_document(*dev);
  return [dev, out = std::vector<char>(kReportBuffer)]() mutable {
    next_round_seen(*dev);
    int size = 0;
    dev->DeviceIoControl(zavro::io::kReportText, nullptr, 0, out.data(), kReportBuffer, size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  };
}

BENCH_CASE("report_after_round/plugin", [] { return after_round_plugin(false); });
BENCH_CASE("report_after_round_document", [] { return after_round_plugin(true); });

// ---- commands ---------------------------------------------------------------

const char kSetPoint[] = R"({"signal_id":"120830300040","SetValue":"3"})";
const char kSwitch[] = R"({"signal_id":"140800300040"})";

/// What a command case holds between its operations: a configured device
/// and the caller's buffer. The floor holds the same, so both run against
/// the same heap: the C library's allocator costs more or less per block
/// with what else is live around it.
struct CommandState {
  SharedDevice dev;
  std::vector<char> out = std::vector<char>(64);
};

/// The reader on the body's bytes as they are (no copy into a string first).
template <std::size_t K>
auto parse_floor(const char (&body)[K]) {
  return [&body, state = CommandState{ready_device(2)}]() {
    Json::Reader reader;
    Json::Value root;
    benchmark::DoNotOptimize(reader.parse(body, body + K - 1, root, true));
  };
}

auto command(int code, const void* body, int len, int mode) {
  return [state = CommandState{ready_device(mode)}, code, body, len]() mutable {
    int size = 0;
    benchmark::DoNotOptimize(state.dev->DeviceIoControl(code, body, len, state.out.data(),
                                                        static_cast<int>(state.out.size()), size));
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
  return [dev = ready_device()]() { benchmark::DoNotOptimize(report_document(*dev)); };
});

#if !ZAVRO_BENCH_COUNT_ONLY
// ---- heap and object size of one device after a round and a status report --

void MemoryPerDevice(benchmark::State& state) {
  benchsupport::DeviceMemory m;
  for (auto _ : state) {
    m = benchsupport::device_memory(static_cast<int>(state.range(0)), state.range(1) != 0);
  }
  state.counters["object_bytes"] = static_cast<double>(m.object_bytes);
  state.counters["heap_bytes"] = static_cast<double>(m.heap_bytes);
  state.counters["heap_blocks"] = static_cast<double>(m.blocks);
  state.counters["with_headers"] = static_cast<double>(m.with_headers());
}
// Device modes 1 and 2 (whose alarm reports leave the host's rule list, a
// host member, holding its capacity), each without and with a host that asked
// for the document.
BENCHMARK(MemoryPerDevice)
    ->Name("memory_per_device")
    ->ArgNames({"mode", "document"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Iterations(5);
#endif

}  // namespace
