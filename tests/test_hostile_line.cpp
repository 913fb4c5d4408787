// The real plug-in on a hostile line: stray frames around a steady
// controller's replies, a late reply left for the next process, an adapter
// that echoes the master's requests, floods of stale frames. Whatever the
// line meets, a record carries only what the controller holds and a write
// is confirmed only by its own echo; a doubtful round fails instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modbus/protocol.h"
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
using line_support::make_request;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 150;
constexpr int kResultQuery = 802, kConfirmed = 1;

using line_support::marker;

zsim::Options still_controller() {
  zsim::Options options;
  options.dynamics = false;
  return options;
}

/// A still controller holding the marker values behind an RTU pty, and the
/// master's line to it at TIMEOUT_MS and BAUD.
struct MarkedRtuLine {
  MarkedRtuLine(int timeout_ms, int baud)
      : sim(still_controller()),
        server((line_support::fill_registers(sim, marker), zsim::serve_pty(sim))),
        line(line_support::connect(Link::kRtu, *server, timeout_ms, baud)) {}
  hostrt::StdoutCapture out;
  zsim::Controller sim;
  std::unique_ptr<zsim::Server> server;
  std::unique_ptr<hostrt::Line> line;
};

std::string param_name(const ::testing::TestParamInfo<Link>& info) {
  return line_support::link_name(info.param);
}

/// The address of the round's last read (page 0).
int last_polled() { return testing_support::poll_addresses(0).back(); }

/// How a master's line is set up against the simulated controller.
struct Master {
  int baud = 115200;  ///< the master's serial speed; the simulator answers at it
  int timeout_ms = kTimeoutMs;
  bool local_echo = false;
  double pace_scale = 0;
};

class HostileLine : public ::testing::TestWithParam<Link> {
 protected:
  void start(zsim::Options options, const Master& master = {}) {
    bus_.reset();
    wire_.reset();
    line_.reset();
    server_.reset();
    options.dynamics = false;
    sim_ = std::make_unique<zsim::Controller>(options);
    line_support::fill_registers(*sim_, marker);
    server_ = line_support::serve(GetParam(), *sim_);
    line_ = line_support::connect(GetParam(), *server_, master.timeout_ms, master.baud,
                                  master.local_echo);
    wire_ = std::make_unique<line_support::WireLog>(*line_);
    bus_ = std::make_unique<hostrt::BusRunner>(*wire_, hostrt::BusOptions{master.pace_scale, 3});
    device_ = harness::make_device();
    host_ = std::make_unique<hostrt::DeviceHost>(device_.get(), 4711);
    Json::Value config;
    config["appSetting"]["index"] = 0;
    config["appSetting"]["b_mode"] = 1;
    device_->InitSetting(config);
    slot_ = bus_->add(*host_);
  }

  /// Fields of the last published record that differ from the controller.
  int wrong_fields() const {
    const auto& record = host_->publications.back().bytes;
    int wrong = 0;
    for (const auto& r : zavro::kRegisterMap) {
      std::uint16_t v = 0;
      std::memcpy(&v, record.data() + r.offset, sizeof(v));
      if (v != sim_->get(zavro::register_address(r, 0))) ++wrong;
    }
    return wrong;
  }

  struct Rounds {
    int completed = 0, failed = 0, wrong = 0;
  };

  /// Runs `n` rounds and counts the wrong fields of what they published.
  Rounds run_rounds(int n) {
    Rounds r;
    for (int i = 0; i < n; ++i) {
      host_->clear();
      const hostrt::RoundOutcome outcome = bus_->poll(slot_);
      if (!outcome.completed) {
        ++r.failed;
        EXPECT_TRUE(host_->publications.empty()) << "a failed round published";
        continue;
      }
      ++r.completed;
      r.wrong += wrong_fields();
    }
    return r;
  }

  hostrt::CommandOutcome command(int code, const std::string& body) {
    ZavroController* device = device_.get();
    auto done = bus_->post(slot_, [device, code, body](SPModbus&) {
      std::int32_t out = 0;
      int size = 0;
      return device->DeviceIoControl(code, body.data(), static_cast<int>(body.size()), &out,
                                     sizeof(out), size);
    });
    bus_->serve_commands();
    return done.get();
  }

  int result() {
    std::int32_t r = 0;
    int size = 0;
    device_->DeviceIoControl(kResultQuery, nullptr, 0, &r, sizeof(r), size);
    return r;
  }

  hostrt::StdoutCapture out_;  // the plug-in's diagnostics
  std::unique_ptr<zsim::Controller> sim_;
  std::unique_ptr<zsim::Server> server_;
  std::unique_ptr<hostrt::Line> line_;
  std::unique_ptr<line_support::WireLog> wire_;
  std::unique_ptr<hostrt::BusRunner> bus_;
  harness::DevicePtr device_;
  std::unique_ptr<hostrt::DeviceHost> host_;
  std::size_t slot_ = 0;
};

// ---- frames around a steady controller's replies ---------------------------

struct StrayCase {
  const char* name;
  zsim::FaultKind kind;
  int address;           ///< the read it hits (-1: the round's last)
  int gap_ms;            ///< extra frame to reply, or reply to its repeat
  bool first_exchange;   ///< on the line's very first read
  bool next_unanswered;  ///< the request after the faulty one gets no reply
};

