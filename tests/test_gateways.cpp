// Gateways and converters as sold: a connection closed while idle, one
// client at a time, transaction ids not echoed, RTU frames cut into
// segments by a converter's own idle time, and a serial driver without
// RS-485 direction control. Each is met without a wrong value, and named
// where it cannot be worked round. (A connect that never completes is
// TcpConnect's, beside the line's other scripted far ends.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness/device_harness.h"
#include "runtime/bus_runner.h"
#include "runtime/line/line.h"
#include "runtime/stdout_capture.h"
#include "sim/simulator.h"
#include "tests/line_support.h"

namespace {

using hostrt::LineStatus;
using hostrt::RequestKind;
using line_support::Link;
using line_support::make_request;
using line_support::marker;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 300;

/// A still controller holding marker values behind the box `options` say.
struct Box {
  explicit Box(zsim::Options options, Link link = Link::kTcp)
      : sim((options.dynamics = false, options)),
        server((line_support::fill_registers(sim, marker), line_support::serve(link, sim))),
        link(link) {}
  std::unique_ptr<hostrt::Line> line(int timeout_ms = kTimeoutMs) const {
    return line_support::connect(link, *server, timeout_ms);
  }
  hostrt::StdoutCapture out;
  zsim::Controller sim;
  std::unique_ptr<zsim::Server> server;
  Link link;
};

/// Rounds of one device on `line`; whether each completed with the
/// controller's values.
struct Rounds {
  explicit Rounds(hostrt::Line& line) : bus(line, hostrt::BusOptions{0, 3}) {
    slot = bus.add(host);
  }
  bool round() {
    host.clear();
    const hostrt::RoundOutcome outcome = bus.poll(slot);
    if (!outcome.completed) return false;
    const auto& bytes = host.publications.back().bytes;
    // The first register's value sits after the 32-bit data id.
    const std::uint16_t first = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
    return first == marker(17);
  }
  hostrt::StdoutCapture out;
  harness::DevicePtr device = harness::make_device();
  hostrt::DeviceHost host{device.get(), 1};
  hostrt::BusRunner bus;
  std::size_t slot = 0;
};

// A gateway that closes connections idle past its own time-out: the next
// round opens a new one before its first request and loses nothing, on
// Modbus TCP and through a converter alike.
TEST(Gateways, AConnectionClosedWhileIdleIsOpenedAgainWithoutLosingARound) {
  for (const Link link : {Link::kTcp, Link::kRtuOverTcp}) {
    zsim::Options options;
    options.idle_close_ms = 150;
    Box box(options, link);
    auto line = box.line();
    Rounds rounds(*line);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(rounds.round()) << line_support::link_name(link) << " round " << i << ": "
                                  << line->last_error();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_GE(line->opens(), 3) << "the gateway's closes were not seen";
  }
}

// A gateway that takes one client at a time, shared by two masters: each
// closing its connection after its round lets the other in, and both get
// every round.
TEST(Gateways, OneClientAtATimeIsSharedByClosingAfterEachRound) {
  zsim::Options options;
  options.one_client = true;
  Box box(options);
  auto first = box.line(), second = box.line();
  Rounds a(*first), b(*second);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(a.round()) << first->last_error();
    first->close();
    EXPECT_TRUE(b.round()) << second->last_error();
    second->close();
  }
}

// A gateway that does not echo transaction ids (answering with 0, or with
// the request's id plus one) is never taken at its word, and the time-out
// says what it did.
TEST(Gateways, AGatewayThatDoesNotEchoTransactionIdsIsRefusedAndNamed) {
  const std::pair<zsim::TidQuirk, const char*> cases[] = {
      {zsim::TidQuirk::kZero, "answers with transaction id 0"},
      {zsim::TidQuirk::kPlusOne, "transaction id plus one"},
  };
  for (const auto& [quirk, words] : cases) {
    zsim::Options options;
    options.tid_quirk = quirk;
    Box box(options);
    auto line = box.line();
    hostrt::Reply reply;
    EXPECT_EQ(line->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kTimeout);
    EXPECT_NE(line->last_error().find(words), std::string::npos) << line->last_error();
  }
}

// A frame with the request's own transaction id ahead of the real reply (a
// decoy, a forged id), on a one-shot read where nothing follows it in a
// round: whatever the gap to the real reply, the read gives the register's
// own value or fails, never the decoy's.
TEST(Gateways, AFrameWithTheRequestsIdAheadOfAOneShotReadIsNeverGivenOut) {
  for (const int gap_ms : {2, 20, 200}) {
    zsim::Options options;
    Box box(options);
    box.sim.inject({zsim::FaultKind::kDecoyFirst, 21, 1, 4, gap_ms});
    auto line = box.line();
    hostrt::Reply reply;
    const LineStatus status = line->exchange(1, make_request(RequestKind::kRead, 21), reply);
    if (status == LineStatus::kOk) {
      EXPECT_EQ(reply.value, marker(21)) << gap_ms << " ms: the decoy was given out";
    } else {
      EXPECT_TRUE(status == LineStatus::kLate || status == LineStatus::kTimeout)
          << gap_ms << " ms: " << line->last_error();
    }
  }
}

// A converter cuts the serial stream into TCP segments by its own idle
// time: replies come split into pieces or glued to the next frame. Frames
// are cut by length and CRC, so every value is the register's own.
TEST(Gateways, AConvertersSegmentsNeverShiftAValue) {
  struct Case {
    const char* name;
    std::size_t split;
    int glue_ms;
  };
  for (const Case& c : {Case{"split in 1-byte pieces", 1, 0}, Case{"split in 3", 3, 0},
                        Case{"glued", 0, 5}, Case{"split and glued", 2, 5}}) {
    zsim::Options options;
    options.segment_split = c.split;
    options.segment_glue_ms = c.glue_ms;
    Box box(options, Link::kRtuOverTcp);
    auto line = box.line();
    for (int address : {17, 21, 59}) {
      hostrt::Reply reply;
      ASSERT_EQ(line->exchange(1, make_request(RequestKind::kRead, address), reply),
                LineStatus::kOk)
          << c.name << ": " << line->last_error();
      EXPECT_EQ(reply.value, marker(address)) << c.name;
    }
  }
}

// A serial driver without RS-485 direction control (a pty; a USB adapter,
// which switches by itself) is refused with one clear reason, not used as
// if it had switched.
TEST(Gateways, Rs485OnADriverWithoutItIsRefusedInWords) {
  zsim::Options options;
  Box box(options, Link::kRtu);
  hostrt::SerialSettings s;
  s.path = box.server->endpoint();
  s.rs485.enabled = true;
  auto line = hostrt::make_rtu_transport(s);
  EXPECT_FALSE(line->open());
  EXPECT_NE(line->last_error().find("has no RS-485 direction control"), std::string::npos)
      << line->last_error();
}

}  // namespace
