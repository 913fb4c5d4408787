// Fault soak: many polling rounds and commands of the real plug-in over real
// Modbus lines (RTU over a pseudo-terminal, the same behind an adapter that
// echoes every request, TCP) against the simulator, a controller that takes
// 10 ms to answer, which spoils a few percent of its replies at random (no
// reply, bad CRC, exception, wrong echo, dropped TCP connection) and, at a
// lower rate, their timing: replies late past the deadline, replies dripping
// byte by byte, and extra frames up to 10 ms around a reply: the previous
// reply again, another unit's reply, a decoy with other values (over TCP with
// the request's own transaction id) or an exception ahead of ours, our reply
// again behind it.
//
// Every round first gives every register a fresh value, and commands write
// fresh values too, so a record built from more than one state of the
// controller shows. What must hold over the whole run:
// - a completed round is published exactly once, and its record is exactly
//   what the controller held at the round's end (nothing half-read, no
//   reply taken for another register's); a failed round publishes nothing;
// - a command ends confirmed, failed or pending exactly as its echo says:
//   the echo asked for is confirmed, another echo is failed, no echo at all
//   (silence, bad checksum, refusal, lost connection) stays pending;
// - open file descriptors (and, without sanitizers, the resident size) stay
//   flat; no round or command waits longer than its bound, and the run as a
//   whole is watched by a deadline.
//
// The run is short by default (bounded by a round count and a time budget per
// line). ZAVRO_SOAK_ROUNDS, ZAVRO_SOAK_SECONDS, ZAVRO_SOAK_FAULT_RATE and
// ZAVRO_SOAK_TIMING_FAULT_RATE raise it; scripts/soak.sh runs the long version.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bus_runner.h"
#include "runtime/line/line.h"
#include "sim/simulator.h"
#include "tests/line_support.h"
#include "tests/plugin_fixture.h"

namespace {

/// Rounds a soak runs at the least, whatever its time budget.
constexpr long kMinRounds = 25;

using hostrt::LineStatus;
using hostrt::Request;
using hostrt::RequestKind;

using line_support::Link;

constexpr int kPage = 1;
// A reply later than this is lost; on RTU a late one could even be taken for
// the next request's. Sanitized builds run slower and get more time.
const bool kSanitized = !std::string(ZAVRO_SANITIZE).empty();
const int kTimeoutMs = kSanitized ? 250 : 100;
constexpr int kResponseMs = 10;

/// A line of the soak: RTU or TCP, and on RTU whether the adapter echoes.
struct SoakLine {
  Link link;
  bool echo;
  std::string name() const { return link == Link::kTcp ? "Tcp" : echo ? "RtuEcho" : "Rtu"; }
};
constexpr int kResultPending = -1, kResultConfirmed = 1, kResultFailed = 3;

double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

int open_descriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/// Aborts the process when the run outlives its deadline: a hang fails the
/// test instead of stalling CI.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "soak: still running after %lld s, taken as a hang\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

/// The line as the bus uses it: counts the outcomes and keeps the last
/// write's reply, which decides what the device must make of it.
class TallyLine : public hostrt::Transport {
 public:
  explicit TallyLine(hostrt::Transport& inner) : inner_(inner) {}
  LineStatus exchange(int unit, const Request& request, hostrt::Reply& reply) override {
    const LineStatus status = inner_.exchange(unit, request, reply);
    ++statuses[status];
    if (request.kind != RequestKind::kRead) {
      last_write = request;
      last_write_status = status;
      last_write_reply = reply;
    }
    return status;
  }
  std::map<LineStatus, long> statuses;
  std::optional<Request> last_write;
  LineStatus last_write_status = LineStatus::kOk;
  hostrt::Reply last_write_reply;

  hostrt::Discards discarded() const override { return inner_.discarded(); }