// A controller that answers every request after 20 ms: a frame of its unit
// that comes ahead of a reply (the previous reply again, a decoy with other
// values, an exception), or behind it, never shifts a round. The line
// listens behind each reply for as long as this controller usually takes,
// so the real reply shows up and the round fails instead; it gives up the
// rounds that meet a doubtful reply, and the next rounds complete with the
// controller's values.
TEST_P(HostileLine, FramesAroundASteadyControllersRepliesNeverShiftARound) {
  const std::vector<StrayCase> cases = {
      {"previous reply ahead of ours", zsim::FaultKind::kDuplicateReply, 21, 0, false, false},
      {"previous reply ahead of the round's last", zsim::FaultKind::kDuplicateReply, -1, 0, false,
       false},
      {"decoy ahead of ours", zsim::FaultKind::kDecoyFirst, 21, 0, false, false},
      {"decoy ahead of the line's first reply", zsim::FaultKind::kDecoyFirst, 17, 0, true, false},
      {"exception ahead of ours, the next request unanswered", zsim::FaultKind::kExceptionFirst, 21,
       0, false, true},
      {"another unit's reply ahead of ours, the next request unanswered",
       zsim::FaultKind::kForeignFirst, 21, 0, false, true},
      {"our reply again 10 ms behind it", zsim::FaultKind::kRepeatAfter, 21, 10, false, false},
  };
  for (const auto& c : cases) {
    zsim::Options options;
    options.response_ms = 20;
    start(options);
    int wrong = 0;
    if (!c.first_exchange) wrong += run_rounds(1).wrong;  // the line learns the controller
    const int address = c.address < 0 ? last_polled() : c.address;
    sim_->inject({c.kind, address, 1, 4, c.gap_ms});
    bool armed = c.next_unanswered;
    bus_->on_exchange = [&](std::size_t, const Request& r, LineStatus) {
      if (!armed || r.address != address) return;
      armed = false;
      sim_->inject({zsim::FaultKind::kNoReply, -1, 1});
    };
    const long late_before = line_->discarded().late;
    const Rounds r = run_rounds(4);
    wrong += r.wrong;
    EXPECT_EQ(wrong, 0) << c.name << ": wrong fields published";
    // The stray was met: it failed a round, or was outvoted by the reads
    // that agreed and thrown away.
    EXPECT_TRUE(r.failed >= 1 || line_->discarded().late > late_before)
        << c.name << ": the fault went unseen";
    EXPECT_GE(r.completed, 1) << c.name << ": the line never recovered: " << line_->last_error();
  }
}

// RTU: a stray ahead of a reply that comes later than the controller's
// usual, so late that the line has sent the next request when the real
// reply comes: the stray's value differs from what the register gave, so it
// is read again, and the real reply, met in the next exchange, disagrees
// with the stray. Whatever the timing, no wrong field is published; the
// round stands only on values two exchanges agreed on. (A busy machine
// gives the same timing to a steady controller whose reply is merely
// delayed.)
TEST_P(HostileLine, AStrayAheadOfALateReplyNeverShiftsARound) {
  if (GetParam() != Link::kRtu) GTEST_SKIP() << "over TCP each reply names its request";
  constexpr int kBaud = 9600, kLatencyMs = 20;
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // The next request's window of replies too soon: its request's and a
  // reply's wire time and the silence after the request.
  const double too_soon_ms = ms(modbus::wire_time(kBaud, modbus::kBits8N1, 8) +
                                modbus::wire_time(kBaud, modbus::kBits8N1, 7) +
                                modbus::inter_frame_silence(kBaud, modbus::kBits8N1));
  struct Case {
    const char* name;
    zsim::FaultKind kind;
    int behind_ms;  ///< the real reply, after the stray
  };
  const Case cases[] = {
      {"a decoy, the real reply a third of the window later than usual",
       zsim::FaultKind::kDecoyFirst, kLatencyMs + static_cast<int>(too_soon_ms / 3)},
      {"a decoy, the real reply two thirds of the window later than usual",
       zsim::FaultKind::kDecoyFirst, kLatencyMs + static_cast<int>(2 * too_soon_ms / 3)},
      {"another register's reply, the real reply a third of the window later than usual",
       zsim::FaultKind::kDuplicateReply, kLatencyMs + static_cast<int>(too_soon_ms / 3)},
  };
  for (const Case& c : cases) {
    zsim::Options options;
    options.response_ms = kLatencyMs;
    start(options, Master{kBaud});
    Rounds r = run_rounds(1);  // the line learns the controller
    sim_->inject({c.kind, 21, 1, 4, c.behind_ms});
    host_->clear();
    const hostrt::RoundOutcome faulty = bus_->poll(slot_);
    if (faulty.completed) r.wrong += wrong_fields();
    EXPECT_EQ(r.wrong, 0) << c.name << ": wrong fields published";
    const Rounds after = run_rounds(3);
    EXPECT_EQ(after.wrong, 0) << c.name;
    EXPECT_GE(after.completed, 1) << c.name
                                  << ": the line never recovered: " << line_->last_error();
  }
}

