// The real plug-in on a real Modbus line: the runtime's RTU (over a
// pseudo-terminal) and TCP transports against the controller simulator, with
// the bus runner in between. Every behaviour runs once per line kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bus_runner.h"
#include "runtime/line/line.h"
#include "runtime/line/pdu.h"
#include "scripted_bus.h"
#include "sim/simulator.h"
#include "tests/line_support.h"
#include "tests/plugin_fixture.h"
#include "zavrocontroller/io_codes.h"

namespace {

using hostrt::LineStatus;
using hostrt::Request;
using hostrt::RequestKind;

using line_support::Link;
using line_support::WireLog;

std::string link_name(const ::testing::TestParamInfo<Link>& info) {
  return line_support::link_name(info.param);
}

constexpr int kTimeoutMs = 150;

/// Distinct value for every served register, so a read of the wrong one shows.
using line_support::marker;

class LineTest : public ::testing::TestWithParam<Link> {
 protected:
  struct Dev {
    harness::DevicePtr device;
    std::unique_ptr<hostrt::DeviceHost> host;
    std::size_t slot = 0;
  };

  void SetUp() override {
    zsim::Options options;
    options.dynamics = false;
    sim_ = std::make_unique<zsim::Controller>(options);
    line_support::fill_registers(*sim_, marker);
    server_ = line_support::serve(GetParam(), *sim_);
    line_ = line_support::connect(GetParam(), *server_, kTimeoutMs);
    wire_ = std::make_unique<WireLog>(*line_);
    hostrt::BusOptions bus;
    bus.pace_scale = 0;
    bus_ = std::make_unique<hostrt::BusRunner>(*wire_, bus);
  }

  Dev& add_device(int page, int mode = 1, int unit = 1, std::uint32_t data_id = 4711) {
    auto d = std::make_unique<Dev>();
    d->device = harness::make_device();
    d->host = std::make_unique<hostrt::DeviceHost>(d->device.get(), data_id);
    Json::Value config;
    config["appSetting"]["index"] = page;
    config["appSetting"]["b_mode"] = mode;
    config["unit"] = unit;
    d->device->InitSetting(config);
    d->slot = bus_->add(*d->host);
    devs_.push_back(std::move(d));
    return *devs_.back();
  }

  hostrt::CommandOutcome command(Dev& d, int code, const std::string& body) {
    auto done = bus_->post(d.slot, [&d, code, body](SPModbus&) {
      std::int32_t out = 0;
      int size = 0;
      return d.device->DeviceIoControl(code, body.data(), static_cast<int>(body.size()), &out,
                                       sizeof(out), size);
    });
    bus_->serve_commands();
    return done.get();
  }

  static int result(Dev& d) {
    std::int32_t r = 0;
    int size = 0;
    d.device->DeviceIoControl(zavro::io::kResultQuery, nullptr, 0, &r, sizeof(r), size);
    return r;
  }

  /// What a round of PAGE sends: its registers in order, and the last one
  /// read again before the round's record stands.
  static std::vector<int> round_addresses(int page) {
    std::vector<int> v = testing_support::poll_addresses(page);
    v.push_back(v.back());
    return v;
  }

  std::vector<int> wire_addresses() const {
    std::vector<int> v;
    for (const auto& r : wire_->sent) v.push_back(r.address);
    return v;
  }

