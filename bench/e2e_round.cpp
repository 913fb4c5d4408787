// End-to-end round time: the real plug-in on the stand-in host's bus runner,
// over a real line to the controller simulator, with the real pacing delay.
// Compared with the least a round can take on that line: 23 times the pacing
// delay, plus 23 times the wire time of one read exchange where the line has
// a speed (the simulator emulating 9600 baud 8N1: an 8-byte request, a
// 7-byte reply and two 3.5-character silences).
//
//   zavro_e2e [--rounds N]     N measured rounds per line (default 3)
//
// Takes several seconds a round; not part of the test suite.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness/device_harness.h"
#include "runtime/bus_runner.h"
#include "runtime/line/line.h"
#include "sim/simulator.h"

namespace {

constexpr int kReads = 23;
constexpr double kPacingMs = 200.0;

/// Wire time of one read exchange at `baud`, 8N1: request and reply frames
/// and the silence after each.
double read_exchange_ms(int baud) {
  if (baud <= 0) return 0.0;
  const double char_ms = 10.0 * 1000.0 / baud;
  return (8 + 7) * char_ms + 2 * 3.5 * char_ms;
}

struct Line {
  const char* name;
  bool rtu;
  int emulate_baud;  ///< 0: no line speed (pty, loopback)
};

struct Result {
  double mean_ms = 0;
  double max_ms = 0;
  int completed = 0;
};

Result measure(const Line& line, int rounds) {
  zsim::Options options;
  options.emulate_baud = line.emulate_baud;
  zsim::Controller sim(options);
  std::unique_ptr<zsim::Server> server;
  std::unique_ptr<hostrt::Line> transport;
  if (line.rtu) {
    server = zsim::serve_pty(sim);
    hostrt::SerialSettings s;
    s.path = server->endpoint();
    // A pty has no line speed; the master's own silence follows its setting.
    s.baud = line.emulate_baud > 0 ? line.emulate_baud : 115200;
    transport = hostrt::make_rtu_transport(s);
  } else {
    server = zsim::serve_tcp(sim);
    const std::string endpoint = server->endpoint();
    hostrt::TcpSettings s;
    s.host = endpoint.substr(0, endpoint.find(':'));
    s.port = std::atoi(endpoint.c_str() + endpoint.find(':') + 1);
    transport = hostrt::make_tcp_transport(s);
  }

  harness::HostedDevice rig(1);
  hostrt::DeviceHost& host = *rig.host;
  rig.device->InitSetting(Json::Value(Json::objectValue));
  Result result;
  {
    hostrt::BusOptions bus_options;
    bus_options.pace_scale = 1.0;
    hostrt::BusRunner bus(*transport, bus_options);
    const std::size_t slot = bus.add(host);
    bus.poll(slot);  // opens the line
    for (int i = 0; i < rounds; ++i) {
      host.clear();
      const auto start = std::chrono::steady_clock::now();
      const hostrt::RoundOutcome outcome = bus.poll(slot);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      if (outcome.completed) ++result.completed;
      result.mean_ms += took.count() / rounds;
      if (took.count() > result.max_ms) result.max_ms = took.count();
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: zavro_e2e [--rounds N]\n");
      return 64;
    }
  }
  if (rounds < 1) rounds = 1;
  // The plug-in's diagnostics would interleave with the table.
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout) ? stdout : nullptr;
  (void)quiet;

  const Line lines[] = {
      {"RTU over a pseudo-terminal", true, 0},
      {"Modbus TCP, loopback", false, 0},
      {"RTU, 9600 baud emulated", true, 9600},
      {"TCP, 9600 baud emulated", false, 9600},
  };
  std::fprintf(stderr, "%-28s %7s %12s %12s %12s %7s\n", "line", "rounds", "mean (ms)", "max (ms)",
               "floor (ms)", "ratio");
  int failed = 0;
  for (const Line& line : lines) {
    const Result r = measure(line, rounds);
    const double floor_ms = kReads * (kPacingMs + read_exchange_ms(line.emulate_baud));
    std::fprintf(stderr, "%-28s %3d/%-3d %12.1f %12.1f %12.1f %7.3f\n", line.name, r.completed,
                 rounds, r.mean_ms, r.max_ms, floor_ms, r.mean_ms / floor_ms);
    if (r.completed != rounds) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