// A stray frame ahead of the round's last read whose real reply comes later
// than the unit's usual latency: its value differs from what the register
// gave, so it is read again, and the register is read once more after the
// round before the round stands. The late real reply meets one of those
// reads (its value, or over TCP its answered id): the round publishes
// nothing wrong, and fails or stands on values that agreed; the next rounds
// publish the controller's values.
TEST_P(HostileLine, StrayAheadOfTheRoundsLastReadNeverPublishes) {
  struct Case {
    const char* name;
    zsim::FaultKind kind;
    int gap_ms;  ///< the real reply behind the stray (the controller usually takes 20)
    int read_again_late_ms = 0;  ///< the read after the round answered this late
  };
  const bool tcp = GetParam() == Link::kTcp;
  std::vector<Case> cases = {{"a decoy 35 ms ahead", zsim::FaultKind::kDecoyFirst, 35},
                             {"a decoy 30 ms ahead", zsim::FaultKind::kDecoyFirst, 30}};
  // Over TCP the previous reply again carries the previous transaction id.
  if (!tcp) {
    cases.push_back({"the previous reply 35 ms ahead", zsim::FaultKind::kDuplicateReply, 35});
    // The real reply comes in the read after the round, no sooner than the
    // wire allows there, and that read's own answer past its time-out: no
    // frame is left to show the stray by its timing, only by its value.
    cases.push_back({"a decoy 40 ms ahead, the read after answered late",
                     zsim::FaultKind::kDecoyFirst, 40, 3 * kTimeoutMs});
  }
  for (const Case& c : cases) {
    zsim::Options options;
    options.response_ms = 20;
    start(options);
    run_rounds(2);  // the line learns the controller's latency
    sim_->inject({c.kind, last_polled(), 1, 4, c.gap_ms});
    if (c.read_again_late_ms > 0)
      sim_->inject({zsim::FaultKind::kLateReply, last_polled(), 1, 4, c.read_again_late_ms});
    host_->clear();
    const hostrt::RoundOutcome faulty = bus_->poll(slot_);
    // Published only on values that agreed: the stray's differs from what the
    // register gave, so it is read again.
    if (faulty.completed) {
      EXPECT_EQ(wrong_fields(), 0) << c.name << ": wrong fields published";
    } else {
      EXPECT_TRUE(host_->publications.empty()) << c.name;
      ASSERT_TRUE(faulty.failed_request.has_value()) << c.name;
      EXPECT_EQ(faulty.failed_request->address, last_polled()) << c.name;
    }
    const Rounds next = run_rounds(3);
    EXPECT_EQ(next.wrong, 0) << c.name;
    EXPECT_GE(next.completed, 1) << c.name << ": the line never recovered: " << line_->last_error();
  }
}

// ---- a register refused ------------------------------------------------------

// A controller that refuses one register of the round every time: no round
// is published (the record would carry a value nobody read), and the failure
// names the register and the refusal.
TEST_P(HostileLine, ARegisterRefusedEveryRoundIsNamed) {
  start(still_controller());
  sim_->inject({zsim::FaultKind::kException, 30, 1000, 2});
  for (int round = 0; round < 2; ++round) {
    host_->clear();
    const hostrt::RoundOutcome outcome = bus_->poll(slot_);
    EXPECT_FALSE(outcome.completed);
    EXPECT_TRUE(host_->publications.empty());
    EXPECT_EQ(outcome.status, LineStatus::kException);
    EXPECT_EQ(outcome.exception_code, 2);
    const std::string text = hostrt::round_failure_text(outcome, line_->last_error());
    EXPECT_NE(text.find("read of register 30: "), std::string::npos) << text;
    EXPECT_NE(text.find("exception 2"), std::string::npos) << text;
  }
}

// ---- the guard after a failed exchange and on a fresh line -------------------

// A round cut short by a reply 230 ms late (150 ms time-out) leaves that reply
// on the line; it is discarded and counted (over TCP, left behind with the
// connection), never taken, and a round
// completes within the recovery bound. (Under load a round after the cut may
// fail spuriously, its own reply delayed past the time-out and discarded in
// turn: fail-safe, so only the bound is held.)
TEST_P(HostileLine, LateReplyOfACutRoundIsDiscardedBeforeTheNextRound) {
  start({}, Master{9600});
  run_rounds(1);
  const int late_ms = 230;
  sim_->inject({zsim::FaultKind::kLateReply, 21, 1, 4, late_ms});
  const long late_before = line_->discarded().late;
  const int opens_before = line_->opens();
  Rounds next;
  bool cut = true;
  const bool clean = line_support::recovers_within(
      line_support::recovery_bound(*line_, std::chrono::milliseconds(late_ms)), *wire_, [&] {
        if (cut) {
          cut = false;
          const hostrt::RoundOutcome outcome = bus_->poll(slot_);
          EXPECT_FALSE(outcome.completed);
          EXPECT_EQ(outcome.status, LineStatus::kTimeout) << line_->last_error();
          return false;
        }
        const Rounds r = run_rounds(1);
        next.wrong += r.wrong;
        return r.completed == 1;
      });
  EXPECT_TRUE(clean) << line_->last_error();
  EXPECT_EQ(next.wrong, 0);
  // Discarded as it came, or (TCP) gone with the connection that carried it.
  EXPECT_TRUE(line_->discarded().late > late_before || line_->opens() > opens_before)
      << "the late reply was neither discarded nor left behind";
}

/// A second master process on the same line: opened just after the first
/// one gave up and exited.
std::unique_ptr<hostrt::Line> next_process(Link link, const zsim::Server& server) {
  return line_support::connect(link, server, kTimeoutMs, 9600);
}

