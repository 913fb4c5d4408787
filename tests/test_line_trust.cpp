// A read's value is trusted by its content and by agreement, never by when
// this process saw its bytes: a stray frame that came at any moment (at
// once, within or past the wire's own time, handed over late by a USB
// adapter's latency timer) is never given out as the register's value; and
// a good line, however fast or slow its slave, pays no wait for a doubt it
// did not give.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "modbus/protocol.h"
#include "runtime/line/line.h"
#include "tests/line_support.h"
#include "tests/pty_peer.h"

namespace {

using hostrt::LineStatus;
using hostrt::RequestKind;
using pty_peer::kStrayValue;
using pty_peer::kUnit;
using pty_peer::Peer;
using pty_peer::PtyPeer;
using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 200;
constexpr int kRegister = 21;
constexpr std::uint16_t kValue = 214;

using hostrt::read_of;

/// The earliest a one-register read can be answered at `baud` (8N1), in ms.
double earliest_answer_ms(int baud) {
  const auto us = modbus::wire_time(baud, modbus::kBits8N1, 8) +
                  modbus::wire_time(baud, modbus::kBits8N1, 7) +
                  modbus::inter_frame_silence(baud, modbus::kBits8N1);
  return std::chrono::duration<double, std::milli>(us).count();
}

// A stray frame of the polled unit, on a one-shot read (a fresh line), in an
// exchange the controller answers in its time or misses: the read gives the
// register's own value, or fails; it never gives the stray's. The stray
// comes sooner than the wire allows, or later than that (past any floor a
// clock could set), or is handed over by a USB adapter's latency timer
// together with whatever came in its tick.
TEST(LineTrust, AStrayIsNeverGivenOutWhateverItsTiming) {
  struct Case {
    int baud;
    int stray_ms;
    bool missed;   ///< the controller misses the first request
    int chunk_ms;  ///< the adapter's latency timer (0: none)
  };
  const Case cases[] = {
      {9600, 0, true, 0},    {9600, 2, true, 0},     {9600, 1, false, 0}, {9600, 25, true, 0},
      {9600, 60, true, 0},   {2400, 8, true, 0},     {2400, 70, true, 0}, {2400, 30, false, 0},
      {115200, 1, true, 16}, {115200, 2, false, 16}, {9600, 1, true, 16},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.baud) + " baud, stray at " +
                             std::to_string(c.stray_ms) + " ms" +
                             (c.missed ? ", request missed" : "") +
                             (c.chunk_ms ? ", " + std::to_string(c.chunk_ms) + " ms chunks" : "");
    Peer behaviour;
    // The controller answers as the wire allows, and a little later.
    behaviour.answer_ms = static_cast<int>(earliest_answer_ms(c.baud)) + 3;
    behaviour.stray_ms = c.stray_ms;
    behaviour.missed = c.missed ? 1 : 0;
    behaviour.chunk_ms = c.chunk_ms;
    PtyPeer peer(behaviour);
    peer.set(kRegister, kValue);
    auto line = pty_peer::line_to(peer, c.baud, kTimeoutMs);
    hostrt::Reply reply;
    const LineStatus status = line->exchange(kUnit, read_of(kRegister), reply);
    EXPECT_NE(reply.value, kStrayValue) << name << ": the stray was given out";
    if (status == LineStatus::kOk) {
      EXPECT_EQ(reply.value, kValue) << name;
      // Thrown away as a late frame, or the first of two answers that
      // disagreed (a stray taken for a reply shows only so).
      const hostrt::Discards d = line->discarded();
      EXPECT_GE(d.late + d.disagreed, 1) << name << ": the stray went uncounted";
    } else {
      // Heard behind the reply taken, or read three times without two
      // agreeing: doubtful, given up.
      EXPECT_EQ(status, LineStatus::kLate) << name << ": " << line->last_error();
    }
  }
}