 private:
  hostrt::Transport& inner_;
};

/// What the device must report for the write that went out last.
int expected_result(const TallyLine& line) {
  if (line.last_write_status != LineStatus::kOk) return kResultPending;
  const Request& w = *line.last_write;
  const hostrt::Reply& echo = line.last_write_reply;
  const bool asked = w.kind == RequestKind::kWriteSingle
                         ? echo.value == w.values.at(0)
                         : echo.value == 16 && echo.value2 == w.count;
  return asked ? kResultConfirmed : kResultFailed;
}

struct Figures {
  long rounds = 0, published = 0, failed = 0, restarted = 0;
  long commands = 0, confirmed = 0, refused_echo = 0, pending = 0;
  long faults = 0, requests = 0;
  hostrt::Discards discarded;
};

std::uint16_t fresh_value(int address, long serial) {
  return static_cast<std::uint16_t>((serial * 131 + address * 7) & 0x7FFF);
}

class Soak : public ::testing::TestWithParam<SoakLine> {
 protected:
  void SetUp() override {
    zsim::Options options;
    options.dynamics = false;  // registers hold exactly what was last stored
    options.fault_rate = env_number("ZAVRO_SOAK_FAULT_RATE", 0.03);
    // Late replies and drips up to twice the time-out: past the deadline,
    // within the guard that follows it. The extra frames of duplicates and
    // foreign replies come right ahead of the real reply, within the
    // silence the line watches after a reply.
    options.timing_fault_rate = env_number("ZAVRO_SOAK_TIMING_FAULT_RATE", 0.005);
    options.timing_fault_delay_ms = 2 * kTimeoutMs;
    // A steady controller, and extra frames within its response time.
    options.response_ms = kResponseMs;
    options.second_frame_gap_ms = kResponseMs;
    options.adapter_echo = GetParam().echo;
    options.seed = GetParam().link == Link::kRtu ? 20261215 : 20261216;  // other faults per line
    sim_ = std::make_unique<zsim::Controller>(options);
    server_ = GetParam().link == Link::kRtu ? zsim::serve_pty(*sim_) : zsim::serve_tcp(*sim_);
    line_ = line_support::connect(GetParam().link, *server_, kTimeoutMs);
    tally_ = std::make_unique<TallyLine>(*line_);
    hostrt::BusOptions bus;
    bus.pace_scale = 0;
    bus_ = std::make_unique<hostrt::BusRunner>(*tally_, bus);
    device_ = harness::make_device();
    host_ = std::make_unique<hostrt::DeviceHost>(device_.get(), 5156);
    Json::Value config;
    config["appSetting"]["index"] = kPage;
    config["appSetting"]["b_mode"] = 2;  // alarms evaluated every round too
    device_->InitSetting(config);
    slot_ = bus_->add(*host_);
  }

  void TearDown() override {
    bus_.reset();
    host_.reset();
    device_.reset();
    tally_.reset();
    line_.reset();
    server_.reset();
  }

  /// A command writing fresh values to registers the round reads, chosen by
  /// `kind`: a raw single write, a raw multiple write, or a set point.
  std::future<hostrt::CommandOutcome> post_command(int kind, long serial) {
    const int fan = zavro::register_address(register_numbered(23), kPage);
    const int linkage = zavro::register_address(register_numbered(35), kPage);
    std::string body;
    int code = 0;
    if (kind == 0) {
      code = 206;
      body = words({static_cast<std::uint16_t>(fan), fresh_value(fan, serial)});
    } else if (kind == 1) {
      code = 210;
      body = words({static_cast<std::uint16_t>(linkage), fresh_value(linkage, serial),
                    fresh_value(linkage + 1, serial)});
    } else {
      code = 310;
      body = "{\"signal_id\":\"120830300010\",\"SetValue\":" +
             std::to_string(fresh_value(fan, serial)) + "}";
    }
    ZavroController* device = device_.get();
    return bus_->post(slot_, [device, code, body](SPModbus&) {
      std::int32_t out = 0;
      int size = 0;
      return device->DeviceIoControl(code, body.data(), static_cast<int>(body.size()), &out,
                                     sizeof(out), size);
    });
  }

  static const zavro::RegisterSpec& register_numbered(int number) {
    for (const auto& r : zavro::kRegisterMap)
      if (r.number == number) return r;
    throw std::logic_error("no such register");
  }

  static std::string words(std::initializer_list<std::uint16_t> w) {
    std::string s(w.size() * 2, '\0');
    std::memcpy(&s[0], w.begin(), s.size());
    return s;
  }