// A process that gave up on a reply and exited leaves that reply on the
// line; the next process, started at once, discards it before its first
// request: a read gets its own register's value, and a retried write is
// never confirmed by the first write's late echo (a function 16 echo names
// only the address and the count).
TEST_P(HostileLine, LateReplyToAnEarlierProcessIsNotTakenByTheNext) {
  start({}, Master{9600});
  hostrt::Reply reply;
  {
    auto first = next_process(GetParam(), *server_);
    sim_->inject({zsim::FaultKind::kLateReply, 17, 1, 4, 230});
    EXPECT_EQ(first->exchange(1, make_request(RequestKind::kRead, 17), reply),
              LineStatus::kTimeout);
  }
  {
    auto second = next_process(GetParam(), *server_);
    const LineStatus status = second->exchange(1, make_request(RequestKind::kRead, 21), reply);
    if (status == LineStatus::kOk) {
      EXPECT_EQ(reply.value, marker(21)) << "the first process's late reply was taken";
    } else {
      // Heard behind the reply taken, the late reply makes that one doubtful.
      EXPECT_EQ(status, LineStatus::kLate) << second->last_error();
    }
  }

  const Request write = make_request(RequestKind::kWriteMultiple, 37, {5});
  const Request retry = make_request(RequestKind::kWriteMultiple, 37, {4});
  {
    auto first = next_process(GetParam(), *server_);
    sim_->inject({zsim::FaultKind::kLateReply, 37, 1, 4, 230});
    sim_->inject({zsim::FaultKind::kNoReply, 37, 1});  // the retry is never heard
    EXPECT_EQ(first->exchange(1, write, reply), LineStatus::kTimeout);
  }
  auto third = next_process(GetParam(), *server_);
  EXPECT_NE(third->exchange(1, retry, reply), LineStatus::kOk)
      << "the retry was confirmed by the first write's echo";
  EXPECT_EQ(sim_->get(37), 5);
}

// ---- a gateway's transaction ids ----------------------------------------------

/// The hostile line over Modbus TCP alone: what a gateway can do with
/// transaction ids.
class TcpGateway : public HostileLine {};

struct AnsweredIdCase {
  const char* name;
  int address;  ///< the read the decoy hits (-1: the round's last)
  int gap_ms;   ///< the real reply behind the decoy
  double pace_scale;
};

// A frame with the request's own transaction id ahead of the real reply (a
// decoy with other values, or another request's reply re-tagged): the real
// reply, a second frame with an id already answered, makes that answer
// doubtful whenever it comes before the next reply is taken, not only while
// the line listens behind a reply: the round fails and publishes nothing.
// Behind a round's last read it is heard by the read of that register again
// that ends every round, and the round fails all the same.
TEST_P(TcpGateway, SecondFrameWithAnAnsweredIdMakesThatAnswerDoubtful) {
  const std::vector<AnsweredIdCase> cases = {
      {"real reply 5 ms behind, no pacing", 21, 5, 0},
      {"real reply 20 ms behind, 10 ms pacing", 21, 20, 0.05},
      {"real reply 205 ms behind, default pacing", 21, 205, 1},
      {"behind the round's last read", -1, 5, 0},
  };
  for (const auto& c : cases) {
    start({}, Master{115200, kTimeoutMs, false, c.pace_scale});
    const bool last = c.address < 0;
    sim_->inject({zsim::FaultKind::kDecoyFirst, last ? last_polled() : c.address, 1, 4, c.gap_ms});
    host_->clear();
    const hostrt::RoundOutcome faulty = bus_->poll(slot_);
    EXPECT_FALSE(faulty.completed) << c.name;
    // The real reply meets the read again that agreement asks, or holds the
    // controller past that read's time-out.
    EXPECT_TRUE(faulty.status == LineStatus::kLate || faulty.status == LineStatus::kTimeout)
        << c.name << ": " << line_->last_error();
    EXPECT_TRUE(host_->publications.empty()) << c.name << ": wrong fields published";
    if (!last) continue;
    // The read of the last register again after the round meets the real
    // reply: the faulty round fails itself, naming its last register.
    ASSERT_TRUE(faulty.failed_request.has_value()) << c.name;
    EXPECT_EQ(faulty.failed_request->address, last_polled()) << c.name;
    EXPECT_NE(line_->last_error().find("answered"), std::string::npos) << line_->last_error();
  }
}

struct AfterTimeoutCase {
  const char* name;
  zsim::Fault fault;
};

// After a time-out nothing of that exchange reaches the next one: a reply
// that drips on past the deadline, a reply that comes late, and a gateway
// that hands a late reply to the next request it serves (its transaction
// id) and drops that request's own. The next read of another register gets
// that register's value, within two deadlines of the time-out (the next
// exchange, and one more that load may fail spuriously: fail-safe, allowed).
TEST_P(TcpGateway, NothingOfATimedOutExchangeReachesTheNext) {
  const std::vector<AfterTimeoutCase> cases = {
      {"reply dripping for a second", {zsim::FaultKind::kDrip, 21, 1, 4, 90}},
      {"late reply", {zsim::FaultKind::kLateReply, 21, 1, 4, 2 * kTimeoutMs}},
      {"late reply re-tagged by the gateway",
       {zsim::FaultKind::kRetagged, 21, 1, 4, 3 * kTimeoutMs / 2}},
  };
  hostrt::Reply reply;
  for (const auto& c : cases) {
    start({});
    sim_->inject(c.fault);
    EXPECT_EQ(wire_->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kTimeout)
        << c.name << ": " << line_->last_error();
    int wrong = 0;
    const auto bound = 2 * line_->deadline_for(make_request(RequestKind::kRead, 17));
    const bool clean = line_support::recovers_within(bound, *wire_, [&] {
      if (wire_->exchange(1, make_request(RequestKind::kRead, 17), reply) != LineStatus::kOk)
        return false;
      if (reply.value != marker(17)) ++wrong;
      return true;
    });
    EXPECT_EQ(wrong, 0) << c.name << ": the timed-out exchange's reply was taken";
    EXPECT_TRUE(clean) << c.name << ": the line stayed out of step: " << line_->last_error();
  }
}

// Over TCP rounds go on after a late reply re-tagged by the gateway as
// after any other time-out: no wrong field is ever published.
TEST_P(TcpGateway, ReTaggedLateReplyNeverShiftsARound) {
  start({});
  // Half a time-out into the next request's exchange.
  sim_->inject({zsim::FaultKind::kRetagged, 21, 1, 4, 3 * kTimeoutMs / 2});
  const Rounds r = run_rounds(4);
  EXPECT_EQ(r.wrong, 0);
  EXPECT_GE(r.failed, 1);
  EXPECT_GE(r.completed, 1) << line_->last_error();
}

