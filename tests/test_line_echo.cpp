// Writes on a serial line are confirmed by the controller's answer, never by
// the RS-485 adapter's echo of the master's own request, whenever the echo
// comes and however fast the slave answers. A single write's correct answer
// is its own bytes, so the line must know whether the adapter echoes before
// it sends one; the far end here is a hand-built peer on a pty whose echo and
// answer times each row sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "modbus/protocol.h"
#include "runtime/line/line.h"
#include "tests/line_support.h"
#include "tests/pty_peer.h"

namespace {

using hostrt::LineStatus;
using hostrt::Request;
using hostrt::RequestKind;
using Clock = std::chrono::steady_clock;
using pty_peer::kUnit;
using pty_peer::Peer;
using pty_peer::PtyPeer;

constexpr int kBaud = 9600;
constexpr int kTimeoutMs = 200;

std::unique_ptr<hostrt::Line> line_to(const PtyPeer& peer, bool declared_echo) {
  return pty_peer::line_to(peer, kBaud, kTimeoutMs, declared_echo);
}

Request single_write(int address, std::uint16_t value) {
  return line_support::make_request(RequestKind::kWriteSingle, address, {value});
}

using hostrt::read_of;

// A controller on a wire at 9600 baud cannot answer a one-register read
// sooner than 19.3 ms after it (both frames' wire time and the silence).
constexpr int kInItsTime = 25;

// Wire time of an 8-byte request at 9600 baud: about 8.3 ms, 16.7 ms with its
// answer. An echo later than that (a USB adapter's latency timer) once passed
// for the controller's answer, and an answer sooner than that for the echo.
TEST(LineEcho, AWriteIsConfirmedByTheControllerAloneWhateverTheTiming) {
  struct Case {
    const char* name;
    Peer peer;
    bool declared;
    LineStatus expect;
    int reads;  ///< the line's own reads before the write
  };
  const Case cases[] = {
      {"echo at once, nobody at the unit", {0, -1}, false, LineStatus::kTimeout, 1},
      {"echo 25 ms late, nobody at the unit", {25, -1}, false, LineStatus::kTimeout, 1},
      {"echo 25 ms late, the controller refuses", {25, 30, 4}, false, LineStatus::kException, 1},
      {"echo at once, the controller answers", {0, kInItsTime}, false, LineStatus::kOk, 1},
      {"echo declared, the controller answers", {0, kInItsTime}, true, LineStatus::kOk, 0},
      // Its read answer comes sooner than any wire allows: taken all the same.
      {"no echo, a slave that answers at once", {-1, 0}, false, LineStatus::kOk, 1},
      {"no echo, a controller in its time", {-1, kInItsTime}, false, LineStatus::kOk, 1},
      {"no echo, nobody at the unit", {-1, -1}, false, LineStatus::kTimeout, 1},
  };
  constexpr int kAddress = 0x25;
  for (const Case& c : cases) {
    PtyPeer peer(c.peer);
    auto line = line_to(peer, c.declared);
    hostrt::Reply reply;
    const LineStatus status = line->exchange(kUnit, single_write(kAddress, 4), reply);
    EXPECT_EQ(status, c.expect) << c.name << ": " << line->last_error();
    if (status == LineStatus::kOk) {
      EXPECT_EQ(reply.value, 4) << c.name;
      EXPECT_EQ(reply.value2, kAddress) << c.name;
    }
    EXPECT_EQ(peer.get(kAddress), c.expect == LineStatus::kOk ? 4 : 0) << c.name;
    EXPECT_EQ(line->adapter_echoes(), c.peer.echo_ms >= 0) << c.name;
    // An echo not declared is learnt by a read of the register first; a
    // declared one needs none.
    std::vector<int> expected_functions(static_cast<std::size_t>(c.reads),
                                        modbus::kReadHoldingRegisters);
    expected_functions.push_back(modbus::kWriteSingleRegister);
    EXPECT_EQ(peer.functions(), expected_functions) << c.name;
  }
}

// Once the line knows, later writes go straight out: any read taught it (a
// first read on a line is asked twice, to agree).
TEST(LineEcho, TheEchoIsLearntOnceAndByAnyRead) {
  for (int echo_ms : {-1, 0}) {
    PtyPeer peer({echo_ms, kInItsTime});
    auto line = line_to(peer, false);
    hostrt::Reply reply;
    ASSERT_EQ(line->exchange(kUnit, read_of(17), reply), LineStatus::kOk) << line->last_error();
    EXPECT_EQ(line->adapter_echoes(), echo_ms >= 0);
    for (std::uint16_t value : {1, 0}) {
      ASSERT_EQ(line->exchange(kUnit, single_write(17, value), reply), LineStatus::kOk)
          << line->last_error();
      EXPECT_EQ(peer.get(17), value);
    }
    EXPECT_EQ(peer.functions(),
              (std::vector<int>{modbus::kReadHoldingRegisters, modbus::kReadHoldingRegisters,
                                modbus::kWriteSingleRegister, modbus::kWriteSingleRegister}));
  }
}

// After a write whose answer was spoilt the line can still read the
// register back, within one guard (the time-out and twice the longest
// frame's wire time) of the failure and the read's own deadline.
TEST(LineEcho, AReadBackAfterASpoiltWriteAnswerWorksWithinTheGuard) {
  for (int echo_ms : {-1, 0}) {
    Peer behaviour{echo_ms, kInItsTime};
    behaviour.spoil_writes = true;
    PtyPeer peer(behaviour);
    auto line = line_to(peer, false);
    hostrt::Reply reply;
    EXPECT_EQ(line->exchange(kUnit, single_write(0x25, 3), reply), LineStatus::kCrcError)
        << line->last_error();
    const auto failed_at = Clock::now();
    ASSERT_EQ(line->exchange(kUnit, read_of(0x25), reply), LineStatus::kOk) << line->last_error();
    EXPECT_EQ(reply.value, 3);
    const auto guard = std::chrono::milliseconds(kTimeoutMs) +
                       2 * modbus::wire_time(kBaud, modbus::kBits8N1, modbus::kMaxRtuFrame);
    EXPECT_LT(Clock::now() - failed_at, guard + 2 * line->deadline_for(read_of(0x25)))
        << "echo " << echo_ms;
  }
}

}  // namespace