  int result_query() {
    std::int32_t r = 0;
    int size = 0;
    device_->DeviceIoControl(802, nullptr, 0, &r, sizeof(r), size);
    return r;
  }

  /// Checks a finished command against its echo; false stops the run.
  bool judge(std::future<hostrt::CommandOutcome>& done, long round, Figures& f) {
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": command never finished";
      return false;
    }
    const hostrt::CommandOutcome outcome = done.get();
    ++f.commands;
    if (!outcome.sent || !tally_->last_write) {
      ADD_FAILURE() << "round " << round << ": command sent nothing";
      return false;
    }
    const int expected = expected_result(*tally_);
    const int reported = result_query();
    if (reported != expected) {
      ADD_FAILURE() << "round " << round << ": command reported " << reported << ", its echo says "
                    << expected << " (line: " << hostrt::describe(tally_->last_write_status) << ")";
      return false;
    }
    (expected == kResultConfirmed ? f.confirmed
     : expected == kResultFailed  ? f.refused_echo
                                  : f.pending)++;
    tally_->last_write.reset();
    return true;
  }

  /// The published record against the controller's registers; false stops
  /// the run.
  bool record_matches(long round) {
    const auto& record = host_->publications.back().bytes;
    for (const auto& r : zavro::kRegisterMap) {
      const int address = zavro::register_address(r, kPage);
      std::uint16_t v = 0;
      std::memcpy(&v, record.data() + r.offset, sizeof(v));
      if (v != sim_->get(address)) {
        ADD_FAILURE() << "round " << round << ": " << r.field << " published " << v
                      << ", the controller holds " << sim_->get(address);
        return false;
      }
    }
    return true;
  }

  Figures run() {
    const long max_rounds = static_cast<long>(env_number("ZAVRO_SOAK_ROUNDS", 600));
    const double budget_s = env_number("ZAVRO_SOAK_SECONDS", 30);
    Watchdog watchdog(std::chrono::seconds(static_cast<long>(budget_s) + 120));
    std::mt19937 rng(7);
    Figures f;
    long serial = 0;
    std::future<hostrt::CommandOutcome> command;
    bool mid_round_wanted = false;
    int command_kind = 0;
    bus_->on_exchange = [&](std::size_t, const Request&, LineStatus) {
      if (!mid_round_wanted || command.valid()) return;
      mid_round_wanted = false;
      command = post_command(command_kind, ++serial);
    };

    int fds_start = 0;
    long rss_start = 0;
    const auto start = std::chrono::steady_clock::now();
    // The time budget ends the soak, but not before enough rounds to mean
    // anything: a slow machine (a sanitizer build beside busy loops) takes
    // longer rather than fail for its speed; the watchdog bounds it.
    const long min_rounds = std::min(kMinRounds, max_rounds);
    for (long round = 1; round <= max_rounds; ++round) {
      if (round > min_rounds &&
          std::chrono::steady_clock::now() - start > std::chrono::duration<double>(budget_s))
        break;
      if (round == 50) {  // after the lines, buffers and caches have settled
        fds_start = open_descriptors();
        rss_start = resident_kib();
      }
      ++serial;
      for (const auto& r : zavro::kRegisterMap) {
        const int address = zavro::register_address(r, kPage);
        sim_->set(address, fresh_value(address, serial));
      }
      // One command in about five rounds: before the round or landing in it.
      const int dice = static_cast<int>(rng() % 10);
      command_kind = static_cast<int>(rng() % 3);
      if (dice == 0) command = post_command(command_kind, ++serial);
      mid_round_wanted = dice == 1;

      host_->clear();
      const auto round_start = std::chrono::steady_clock::now();
      const hostrt::RoundOutcome outcome = bus_->poll(slot_);
      bus_->serve_commands();
      const auto took = std::chrono::steady_clock::now() - round_start;
      // 23 reads and a command, each waiting at most its time-out, and slack.
      if (took > std::chrono::seconds(10)) {
        ADD_FAILURE() << "round " << round << " took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
        break;
      }
      ++f.rounds;
      f.restarted += outcome.restarts;
      f.discarded.late += outcome.discarded.late;
      f.discarded.noise += outcome.discarded.noise;
      if (command.valid() && !judge(command, round, f)) break;
      command = {};

      const std::size_t published = host_->publications.size();
      if (outcome.completed) {
        ++f.published;
        if (published != 1) {
          ADD_FAILURE() << "round " << round << " published " << published << " times";
          break;
        }
        if (outcome.exchanges != 23) {
          ADD_FAILURE() << "round " << round << " published after " << outcome.exchanges
                        << " reads";
          break;
        }
        if (!record_matches(round)) break;
      } else {
        ++f.failed;
        if (published != 0) {
          ADD_FAILURE() << "failed round " << round << " (" << hostrt::describe(outcome.status)
                        << ") published";
          break;
        }
      }
      out_.clear();
    }
    bus_->on_exchange = nullptr;

    const zsim::Controller::Stats stats = sim_->stats();
    f.faults = static_cast<long>(stats.faults);
    f.requests = static_cast<long>(stats.requests);
    if (fds_start > 0) {
      EXPECT_LE(open_descriptors(), fds_start + 2) << "open descriptors grew";
      if (!kSanitized) {
        // Generous: allocator arenas settle slowly; a leak per round would
        // still cross it in a long run.
        EXPECT_LE(resident_kib(), rss_start + 16 * 1024) << "resident size grew";
      }
    }
    return f;
  }