// A fresh connection carries no earlier connection's bytes, and every reply
// names its request's transaction id: a unit's first read is not held to
// its time-out (the stray frames that remain are caught by the next
// exchange, see above).
TEST_P(TcpGateway, FirstReadOfAUnitIsNotHeldToItsTimeout) {
  start({}, Master{115200, 3000});
  hostrt::Reply reply;
  const auto begin = Clock::now();
  ASSERT_EQ(line_->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk)
      << line_->last_error();
  EXPECT_EQ(reply.value, marker(17));
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(3000) / 2);
}

INSTANTIATE_TEST_SUITE_P(Lines, TcpGateway, ::testing::Values(Link::kTcp), param_name);

// ---- an adapter that echoes the master's requests ----------------------------

// An RS-485 adapter that hears its own requests: with nobody answering, no
// write is confirmed by the master's own bytes; with the controller there,
// rounds and commands work as on any line, the echo stripped, whether the
// adapter was declared (local echo) or recognised.
TEST(EchoingAdapter, NeverConfirmsByTheMastersOwnBytesAndWorksOnceRecognised) {
  hostrt::StdoutCapture out;
  for (bool declared : {false, true}) {
    const std::string name = declared ? "declared" : "recognised";
    zsim::Options options;
    options.dynamics = false;
    options.adapter_echo = true;
    zsim::Controller sim(options);
    auto server = zsim::serve_pty(sim);
    auto line = line_support::connect(Link::kRtu, *server, kTimeoutMs, 9600, declared);
    hostrt::Reply reply;
    // Unit 9: nobody there, the adapter's echo alone comes back.
    for (const Request& r : {make_request(RequestKind::kWriteSingle, 17, {1}),
                             make_request(RequestKind::kWriteMultiple, 35, {30, 71}),
                             make_request(RequestKind::kRead, 17)}) {
      EXPECT_EQ(line->exchange(9, r, reply), LineStatus::kTimeout)
          << name << ", function " << static_cast<int>(hostrt::encode_request(r)[0]) << ": "
          << line->last_error();
    }
    EXPECT_TRUE(line->adapter_echoes()) << name;

    hostrt::BusRunner bus(*line, hostrt::BusOptions{0, 3});
    auto device = harness::make_device();
    hostrt::DeviceHost host(device.get(), 1);
    const std::size_t slot = bus.add(host);
    line_support::fill_registers(sim, marker);
    const hostrt::RoundOutcome round = bus.poll(slot);
    EXPECT_TRUE(round.completed) << name << ": " << line->last_error();
    auto done = bus.post(slot, [&device](SPModbus&) {
      std::int32_t result = 0;
      int size = 0;
      return device->DeviceIoControl(zavro::io::kSwitch, "140800280010", 12, &result,
                                     sizeof(result), size);
    });
    bus.serve_commands();
    EXPECT_EQ(done.get().status, LineStatus::kOk) << name << ": " << line->last_error();
    EXPECT_EQ(sim.get(17), 1) << name;
  }
}

// On a fresh line the very first request may be a single write, whose
// correct echo is its own bytes: the line learns the adapter's echo by a
// read first, so a switch with nobody on the line is never confirmed; and a
// line declared to echo that does not, never confirms either.
TEST(EchoingAdapter, FirstSingleWriteWaitsForTheEchoAndADeclaredEchoIsRequired) {
  hostrt::StdoutCapture out;
  const Request write = make_request(RequestKind::kWriteSingle, 17, {1});
  hostrt::Reply reply;
  {
    zsim::Options options;
    options.adapter_echo = true;
    zsim::Controller sim(options);
    auto server = zsim::serve_pty(sim);
    auto line = line_support::connect(Link::kRtu, *server, kTimeoutMs, 9600);
    EXPECT_EQ(line->exchange(9, write, reply), LineStatus::kTimeout) << line->last_error();
    EXPECT_EQ(line->exchange(1, write, reply), LineStatus::kOk) << line->last_error();
  }
  {
    zsim::Controller sim;
    auto server = zsim::serve_pty(sim);
    auto line = line_support::connect(Link::kRtu, *server, kTimeoutMs, 9600, true);
    EXPECT_NE(line->exchange(1, write, reply), LineStatus::kOk);
    EXPECT_NE(line->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk);
  }
}

// The silence after a reply is listened through: at 9600 baud a frame 1 ms
// behind the round's last reply (the previous reply came first, ours right
// behind it) makes that round fail, never publish.
// (Over TCP that frame answers the previous transaction: it is discarded and
// the round completes right.)
TEST_P(HostileLine, FrameInTheSilenceAfterTheLastReplyFailsTheRound) {
  start({}, Master{9600});
  run_rounds(1);
  sim_->inject({zsim::FaultKind::kDuplicateReply, last_polled(), 1, 4, 1});
  host_->clear();
  const hostrt::RoundOutcome outcome = bus_->poll(slot_);
  if (GetParam() == Link::kRtu) {
    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(outcome.status, LineStatus::kLate) << line_->last_error();
  }
  if (outcome.completed) {
    EXPECT_EQ(wrong_fields(), 0);
  }
}