  hostrt::StdoutCapture out_;  // the plug-in's diagnostics
  std::unique_ptr<zsim::Controller> sim_;
  std::unique_ptr<zsim::Server> server_;
  std::unique_ptr<hostrt::Line> line_;
  std::unique_ptr<WireLog> wire_;
  std::unique_ptr<hostrt::BusRunner> bus_;
  std::vector<std::unique_ptr<Dev>> devs_;
};

// A round reads the 23 registers of the device's page, in order (the last once
// more before the record stands), and the
// published record carries exactly what the controller holds.
TEST_P(LineTest, RoundReadsThePageAndPublishesTheControllersValues) {
  for (int page : {0, 2}) {
    wire_->sent.clear();
    Dev& d = add_device(page);
    const hostrt::RoundOutcome outcome = bus_->poll(d.slot);
    ASSERT_TRUE(outcome.completed) << "page " << page << ": " << line_->last_error();
    EXPECT_EQ(outcome.exchanges, 23) << "page " << page;
    EXPECT_EQ(wire_addresses(), round_addresses(page)) << "page " << page;
    ASSERT_EQ(d.host->publications.size(), 1u) << "page " << page;
    const auto& record = d.host->publications[0].bytes;
    for (const auto& r : zavro::kRegisterMap) {
      std::uint16_t v = 0;
      std::memcpy(&v, record.data() + r.offset, sizeof(v));
      EXPECT_EQ(v, marker(zavro::register_address(r, page))) << "page " << page << " " << r.field;
    }
  }
}

std::string words(std::initializer_list<std::uint16_t> w) {
  std::string s(w.size() * 2, '\0');
  std::memcpy(&s[0], w.begin(), s.size());
  return s;
}

struct CommandCase {
  const char* name;
  int mode;
  int code;
  std::string body;
  std::vector<std::pair<int, std::uint16_t>> written;  ///< address, value
};

// Every kind of command goes out as one write, the controller's echo comes
// back through the line and the device confirms it.
TEST_P(LineTest, EveryCommandKindIsConfirmedByTheEcho) {
  const std::vector<CommandCase> cases = {
      {"raw single write", 1, 206, words({37, 9}), {{37, 9}}},
      {"raw multiple write", 1, 210, words({35, 30, 71}), {{35, 30}, {36, 71}}},
      {"set point", 1, 310, R"({"signal_id":"120830300010","SetValue":"4"})", {{23, 4}}},
      {"shared set point", 1, 310, R"({"signal_id":"120830300120","SetValue":2})", {{59, 2}}},
      {"switch, plain identifier", 1, 320, "140800280010", {{17, 1}}},
      {"mode, JSON body", 2, 320, R"({"signal_id":"140800300040"})", {{18, 2}}},
  };
  for (const auto& c : cases) {
    Dev& d = add_device(0, c.mode);
    const hostrt::CommandOutcome outcome = command(d, c.code, c.body);
    EXPECT_TRUE(outcome.sent) << c.name;
    EXPECT_EQ(outcome.status, LineStatus::kOk) << c.name << ": " << line_->last_error();
    EXPECT_EQ(result(d), 1) << c.name;
    for (const auto& [address, value] : c.written) {
      EXPECT_EQ(sim_->get(address), value) << c.name << " register " << address;
    }
  }
}

struct FaultCase {
  const char* name;
  zsim::FaultKind fault;
  LineStatus line;  ///< what the runtime reports
  int result;       ///< what the device reports afterwards
};

// The three ways a write can go wrong stay apart: an echo of something else
// reaches the device (failed), silence and a refusal never do (pending).
TEST_P(LineTest, CommandFaultsAreToldApart) {
  const std::vector<FaultCase> cases = {
      {"wrong echo", zsim::FaultKind::kWrongEcho, LineStatus::kOk, 3},
      {"no reply", zsim::FaultKind::kNoReply, LineStatus::kTimeout, -1},
      {"exception", zsim::FaultKind::kException, LineStatus::kException, -1},
  };
  for (const auto& c : cases) {
    Dev& d = add_device(0);
    sim_->inject({c.fault, 17, 1, 4});
    const hostrt::CommandOutcome outcome = command(d, 320, "140800280010");
    EXPECT_EQ(outcome.status, c.line) << c.name << ": " << line_->last_error();
    EXPECT_EQ(result(d), c.result) << c.name;
    if (c.line == LineStatus::kException) {
      EXPECT_EQ(outcome.exception_code, 4) << c.name;
    }
    sim_->clear_faults();
    // The line is usable again straight away.
    EXPECT_EQ(command(d, 320, "140800300010").status, LineStatus::kOk) << c.name;
    EXPECT_EQ(result(d), 1) << c.name;
  }
}

// A reply that never comes ends the round unpublished at that read; the next
// round starts fresh and completes.
TEST_P(LineTest, LineFailureMidRoundPublishesNothingAndTheNextRoundSucceeds) {
  std::vector<std::pair<const char*, zsim::FaultKind>> faults = {
      {"no reply", zsim::FaultKind::kNoReply}, {"exception", zsim::FaultKind::kException}};
  if (line_support::rtu_framed(GetParam())) faults.push_back({"bad CRC", zsim::FaultKind::kBadCrc});
  const std::vector<LineStatus> expected = {LineStatus::kTimeout, LineStatus::kException,
                                            LineStatus::kCrcError};
  for (std::size_t i = 0; i < faults.size(); ++i) {
    Dev& d = add_device(0);
    sim_->inject({faults[i].second, 21, 1, 2});
    out_.clear();
    const hostrt::RoundOutcome failed = bus_->poll(d.slot);
    EXPECT_FALSE(failed.completed) << faults[i].first;
    EXPECT_EQ(failed.status, expected[i]) << faults[i].first << ": " << line_->last_error();
    EXPECT_EQ(failed.exchanges, 4) << faults[i].first;  // 17..20 answered, 21 not
    EXPECT_TRUE(d.host->publications.empty()) << faults[i].first;
    EXPECT_NE(out_.text().find("SPModbus get error"), std::string::npos) << faults[i].first;

    const hostrt::RoundOutcome next = bus_->poll(d.slot);
    EXPECT_TRUE(next.completed) << faults[i].first << ": " << line_->last_error();
    EXPECT_EQ(next.exchanges, 23) << faults[i].first;
    EXPECT_EQ(d.host->publications.size(), 1u) << faults[i].first;
  }
}

// A command posted while a round runs goes out right after the reply in
// flight: the device's next read never reaches the line, and the round
// restarts once the echo is in.
TEST_P(LineTest, CommandIsHandedOverAtTheNextExchangeBoundary) {
  Dev& d = add_device(0);
  std::future<hostrt::CommandOutcome> done;
  bus_->on_exchange = [&](std::size_t, const Request&, LineStatus) {
    if (wire_->sent.size() != 5) return;
    done = bus_->post(d.slot, [&d](SPModbus&) {
      std::int32_t out = 0;
      int size = 0;
      return d.device->DeviceIoControl(zavro::io::kSwitch, "140800280010", 12, &out, sizeof(out),
                                       size);
    });
  };
  const hostrt::RoundOutcome outcome = bus_->poll(d.slot);
  ASSERT_TRUE(done.valid());
  EXPECT_EQ(done.get().status, LineStatus::kOk);
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.restarts, 1);
  EXPECT_EQ(outcome.exchanges, 23);
  ASSERT_EQ(wire_->sent.size(), 5u + 1u + 23u + 1u);
  EXPECT_EQ(wire_->sent[5].kind, RequestKind::kWriteSingle);
  EXPECT_EQ(wire_->sent[5].address, 17);
  const std::vector<int> sent = wire_addresses();
  const std::vector<int> after(sent.begin() + 6, sent.end());
  EXPECT_EQ(after, round_addresses(0));
  EXPECT_EQ(d.host->publications.size(), 1u);  // the cut round published nothing
  EXPECT_EQ(result(d), 1);
  std::uint16_t power = 0;
  std::memcpy(&power, d.host->publications[0].bytes.data() + 4, sizeof(power));
  EXPECT_EQ(power, 1);  // the restarted round reads the new state back
}