  hostrt::StdoutCapture out_;
  std::unique_ptr<zsim::Controller> sim_;
  std::unique_ptr<zsim::Server> server_;
  std::unique_ptr<hostrt::Line> line_;
  std::unique_ptr<TallyLine> tally_;
  std::unique_ptr<hostrt::BusRunner> bus_;
  harness::DevicePtr device_;
  std::unique_ptr<hostrt::DeviceHost> host_;
  std::size_t slot_ = 0;
};

TEST_P(Soak, EveryRoundAndCommandEndsAsTheLineSays) {
  const Figures f = run();
  const std::string link = GetParam().name();
  auto count = [&](LineStatus s) {
    const auto it = tally_->statuses.find(s);
    return it == tally_->statuses.end() ? 0L : it->second;
  };
  std::fprintf(stderr,
               "soak %s: %ld rounds (%ld published, %ld failed, %ld restarted by a command); "
               "%ld requests, %ld faults injected (line saw %ld time-outs, %ld checksum errors, "
               "%ld exceptions, %ld lost connections, %ld malformed, %ld late, %ld noise; "
               "discarded %ld late frames, %ld noise bursts); %ld commands (%ld "
               "confirmed, %ld failed on a wrong echo, %ld pending without one)\n",
               link.c_str(), f.rounds, f.published, f.failed, f.restarted, f.requests, f.faults,
               count(LineStatus::kTimeout), count(LineStatus::kCrcError),
               count(LineStatus::kException), count(LineStatus::kDisconnected),
               count(LineStatus::kMalformed), count(LineStatus::kLate), count(LineStatus::kNoise),
               f.discarded.late, f.discarded.noise, f.commands, f.confirmed, f.refused_echo,
               f.pending);
  RecordProperty("rounds", static_cast<int>(f.rounds));
  RecordProperty("faults", static_cast<int>(f.faults));
  EXPECT_GE(f.rounds, std::min(kMinRounds, static_cast<long>(env_number("ZAVRO_SOAK_ROUNDS", 600))))
      << "too few rounds to mean anything";
  EXPECT_GT(f.faults, 0);
  // Every register moves every round here, so each is read twice to agree
  // (48 requests a round): at a few percent of them, most rounds fail, and
  // an eighth at least complete.
  EXPECT_GT(f.published, f.rounds / 8);
  EXPECT_GT(f.commands, 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, Soak,
                         ::testing::Values(SoakLine{Link::kRtu, false}, SoakLine{Link::kRtu, true},
                                           SoakLine{Link::kTcp, false}),
                         [](const ::testing::TestParamInfo<SoakLine>& info) {
                           return info.param.name();
                         });

}  // namespace