// A round's record is held until the read after its last reply finds the
// unit in step: when the unit falls silent for that read, the round ends
// failed and publishes nothing (run_rounds holds that), and the next round
// completes.
TEST_P(HostileLine, ARoundWhoseReadAfterItFailsPublishesNothing) {
  start({});
  run_rounds(1);
  bool hit = false;
  // The round's own read of its last register, then the read after it.
  bus_->on_exchange = [&](std::size_t, const Request& r, LineStatus status) {
    if (r.address != last_polled() || status != LineStatus::kOk || hit) return;
    hit = true;
    sim_->inject({zsim::FaultKind::kNoReply, last_polled(), 1});
  };
  const Rounds faulty = run_rounds(1);
  bus_->on_exchange = nullptr;
  ASSERT_TRUE(hit) << "the round never read its last register";
  EXPECT_EQ(faulty.failed, 1);
  EXPECT_EQ(line_->last_error().find("no reply"), 0u) << line_->last_error();
  const Rounds next = run_rounds(1);
  EXPECT_EQ(next.completed, 1);
  EXPECT_EQ(next.wrong, 0);
}

// A stray frame that comes after a round has ended (behind the read of its
// last register again that ends every round) is found waiting before
// the next request: a command still goes out once the line is quiet and is
// confirmed by its echo, while a read is given up unsent, since the reply
// taken last may have been another's. (Under load a reply the scheduler
// delayed stretches the unit's longest latency, and the line then listens
// behind the last reply long enough to hear the stray: that round fails,
// which is fail-safe, and the stray is sent again after another round.)
TEST_P(HostileLine, StrayFrameAfterARoundGivesUpAReadButNotACommand) {
  start({});
  run_rounds(1);
  const int after_ms = 40;
  for (bool read_next : {false, true}) {
    const std::string name = read_next ? "read" : "command";
    const bool ended = line_support::recovers_within(
        line_support::recovery_bound(*line_, std::chrono::milliseconds(after_ms)), *wire_, [&] {
          sim_->clear_faults();
          // The round's last exchange is the read of its last register
          // again, after the round's own: the stray comes behind that one.
          bus_->on_exchange = [&](std::size_t, const Request& r, LineStatus status) {
            if (r.address == last_polled() && status == LineStatus::kOk)
              sim_->inject({zsim::FaultKind::kRepeatAfter, last_polled(), 1, 4, after_ms});
          };
          const bool completed = run_rounds(1).completed == 1;
          bus_->on_exchange = nullptr;
          return completed;
        });
    ASSERT_TRUE(ended) << name << ": " << line_->last_error();
    std::this_thread::sleep_for(3 * std::chrono::milliseconds(after_ms));
    if (!read_next) {
      const hostrt::CommandOutcome outcome = command(zavro::io::kSwitch, "140800280010");
      EXPECT_TRUE(outcome.sent);
      EXPECT_EQ(outcome.status, LineStatus::kOk) << line_->last_error();
      EXPECT_EQ(result(), kConfirmed);
      continue;
    }
    const auto requests = sim_->stats().requests;
    host_->clear();
    const hostrt::RoundOutcome outcome = bus_->poll(slot_);
    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(outcome.status, LineStatus::kLate) << line_->last_error();
    EXPECT_EQ(sim_->stats().requests, requests) << "the read went out";
  }
}

// ---- what a silent unit costs --------------------------------------------------

// A try that hears nothing at all costs its time-out and the wire time of
// the request and its reply, and nothing after it: the next request, to the
// unit or another, goes straight out. A late reply of the unit that stayed
// silent is still never taken: the read after it gives its own register's
// value, or fails and the next one does.
TEST(SilentUnit, CostsOnlyItsTimeOut) {
  MarkedRtuLine rtu(400, 9600);
  zsim::Controller& sim = rtu.sim;
  auto& line = rtu.line;
  hostrt::Reply reply;
  ASSERT_EQ(line->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk);

  auto begin = Clock::now();
  EXPECT_EQ(line->exchange(9, make_request(RequestKind::kRead, 17), reply), LineStatus::kTimeout);
  const auto silent = Clock::now() - begin;
  EXPECT_GE(silent, line->silent_wait_for(make_request(RequestKind::kRead, 17)));
  begin = Clock::now();
  ASSERT_EQ(line->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kOk);
  EXPECT_EQ(reply.value, marker(21));
  // A guard would be 400 ms and two 256-byte frames' wire time (933 ms).
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(600)) << "guarded after silence";

  const auto read_21 = [&] {
    for (int tries = 0; tries < 2; ++tries) {
      reply = {};
      const LineStatus status = line->exchange(1, make_request(RequestKind::kRead, 21), reply);
      if (status == LineStatus::kOk) return reply.value;
      EXPECT_EQ(status, LineStatus::kLate) << line->last_error();
    }
    return std::uint16_t{0};
  };
  sim.inject({zsim::FaultKind::kLateReply, 17, 1, 4, 600});
  EXPECT_EQ(line->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kTimeout);
  EXPECT_EQ(read_21(), marker(21)) << "the late reply was taken, or the line never recovered";

  sim.inject({zsim::FaultKind::kLateReply, 17, 1, 4, 600});
  EXPECT_EQ(line->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kTimeout);
  EXPECT_NE(line->exchange(9, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk);
  EXPECT_EQ(read_21(), marker(21));
}

// The deadline counts the frames' wire time: at 1200 baud a request and its
// reply take 150 ms on the wire, so a reply to a read with a 100 ms time-out
// is complete only past the time-out, and is still taken, with its own
// register's value. (Under load a reply may come later still and that
// exchange fail: fail-safe, so it is tried again within the recovery bound.)
TEST(SlowLine, DeadlineCountsTheWireTime) {
  MarkedRtuLine rtu(100, 1200);
  line_support::WireLog wire(*rtu.line);
  hostrt::Reply reply;
  const bool taken = line_support::recovers_within(
      line_support::recovery_bound(*rtu.line, std::chrono::milliseconds(0)), wire, [&] {
        return wire.exchange(1, make_request(RequestKind::kRead, 21), reply) == LineStatus::kOk;
      });
  EXPECT_TRUE(taken) << rtu.line->last_error();
  EXPECT_EQ(reply.value, marker(21));
}

