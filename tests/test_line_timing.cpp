// A read's answer cannot be complete before the request and the answer have
// crossed the wire at the line's speed and the controller has heard the
// silence that ends the request. A frame sooner than that answers something
// else: it must never be taken for the controller's answer, whether the
// controller's answer follows or never comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "modbus/protocol.h"
#include "runtime/modbus_transport.h"
#include "tests/line_support.h"
#include "tests/pty_peer.h"

namespace {

using hostrt::LineStatus;
using hostrt::RequestKind;
using pty_peer::kStrayValue;
using pty_peer::kUnit;
using pty_peer::Peer;
using pty_peer::PtyPeer;

constexpr int kTimeoutMs = 200;
constexpr int kRegister = 21;
constexpr std::uint16_t kValue = 214;

/// The earliest a one-register read can be answered at `baud` (8N1), in ms.
double earliest_answer_ms(int baud) {
  const auto us = modbus::wire_time(baud, modbus::kBits8N1, 8) +
                  modbus::wire_time(baud, modbus::kBits8N1, 7) +
                  modbus::inter_frame_silence(baud, modbus::kBits8N1);
  return std::chrono::duration<double, std::milli>(us).count();
}

// A stray frame of the polled unit comes sooner than the wire allows, in an
// exchange the controller answers in its time, or misses: the read gives the
// register's own value (asked once more when the controller missed it), or,
// when this process read the stray too late to see it early, fails; it never
// gives the stray's value.
TEST(LineTiming, AFrameSoonerThanTheWireIsNeverTakenForTheAnswer) {
  struct Case {
    int baud;
    int stray_ms;
    bool missed;  ///< the controller misses the first request
  };
  const Case cases[] = {
      {9600, 0, true}, {9600, 1, true},  {9600, 2, true},  {9600, 1, false},  {2400, 1, true},
      {2400, 8, true}, {2400, 30, true}, {2400, 8, false}, {2400, 30, false},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.baud) + " baud, stray at " +
                             std::to_string(c.stray_ms) + " ms" +
                             (c.missed ? ", request missed" : "");
    ASSERT_LT(c.stray_ms, earliest_answer_ms(c.baud)) << name;
    Peer behaviour;
    // The controller answers as the wire allows, and a little later.
    behaviour.answer_ms = static_cast<int>(earliest_answer_ms(c.baud)) + 3;
    behaviour.stray_ms = c.stray_ms;
    behaviour.missed = c.missed ? 1 : 0;
    PtyPeer peer(behaviour);
    peer.set(kRegister, kValue);
    auto line = pty_peer::line_to(peer, c.baud, kTimeoutMs);
    hostrt::Reply reply;
    const LineStatus status =
        line->exchange(kUnit, line_support::make_request(RequestKind::kRead, kRegister), reply);
    if (status == LineStatus::kOk) {
      EXPECT_EQ(reply.value, kValue) << name;
      EXPECT_EQ(line->discarded().late, 1) << name;
    } else {
      // Taken for the answer, the stray was caught by the answer behind it.
      EXPECT_FALSE(c.missed) << name << ": " << line->last_error();
      EXPECT_EQ(status, LineStatus::kLate) << name << ": " << line->last_error();
    }
  }
}

// A software slave on a pty answers at once, faster than any wire: its
// answer is taken once it has shown that it always does, and the line does
// not wait for it again.
TEST(LineTiming, ASlaveFasterThanTheWireIsReadOnceItHasShownIt) {
  Peer behaviour;
  behaviour.answer_ms = 0;
  PtyPeer peer(behaviour);
  peer.set(kRegister, kValue);
  auto line = pty_peer::line_to(peer, 9600, kTimeoutMs);
  hostrt::Reply reply;
  const auto read = line_support::make_request(RequestKind::kRead, kRegister);
  ASSERT_EQ(line->exchange(kUnit, read, reply), LineStatus::kOk) << line->last_error();
  EXPECT_EQ(reply.value, kValue);
  EXPECT_EQ(peer.functions().size(), 2u) << "asked once more";
  ASSERT_EQ(line->exchange(kUnit, read, reply), LineStatus::kOk) << line->last_error();
  EXPECT_EQ(reply.value, kValue);
  EXPECT_EQ(peer.functions().size(), 3u) << "asked once";
}

// Not a test: the figure for a stray sooner than the wire, by hand
// (--gtest_also_run_disabled_tests --gtest_filter='*MeasureOneShotStray*'):
// 300 one-shot reads at 9600 baud, each on a fresh line, the controller
// missing the first request and a stray 0-2 ms after it.
TEST(LineTiming, DISABLED_MeasureOneShotStray) {
  char dir[] = "/tmp/zavro-m28-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZAVRO_LOCK_DIR", dir, 1);
  std::mt19937 rng(28);
  int ok = 0, failed = 0, wrong = 0;
  for (int i = 0; i < 300; ++i) {
    Peer behaviour;
    behaviour.answer_ms = static_cast<int>(earliest_answer_ms(9600)) + 3;
    behaviour.stray_ms = std::uniform_int_distribution<int>(0, 2)(rng);
    behaviour.missed = 1;
    PtyPeer peer(behaviour);
    peer.set(kRegister, kValue);
    auto line = pty_peer::line_to(peer, 9600, kTimeoutMs);
    hostrt::Reply reply;
    if (line->exchange(kUnit, line_support::make_request(RequestKind::kRead, kRegister), reply) !=
        LineStatus::kOk) {
      ++failed;
      continue;
    }
    ++ok;
    if (reply.value != kValue) ++wrong;
  }
  std::printf(
      "rtu 9600: 300 one-shot reads, request missed, stray 0-2 ms after it: %d answered, "
      "%d failed, %d wrong\n",
      ok, failed, wrong);
  unsetenv("ZAVRO_LOCK_DIR");
}

}  // namespace