// Good lines wait for nothing: a slave that answers at once (a software
// slave on a pty, a virtual COM port), one read at another framing than it
// answers in (8N2 against an 8N1 slave), one that lost a reply the exchange
// before, and the next process after that loss. Each read is done well
// within one time-out, and a read whose value the line already agreed on
// costs one exchange; one it has not, two.
TEST(LineTrust, GoodLinesPayNoWaitForADoubtTheyDidNotGive) {
  constexpr int kSlowTimeoutMs = 1000;
  struct Case {
    const char* name;
    int answer_ms;
    int stop_bits;
    int missed;  ///< requests the controller misses first
    bool next_process;
  };
  const Case cases[] = {
      {"a slave that answers at once", 0, 1, 0, false},
      {"a slave in its time, read at 8N2", 25, 2, 0, false},
      {"an instant slave read at 8N2", 0, 2, 0, false},
      {"after a lost reply", 25, 1, 1, false},
      {"after a lost reply, in the next process", 25, 1, 1, true},
  };
  for (const Case& c : cases) {
    Peer behaviour;
    behaviour.answer_ms = c.answer_ms;
    behaviour.missed = c.missed;
    PtyPeer peer(behaviour);
    peer.set(kRegister, kValue);
    auto line = pty_peer::line_to(peer, 9600, kSlowTimeoutMs, false, c.stop_bits);
    hostrt::Reply reply;
    if (c.missed > 0) {
      ASSERT_EQ(line->exchange(kUnit, read_of(kRegister), reply), LineStatus::kTimeout) << c.name;
      if (c.next_process) line = pty_peer::line_to(peer, 9600, kSlowTimeoutMs, false, c.stop_bits);
    }
    const std::size_t asked = peer.functions().size();
    const Clock::time_point begin = Clock::now();
    ASSERT_EQ(line->exchange(kUnit, read_of(kRegister), reply), LineStatus::kOk)
        << c.name << ": " << line->last_error();
    const auto took = Clock::now() - begin;
    EXPECT_EQ(reply.value, kValue) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(kSlowTimeoutMs)) << c.name << ": the read waited";
    EXPECT_EQ(peer.functions().size() - asked, 2u) << c.name << ": asked twice to agree";
    ASSERT_EQ(line->exchange(kUnit, read_of(kRegister), reply), LineStatus::kOk) << c.name;
    EXPECT_EQ(peer.functions().size() - asked, 3u) << c.name << ": a value agreed on costs one";
  }
}

// A register that gives something other than what it gave last is read
// again and taken when the two agree: a value that moved is published, at
// the cost of one more read; a stray's value, which the second read does
// not repeat, is not.
TEST(LineTrust, AValueThatMovedIsTakenOnceTwoReadsAgree) {
  Peer behaviour;
  behaviour.answer_ms = 3;
  PtyPeer peer(behaviour);
  peer.set(kRegister, kValue);
  auto line = pty_peer::line_to(peer, 115200, kTimeoutMs);
  hostrt::Reply reply;
  ASSERT_EQ(line->exchange(kUnit, read_of(kRegister), reply), LineStatus::kOk);
  peer.set(kRegister, kValue + 1);
  const std::size_t asked = peer.functions().size();
  ASSERT_EQ(line->exchange(kUnit, read_of(kRegister), reply), LineStatus::kOk)
      << line->last_error();
  EXPECT_EQ(reply.value, kValue + 1);
  EXPECT_EQ(peer.functions().size() - asked, 2u);
}

// Not a test: the figure for strays on one-shot reads, by hand
// (--gtest_also_run_disabled_tests --gtest_filter='*MeasureOneShotStray*'):
// 300 one-shot reads at 9600 baud, each on a fresh line, the controller
// missing the first request and a stray 0-30 ms after it.
TEST(LineTrust, DISABLED_MeasureOneShotStray) {
  char dir[] = "/tmp/zavro-m28-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZAVRO_LOCK_DIR", dir, 1);
  std::mt19937 rng(28);
  int ok = 0, failed = 0, wrong = 0;
  for (int i = 0; i < 300; ++i) {
    Peer behaviour;
    behaviour.answer_ms = static_cast<int>(earliest_answer_ms(9600)) + 3;
    behaviour.stray_ms = std::uniform_int_distribution<int>(0, 30)(rng);
    behaviour.missed = 1;
    PtyPeer peer(behaviour);
    peer.set(kRegister, kValue);
    auto line = pty_peer::line_to(peer, 9600, kTimeoutMs);
    hostrt::Reply reply;
    if (line->exchange(kUnit, read_of(kRegister), reply) != LineStatus::kOk) {
      ++failed;
      continue;
    }
    ++ok;
    if (reply.value != kValue) ++wrong;
  }
  std::printf(
      "rtu 9600: 300 one-shot reads, request missed, stray 0-30 ms after it: %d answered, "
      "%d failed, %d wrong\n",
      ok, failed, wrong);
  unsetenv("ZAVRO_LOCK_DIR");
}

}  // namespace