// A command posted while the round waits out its pacing is the next request
// on the wire, and goes out without waiting for the pacing to end.
TEST(BusPacing, CommandPostedDuringThePacingWaitGoesNext) {
  hostrt::StdoutCapture out;
  hostrt::ScriptedBus line;
  hostrt::BusRunner bus(line, hostrt::BusOptions{2.5, 3});  // 500 ms before each read
  auto device = harness::make_device();
  hostrt::DeviceHost host(device.get(), 1);
  const std::size_t slot = bus.add(host);
  std::promise<void> first_read;
  Clock::time_point written{};
  bus.on_exchange = [&](std::size_t, const Request& r, LineStatus) {
    if (line.log.size() == 1) first_read.set_value();
    if (r.kind == RequestKind::kRead) return;
    written = Clock::now();
    line.faults.push_back(LineStatus::kTimeout);  // ends the restarted round at once
  };
  std::future<hostrt::CommandOutcome> done;
  Clock::time_point posted{};
  std::thread poster([&] {
    first_read.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    posted = Clock::now();
    done = bus.post(slot, [&device](SPModbus&) {
      std::int32_t result = 0;
      int size = 0;
      return device->DeviceIoControl(zavro::io::kSwitch, "140800280010", 12, &result,
                                     sizeof(result), size);
    });
  });
  bus.poll(slot);
  poster.join();
  ASSERT_TRUE(done.valid());
  EXPECT_EQ(done.get().status, LineStatus::kOk);
  ASSERT_GE(line.log.size(), 2u);
  EXPECT_EQ(line.log[1].kind, RequestKind::kWriteSingle) << "a read went out first";
  EXPECT_LT(written - posted, std::chrono::milliseconds(250)) << "the pacing was waited out";
}

// ---- floods and deadlines ----------------------------------------------------

// A peer streaming stale frames without pause holds an exchange no longer
// than its deadline, and the round publishes nothing built on them.
TEST_P(HostileLine, FloodOfStaleFramesEndsAtTheDeadline) {
  start({});
  run_rounds(1);
  sim_->inject({zsim::FaultKind::kFlood, 21, 1, 4, 3000});
  host_->clear();
  const auto begin = Clock::now();
  const hostrt::RoundOutcome flooded = bus_->poll(slot_);
  const auto took = Clock::now() - begin;
  EXPECT_FALSE(flooded.completed);
  EXPECT_TRUE(host_->publications.empty());
  // A deadline and (on RTU) three guards at most; the flood lasts 3 s.
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << line_->last_error();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000) - took);
  EXPECT_GE(run_rounds(3).completed, 1) << line_->last_error();
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What the guard discards is counted as it streams past, not kept: a flood of
// stale frames for three guards of a 1 s time-out leaves the resident size
// flat, and the line comes back once the flood ends.
TEST(FloodedGuard, CountsWhatItDiscardsWithoutKeepingIt) {
  if (!std::string(ZAVRO_SANITIZE).empty()) GTEST_SKIP() << "resident size under sanitizers";
  hostrt::StdoutCapture out;
  zsim::Options options;
  options.dynamics = false;
  zsim::Controller sim(options);
  auto server = zsim::serve_pty(sim);
  auto line = line_support::connect(Link::kRtu, *server, 1000);
  hostrt::Reply reply;
  ASSERT_EQ(line->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk);
  sim.inject({zsim::FaultKind::kFlood, 21, 1, 4, 4000});
  const long before = resident_kib();
  EXPECT_NE(line->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kOk);
  EXPECT_EQ(line->exchange(1, make_request(RequestKind::kRead, 22), reply), LineStatus::kNoise)
      << line->last_error();
  EXPECT_LT(resident_kib() - before, 16 * 1024) << "the guard kept what it discarded";
  EXPECT_GT(line->discarded().late, 1000) << "too small a flood to mean anything";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(line->exchange(1, make_request(RequestKind::kRead, 22), reply), LineStatus::kOk)
      << line->last_error();
}

// Not a test: the figures of the line rules' page (docs/line.md), measured with
// --gtest_also_run_disabled_tests --gtest_filter='*Measure*': where the
// previous reply sent again ahead of a steady controller's reply starts to
// shift rounds, what a silent try costs, how long a flood of stale frames
// holds an exchange.
TEST_P(HostileLine, DISABLED_MeasureLineFigures) {
  struct Point {
    int response_ms;
    double pace;
    int baud;
    int gap_ms;
  };
  const char* link = GetParam() == Link::kRtu ? "rtu" : "tcp";
  for (const Point p :
       {Point{3, 0, 115200, 0}, Point{4, 0, 115200, 0}, Point{10, 0, 115200, 0},
        Point{50, 0.1, 115200, 0}, Point{230, 1, 115200, 0}, Point{0, 0, 9600, 5}}) {
    zsim::Options options;
    options.response_ms = p.response_ms;
    start(options, Master{p.baud, 500, false, p.pace});
    run_rounds(1);
    Rounds r;
    for (int address : {21, last_polled()}) {
      sim_->inject({zsim::FaultKind::kDuplicateReply, address, 1, 4, p.gap_ms});
      const Rounds some = run_rounds(2);
      r.wrong += some.wrong;
      r.completed += some.completed;
      r.failed += some.failed;
    }
    std::printf(
        "%s: controller %d ms, pace scale %.1f, %d baud, reply %d ms behind the "
        "duplicate: %d wrong fields in %d rounds published, %d failed\n",
        link, p.response_ms, p.pace, p.baud, p.gap_ms, r.wrong, r.completed, r.failed);
  }
  for (int baud : {2400, 9600, 115200}) {
    if (GetParam() == Link::kTcp) break;  // a gateway answers every unit
    start({}, Master{baud, 100});
    hostrt::Reply reply;
    line_->exchange(1, make_request(RequestKind::kRead, 17), reply);
    const auto begin = Clock::now();
    for (int unit = 2; unit <= 6; ++unit)
      line_->exchange(unit, make_request(RequestKind::kRead, 17), reply);
    std::printf("%s: a silent try at %d baud, 100 ms time-out: %.0f ms\n", link, baud,
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / 5);
  }
  start({}, Master{115200, 500});
  run_rounds(1);
  sim_->inject({zsim::FaultKind::kFlood, 17, 1, 4, 5000});
  hostrt::Reply reply;
  const auto begin = Clock::now();
  const LineStatus flooded = line_->exchange(1, make_request(RequestKind::kRead, 17), reply);
  std::printf("%s: a 5 s flood of stale frames, 500 ms time-out: the exchange took %.0f ms (%s)\n",
              link, std::chrono::duration<double, std::milli>(Clock::now() - begin).count(),
              hostrt::describe(flooded));
}