// Posted from another thread while the round waits out its pacing, a command
// goes out within one exchange of being posted, not at the end of the round.
TEST_P(LineTest, CommandFromAnotherThreadWaitsAtMostOneExchange) {
  Dev& d = add_device(0);
  bus_ = std::make_unique<hostrt::BusRunner>(*wire_, hostrt::BusOptions{0.05, 3});  // 10 ms pacing
  d.slot = bus_->add(*d.host);
  std::atomic<int> exchanges{0};
  std::atomic<int> write_at{-1};
  bus_->on_exchange = [&](std::size_t, const Request& r, LineStatus) {
    const int n = ++exchanges;
    if (r.kind == RequestKind::kWriteSingle) write_at = n;
  };
  int posted_at = 0;
  std::future<hostrt::CommandOutcome> done;
  std::thread poster([&] {
    while (exchanges < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    posted_at = exchanges;
    done = bus_->post(d.slot, [&d](SPModbus&) {
      std::int32_t out = 0;
      int size = 0;
      return d.device->DeviceIoControl(zavro::io::kSwitch, "140800280010", 12, &out, sizeof(out),
                                       size);
    });
  });
  const hostrt::RoundOutcome outcome = bus_->poll(d.slot);
  poster.join();
  ASSERT_TRUE(done.valid());
  EXPECT_EQ(done.get().status, LineStatus::kOk);
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.restarts, 1);
  ASSERT_GT(write_at, 0);
  EXPECT_LE(write_at - posted_at, 2) << "posted after " << posted_at << ", written as " << write_at;
  EXPECT_EQ(result(d), 1);
}

// Devices share the bus: a silent one costs the others nothing but its own
// time-outs, goes offline after three failed rounds and online again once a
// round completes.
TEST_P(LineTest, SilentDeviceGoesOfflineWithoutStallingTheOthers) {
  Dev& good = add_device(0, 1, 1, 1);
  Dev& silent = add_device(1, 1, 9, 2);  // nobody answers unit 9
  for (int round = 1; round <= 3; ++round) {
    EXPECT_TRUE(bus_->poll(good.slot).completed) << "round " << round;
    const hostrt::RoundOutcome s = bus_->poll(silent.slot);
    EXPECT_FALSE(s.completed) << "round " << round;
    EXPECT_EQ(s.went_offline, round == 3) << "round " << round;
  }
  EXPECT_FALSE(bus_->online(silent.slot));
  EXPECT_TRUE(bus_->online(good.slot));
  EXPECT_EQ(good.host->publications.size(), 3u);

  silent.device->modbus_unit_ = 1;  // rewired to the right address
  const hostrt::RoundOutcome back = bus_->poll(silent.slot);
  EXPECT_TRUE(back.completed);
  EXPECT_TRUE(back.came_online);
  EXPECT_TRUE(bus_->online(silent.slot));
}

// ---- replies that belong to another exchange ---------------------------------

struct StrayCase {
  const char* name;
  zsim::Fault fault;
  int span_ms;  ///< how long the fault keeps bytes coming after the request
};

// A reply that comes after its exchange gave up, the previous reply sent
// again ahead of this one, another unit's reply ahead of ours, a reply
// dripping past the deadline: none is ever taken for a register's value. The
// round the fault meets fails and publishes nothing, or stands on values two
// reads agreed on; every round publishes exactly the controller's values or
// nothing; the line is clean again (a
// round completes) within the recovery bound of the fault's span; and no
// exchange runs past three guards and its deadline.
TEST_P(LineTest, RepliesOfOtherExchangesAreNeverTakenForThisOne) {
  constexpr int kReplyBytes = 11;  // the longest reply to one register: its MBAP frame
  const int drip_gap_ms = 90;
  const std::vector<StrayCase> cases = {
      {"late reply", {zsim::FaultKind::kLateReply, 21, 1, 2, 2 * kTimeoutMs}, 2 * kTimeoutMs},
      {"previous reply again, ours right behind it",
       {zsim::FaultKind::kDuplicateReply, 21, 1, 2, 0},
       0},
      {"another unit's reply, ours later",
       {zsim::FaultKind::kForeignFirst, 21, 1, 2, kTimeoutMs / 3},
       kTimeoutMs / 3},
      {"reply dripping for a second",
       {zsim::FaultKind::kDrip, 21, 1, 2, drip_gap_ms},
       kReplyBytes * drip_gap_ms},
  };
  Request read;
  read.address = 21;
  read.count = 1;
  const auto deadline = line_->deadline_for(read);
  for (const auto& c : cases) {
    Dev& d = add_device(0);
    sim_->inject(c.fault);
    const auto bound = line_support::recovery_bound(*line_, std::chrono::milliseconds(c.span_ms));
    int rounds = 0;
    const bool clean = line_support::recovers_within(bound, *wire_, [&] {
      d.host->clear();
      const hostrt::RoundOutcome outcome = bus_->poll(d.slot);
      ++rounds;
      if (!outcome.completed) {
        EXPECT_TRUE(d.host->publications.empty()) << c.name << " round " << rounds;
        return false;
      }
      EXPECT_EQ(d.host->publications.size(), 1u) << c.name << " round " << rounds;
      const auto& record = d.host->publications.at(0).bytes;
      for (const auto& r : zavro::kRegisterMap) {
        std::uint16_t v = 0;
        std::memcpy(&v, record.data() + r.offset, sizeof(v));
        EXPECT_EQ(v, marker(zavro::register_address(r, 0)))
            << c.name << " round " << rounds << ": " << r.field;
      }
      return true;
    });
    EXPECT_TRUE(clean) << c.name << ": no round completed within the recovery bound, " << rounds
                       << " tried: " << line_->last_error();
    // A read is at most three exchanges (one, and two more where they
    // disagree), each within its deadline, with a guard kept before two of
    // them, each at most two guards (a guard is under two deadlines).
    EXPECT_LE(wire_->longest, 3 * deadline + 2 * 2 * 2 * deadline)
        << c.name << ": an exchange ran past its guards and deadline";
    sim_->clear_faults();
  }
}