// Not a test: the TCP figures of the line rules, by hand as above
// (--gtest_filter='*TcpGateway.DISABLED_Measure*'): what leaving a
// connection after a time-out costs the next exchange, and what 300 rounds
// with random timing faults (late, dripping and re-sent replies, decoys with
// the request's own id) on 2 % of requests publish.
TEST_P(TcpGateway, DISABLED_MeasureTcpFigures) {
  start({}, Master{115200, 500});
  hostrt::Reply reply;
  auto timed = [&](int address) {
    const auto begin = Clock::now();
    const LineStatus status = line_->exchange(1, make_request(RequestKind::kRead, address), reply);
    return std::make_pair(status, std::chrono::duration<double, std::milli>(Clock::now() - begin));
  };
  std::vector<double> kept, fresh;
  timed(17);
  for (int i = 0; i < 51; ++i) {
    kept.push_back(timed(18).second.count());
    sim_->inject({zsim::FaultKind::kNoReply, 19, 1});
    timed(19);
    fresh.push_back(timed(18).second.count());
  }
  std::sort(kept.begin(), kept.end());
  std::sort(fresh.begin(), fresh.end());
  std::printf(
      "tcp: an exchange on the open connection %.3f ms, the first after a time-out "
      "(a new connection) %.3f ms (medians of 51)\n",
      kept[25], fresh[25]);
  for (double pace : {0.0, 0.05}) {
    zsim::Options options;
    options.timing_fault_rate = 0.02;
    options.timing_fault_delay_ms = 2 * kTimeoutMs;
    options.second_frame_gap_ms = 25;
    start(options, Master{115200, kTimeoutMs, false, pace});
    const Rounds r = run_rounds(300);
    std::printf(
        "tcp: 300 rounds, pace scale %.2f, timing faults on 2 %% of requests: %d published, "
        "%d failed, %d wrong fields\n",
        pace, r.completed, r.failed, r.wrong);
  }
}

// Not a test: the figures of docs/line.md's residual risks for faults that
// come at random, by hand (--gtest_also_run_disabled_tests
// --gtest_filter='*MeasureRandomFaultRounds*'): 300 rounds at pace 0, each
// fault on a share of the requests, and what those rounds published wrong.
TEST_P(HostileLine, DISABLED_MeasureRandomFaultRounds) {
  const bool tcp = GetParam() == Link::kTcp;
  const char* link = tcp ? "tcp" : "rtu";
  std::mt19937 rng(28);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto between = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  const std::vector<int> addresses = testing_support::poll_addresses(0);
  auto measure = [&](const char* name, const std::function<void()>& arm) {
    start({});
    run_rounds(1);
    int published = 0, failed = 0, wrong_rounds = 0, wrong = 0;
    for (int i = 0; i < 300; ++i) {
      sim_->clear_faults();
      arm();
      host_->clear();
      if (!bus_->poll(slot_).completed) {
        ++failed;
        continue;
      }
      ++published;
      const int w = wrong_fields();
      wrong += w;
      if (w > 0) ++wrong_rounds;
    }
    std::printf("%s: %s: %d published, %d failed, %d published wrong (%d wrong fields)\n", link,
                name, published, failed, wrong_rounds, wrong);
  };
  if (tcp) {
    measure("a frame with the request's id 5-40 ms ahead of the reply, 2 % of requests", [&] {
      for (int a : addresses)
        if (chance(0.02)) sim_->inject({zsim::FaultKind::kDecoyFirst, a, 1, 4, between(5, 40)});
    });
    measure("a late reply re-tagged by the gateway, 1 % of requests", [&] {
      for (int a : addresses)
        if (chance(0.01))
          sim_->inject(
              {zsim::FaultKind::kRetagged, a, 1, 4, between(kTimeoutMs + 1, 2 * kTimeoutMs)});
    });
  }
  measure("latency 5-50 ms, the previous reply ahead of the last read's", [&] {
    for (int a : addresses) {
      if (a == addresses.back())
        sim_->inject({zsim::FaultKind::kDuplicateReply, a, 1, 4, between(5, 50)});
      else
        sim_->inject({zsim::FaultKind::kLateReply, a, 1, 4, between(5, 50)});
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Lines, HostileLine,
                         ::testing::Values(Link::kRtu, Link::kTcp, Link::kRtuOverTcp), param_name);

}  // namespace