// However a reply trickles in, an exchange ends at its deadline.
TEST_P(LineTest, DrippingReplyEndsAtTheDeadline) {
  Dev& d = add_device(0);
  // Seven bytes 300 ms apart: two seconds for one reply.
  sim_->inject({zsim::FaultKind::kDrip, 17, 1, 2, 300});
  const auto start = std::chrono::steady_clock::now();
  const hostrt::RoundOutcome outcome = bus_->poll(d.slot);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(outcome.completed);
  EXPECT_EQ(outcome.status, LineStatus::kTimeout) << line_->last_error();
  EXPECT_EQ(outcome.exchanges, 0);
  // The deadline is kTimeoutMs and a little wire time; generous for load.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

struct EchoCase {
  const char* name;
  int code;
  std::string body;
  zsim::FaultKind fault;
};

// An echo naming another register (or, for a multiple write, another count)
// answers another write: the line reports it malformed and the device never
// sees it, so the write is never confirmed.
TEST_P(LineTest, EchoOfAnotherWriteIsNeverConfirmed) {
  const std::vector<EchoCase> cases = {
      {"single write, next register echoed", 206, words({37, 9}),
       zsim::FaultKind::kWrongEchoAddress},
      {"switch, next register echoed", 320, "140800280010", zsim::FaultKind::kWrongEchoAddress},
      {"multiple write, next register echoed", 210, words({35, 30, 71}),
       zsim::FaultKind::kWrongEchoAddress},
      {"multiple write, another count echoed", 210, words({35, 30, 71}),
       zsim::FaultKind::kWrongEcho},
  };
  for (const auto& c : cases) {
    Dev& d = add_device(0);
    sim_->inject({c.fault, -1, 1});
    const hostrt::CommandOutcome outcome = command(d, c.code, c.body);
    EXPECT_TRUE(outcome.sent) << c.name;
    EXPECT_EQ(outcome.status, LineStatus::kMalformed) << c.name << ": " << line_->last_error();
    EXPECT_NE(result(d), 1) << c.name;
    sim_->clear_faults();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTest,
                         ::testing::Values(Link::kRtu, Link::kTcp, Link::kRtuOverTcp), link_name);

// A TCP server that drops the connection ends that round; the next request
// reconnects and the round after completes.
TEST(TcpLine, DroppedConnectionIsReopened) {
  hostrt::StdoutCapture out;
  zsim::Options options;
  options.dynamics = false;
  zsim::Controller sim(options);
  auto server = zsim::serve_tcp(sim);
  const std::string endpoint = server->endpoint();
  hostrt::TcpSettings s;
  s.port = std::stoi(endpoint.substr(endpoint.find(':') + 1));
  s.response_timeout_ms = kTimeoutMs;
  auto line = hostrt::make_tcp_transport(s);
  hostrt::BusOptions bus_options;
  bus_options.pace_scale = 0;
  hostrt::BusRunner bus(*line, bus_options);
  auto device = harness::make_device();
  hostrt::DeviceHost host(device.get(), 1);
  const std::size_t slot = bus.add(host);

  // A read that lost its connection is asked once more on a new one: the
  // round is not lost. A second drop in a row is.
  sim.inject({zsim::FaultKind::kDropConnection, 22, 1, 0});
  const hostrt::RoundOutcome dropped = bus.poll(slot);
  EXPECT_TRUE(dropped.completed) << line->last_error();
  EXPECT_EQ(line->opens(), 2);
  sim.inject({zsim::FaultKind::kDropConnection, 22, 2, 0});
  const hostrt::RoundOutcome twice = bus.poll(slot);
  EXPECT_FALSE(twice.completed);
  EXPECT_EQ(twice.status, LineStatus::kDisconnected) << line->last_error();
  const hostrt::RoundOutcome next = bus.poll(slot);
  EXPECT_TRUE(next.completed) << line->last_error();
  EXPECT_EQ(host.publications.size(), 2u);
}

// ---- the bus runner's exchange boundary --------------------------------------

/// A line whose read of register 17 stays on the wire until released, and
/// whose write echoes are wrong (value 0): a command confirmed now was
/// confirmed by something that was not its echo.
class HeldReadLine : public hostrt::Transport {
 public:
  LineStatus exchange(int, const Request& request, hostrt::Reply& reply) override {
    kinds.push_back(request.kind);
    if (request.kind != RequestKind::kRead) {
      reply.value = 0;
      reply.value2 = static_cast<std::uint16_t>(request.address);
      return LineStatus::kOk;
    }
    if (request.address == 17 && !held_) {
      held_ = true;
      on_the_wire.set_value();
      released.get_future().wait();
    }
    reply.value = 1;  // what switching on writes to 17
    return LineStatus::kOk;
  }
  std::vector<RequestKind> kinds;
  std::promise<void> on_the_wire, released;

 private:
  bool held_ = false;
};

/// One device alone on a bus without pacing.
struct OneDeviceBus {
  explicit OneDeviceBus(hostrt::Transport& line) : bus(line, hostrt::BusOptions{0, 3}) {}
  hostrt::StdoutCapture out;
  hostrt::BusRunner bus;
  harness::DevicePtr device = harness::make_device();
  hostrt::DeviceHost host{device.get(), 1};
  std::size_t slot = bus.add(host);
};

// A command posted while a read is on the line goes out only once that
// read's reply has been delivered: a reply of an exchange that started
// before the command's write is never judged as its echo.
TEST(BusBoundary, ReadReplyInFlightIsNeverDeliveredAfterTheCommandsWrite) {
  HeldReadLine line;
  OneDeviceBus b(line);
  hostrt::BusRunner& bus = b.bus;
  harness::DevicePtr& device = b.device;
  const std::size_t slot = b.slot;

  std::future<hostrt::CommandOutcome> done;
  std::thread poster([&] {
    line.on_the_wire.get_future().wait();
    done = bus.post(slot, [&device](SPModbus&) {
      std::int32_t result = 0;
      int size = 0;
      return device->DeviceIoControl(320, "140800280010", 12, &result, sizeof(result), size);
    });
    line.released.set_value();
  });
  bus.poll(slot);
  poster.join();
  ASSERT_TRUE(done.valid());
  EXPECT_EQ(done.get().status, LineStatus::kOk);
  std::int32_t result = 0;
  int size = 0;
  device->DeviceIoControl(zavro::io::kResultQuery, nullptr, 0, &result, sizeof(result), size);
  EXPECT_EQ(result, 3) << "the read reply in flight was judged as the echo";
  ASSERT_GE(line.kinds.size(), 2u);
  EXPECT_EQ(line.kinds[0], RequestKind::kRead);
  EXPECT_EQ(line.kinds[1], RequestKind::kWriteSingle);
}

// Whether a round completed is the runner's own count: a host that clears
// its records after every exchange changes nothing.
TEST(BusBoundary, OutcomesDoNotDependOnTheRecorder) {
  hostrt::ScriptedBus line;
  OneDeviceBus b(line);
  b.bus.on_exchange = [&](std::size_t, const Request&, LineStatus) { b.host.clear(); };
  const hostrt::RoundOutcome outcome = b.bus.poll(b.slot);
  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.exchanges, 23);
}

/// A scripted bus that notes when each request went out, and can throw a
/// frame away during a chosen exchange, as a line does with a stray.
class TimedBus : public hostrt::ScriptedBus {
 public:
  LineStatus exchange(int unit, const Request& request, hostrt::Reply& reply) override {
    sent_at.push_back(std::chrono::steady_clock::now());
    if (static_cast<int>(sent_at.size()) == discard_during) ++thrown.late;
    return ScriptedBus::exchange(unit, request, reply);
  }
  hostrt::Discards discarded() const override { return thrown; }
  std::vector<std::chrono::steady_clock::time_point> sent_at;
  int discard_during = -1;  ///< the exchange, counted from 1, that throws a frame away
  hostrt::Discards thrown;
};

// The read after a round goes out after the same pacing delay as the
// round's reads (a controller that is paced is not asked sooner), and a
// frame thrown away during it fails the round: its last reply may have been
// another's.
TEST(BusBoundary, TheReadAfterARoundIsPacedAndHeldToWhatItThrowsAway) {
  constexpr double kScale = 0.25;  // the plug-in's 200 ms pacing: 50 ms
  TimedBus line;
  hostrt::BusRunner bus(line, hostrt::BusOptions{kScale, 3});
  hostrt::StdoutCapture out;
  harness::DevicePtr device = harness::make_device();
  hostrt::DeviceHost host{device.get(), 1};
  const std::size_t slot = bus.add(host);
  const hostrt::RoundOutcome round = bus.poll(slot);
  ASSERT_TRUE(round.completed);
  ASSERT_EQ(line.sent_at.size(), 24u) << "23 reads and the read after the round";
  const auto gap = line.sent_at[23] - line.sent_at[22];
  EXPECT_GE(gap, std::chrono::milliseconds(50)) << "the read after the round was not paced";

  line.sent_at.clear();
  line.discard_during = 24;
  host.clear();
  const hostrt::RoundOutcome doubtful = bus.poll(slot);
  EXPECT_FALSE(doubtful.completed);
  EXPECT_EQ(doubtful.status, LineStatus::kLate);
  EXPECT_TRUE(host.publications.empty()) << "a round was published past a frame thrown away";
}

Request make_request(RequestKind kind, int address, int count, std::vector<std::uint16_t> values) {
  Request r;
  r.kind = kind;
  r.address = address;
  r.count = count;
  r.values = std::move(values);
  return r;
}

struct FrameCase {
  const char* name;
  Request request;
  std::vector<std::uint8_t> pdu;  ///< reply from the function code on
  LineStatus status;
  std::uint16_t value, value2;
  std::uint8_t exception;
};

// A reply is checked against the request sent, as a careful master does: an
// echo naming another register or count answers another write and is
// malformed; a single write's echo of another value is still a reply, for the
// device to judge.
TEST(ModbusFrames, RepliesAreCheckedAgainstTheRequest) {
  const Request read = make_request(RequestKind::kRead, 17, 1, {});
  const Request single = make_request(RequestKind::kWriteSingle, 17, 1, {1});
  const Request multiple = make_request(RequestKind::kWriteMultiple, 35, 2, {30, 71});
  const std::vector<FrameCase> cases = {
      {"read", read, {0x03, 0x02, 0x01, 0xFD}, LineStatus::kOk, 0x01FD, 0, 0},
      {"read, wrong byte count", read, {0x03, 0x04, 0, 1, 0, 2}, LineStatus::kMalformed, 0, 0, 0},
      {"read, short", read, {0x03, 0x02, 0x01}, LineStatus::kMalformed, 0, 0, 0},
      {"read, other function", read, {0x06, 0, 17, 0, 1}, LineStatus::kMalformed, 0, 0, 0},
      {"read refused", read, {0x83, 0x02}, LineStatus::kException, 0, 0, 2},
      {"other function refused", read, {0x86, 0x02}, LineStatus::kMalformed, 0, 0, 0},
      {"exception, long", read, {0x83, 0x02, 0x00}, LineStatus::kMalformed, 0, 0, 0},
      {"single echo", single, {0x06, 0, 17, 0, 1}, LineStatus::kOk, 1, 17, 0},
      {"single, other value echoed", single, {0x06, 0, 17, 0, 0}, LineStatus::kOk, 0, 17, 0},
      {"single, other address echoed",
       single,
       {0x06, 0, 18, 0, 1},
       LineStatus::kMalformed,
       0,
       0,
       0},
      {"single echo, long", single, {0x06, 0, 17, 0, 1, 0}, LineStatus::kMalformed, 0, 0, 0},
      {"multiple echo", multiple, {0x10, 0, 35, 0, 2}, LineStatus::kOk, 16, 2, 0},
      {"multiple, other count echoed",
       multiple,
       {0x10, 0, 35, 0, 3},
       LineStatus::kMalformed,
       0,
       0,
       0},
      {"multiple, other address echoed",
       multiple,
       {0x10, 0x10, 35, 0, 2},
       LineStatus::kMalformed,
       0,
       0,
       0},
      {"multiple refused", multiple, {0x90, 0x03}, LineStatus::kException, 0, 0, 3},
  };
  for (const auto& c : cases) {
    hostrt::Reply reply;
    EXPECT_EQ(hostrt::decode_reply(c.request, c.pdu.data(), c.pdu.size(), reply), c.status)
        << c.name;
    if (c.status == LineStatus::kOk) {
      EXPECT_EQ(reply.value, c.value) << c.name;
      EXPECT_EQ(reply.value2, c.value2) << c.name;
    }
    if (c.status == LineStatus::kException) {
      EXPECT_EQ(reply.exception_code, c.exception) << c.name;
    }
  }
  EXPECT_EQ(hostrt::encode_request(multiple),
            (std::vector<std::uint8_t>{0x10, 0, 35, 0, 2, 4, 0, 30, 0, 71}));
  EXPECT_EQ(hostrt::encode_request(single), (std::vector<std::uint8_t>{0x06, 0, 17, 0, 1}));
  EXPECT_EQ(hostrt::encode_request(read), (std::vector<std::uint8_t>{0x03, 0, 17, 0, 1}));
}

// 3.5 characters of the line's framing, and the usual fixed 1.75 ms above
// 19200 baud.
TEST(ModbusFrames, InterFrameSilenceFollowsTheLineSpeed) {
  using modbus::character_bits;
  using modbus::inter_frame_silence;
  EXPECT_EQ(inter_frame_silence(9600, character_bits('N', 8, 1)).count(), 3646);   // 10 bits
  EXPECT_EQ(inter_frame_silence(19200, character_bits('E', 8, 1)).count(), 2005);  // 11 bits
  EXPECT_EQ(inter_frame_silence(1200, character_bits('N', 8, 2)).count(), 32083);  // 11 bits
  EXPECT_EQ(inter_frame_silence(115200, character_bits('N', 8, 1)).count(), 1750);
}

// Lines that cannot be opened say so instead of hanging or crashing.
TEST(ModbusLine, UnopenableLinesReportWhy) {
  hostrt::SerialSettings serial;
  serial.path = "/dev/zavro-no-such-tty";
  auto rtu = hostrt::make_rtu_transport(serial);
  EXPECT_FALSE(rtu->open());
  EXPECT_NE(rtu->last_error().find("/dev/zavro-no-such-tty"), std::string::npos)
      << rtu->last_error();

  // A port that was free a moment ago refuses the connection.
  zsim::Controller sim;
  int port = 0;
  {
    auto server = zsim::serve_tcp(sim);
    const std::string endpoint = server->endpoint();
    port = std::stoi(endpoint.substr(endpoint.find(':') + 1));
  }
  hostrt::TcpSettings tcp;
  tcp.port = port;
  auto line = hostrt::make_tcp_transport(tcp);
  EXPECT_FALSE(line->open());
  hostrt::Request read;
  read.address = 17;
  read.count = 1;
  hostrt::Reply reply;
  EXPECT_EQ(line->exchange(1, read, reply), LineStatus::kDisconnected);
}

}  // namespace
