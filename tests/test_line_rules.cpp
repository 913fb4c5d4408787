// The line's narrower rules, each where it alone decides the outcome: a
// decoy ahead of the real reply, what the deadline counts, a TCP stream that
// outruns its reader, what a change of setting keeps, and a time-out after
// part of a reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/protocol.h"
#include "runtime/line/line.h"
#include "runtime/stdout_capture.h"
#include "sim/simulator.h"
#include "tests/line_support.h"

namespace {

using hostrt::LineStatus;
using line_support::Link;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// A duration in microseconds, as a failure prints it.
long long us(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

using line_support::marker;

using hostrt::read_of;

/// A still controller holding the marker values, served over a pty.
struct MarkedPty {
  explicit MarkedPty(int emulate_baud = 0)
      : sim(options(emulate_baud)),
        server((line_support::fill_registers(sim, marker), zsim::serve_pty(sim))) {}
  static zsim::Options options(int emulate_baud) {
    zsim::Options o;
    o.dynamics = false;
    o.emulate_baud = emulate_baud;
    return o;
  }
  std::unique_ptr<hostrt::Line> line(int timeout_ms, int baud) {
    return line_support::connect(Link::kRtu, *server, timeout_ms, baud);
  }
  hostrt::StdoutCapture out;
  zsim::Controller sim;
  std::unique_ptr<zsim::Server> server;
};

/// The guard of an RTU line: its time-out and twice the longest frame's
/// wire time.
std::chrono::microseconds guard_of(int timeout_ms, int baud) {
  return milliseconds(timeout_ms) + 2 * modbus::wire_time(baud, modbus::kBits8N1, 256);
}

hostrt::SerialSettings serial_at(const zsim::Server& server, int baud, int timeout_ms) {
  hostrt::SerialSettings s;
  s.path = server.endpoint();
  s.baud = baud;
  s.response_timeout_ms = timeout_ms;
  return s;
}

// A decoy 40 ms ahead of the real reply, after one slow reply and three fast
// ones, is never delivered: the read gives the register's own value, on
// values two exchanges agreed on, or fails.
TEST(LineRules, ADecoyAheadOfTheRealReplyIsNeverDelivered) {
  MarkedPty pty;
  auto line = pty.line(500, 115200);
  hostrt::Reply reply;
  pty.sim.inject({zsim::FaultKind::kLateReply, 17, 1, 2, 60});
  ASSERT_EQ(line->exchange(1, read_of(17), reply), LineStatus::kOk) << line->last_error();
  for (int address : {18, 19, 20}) {
    ASSERT_EQ(line->exchange(1, read_of(address), reply), LineStatus::kOk) << line->last_error();
  }
  pty.sim.inject({zsim::FaultKind::kDecoyFirst, 22, 1, 2, 40});
  reply = {};
  const LineStatus status = line->exchange(1, read_of(22), reply);
  if (status == LineStatus::kOk) {
    EXPECT_EQ(reply.value, marker(22)) << "the decoy was delivered";
  } else {
    EXPECT_EQ(status, LineStatus::kLate) << line->last_error();
  }
}

// The deadline counts the frames' wire time: at 1200 baud a reply dripping
// one byte a character time, past a 100 ms time-out, is still read whole.
TEST(LineRules, DeadlineCountsTheWireTimeOfADrippingReply) {
  MarkedPty pty;
  auto line = pty.line(100, 1200);
  const int character_ms = static_cast<int>(
      std::chrono::ceil<milliseconds>(modbus::wire_time(1200, modbus::kBits8N1, 1)).count());
  pty.sim.inject({zsim::FaultKind::kDrip, 21, 1, 2, character_ms});
  hostrt::Reply reply;
  ASSERT_EQ(line->exchange(1, read_of(21), reply), LineStatus::kOk) << line->last_error();
  EXPECT_EQ(reply.value, marker(21));
}

/// A Modbus TCP peer on loopback that answers the first two requests (a
/// read and the second read that agrees with it) at once and streams stale
/// replies without pause for `stale_for` before the reply to the third. The stream is as long in
/// time, not in bytes, so no reader, however fast, gets through it within a shorter time-out.
class StaleStreamPeer {
 public:
  explicit StaleStreamPeer(milliseconds stale_for) : stale_for_(stale_for) {
    // Replies to a request long gone (a transaction id this master has not
    // used), made beforehand in blocks so that the stream comes at once.
    const std::uint8_t stale_reply[] = {0xbe, 0xef, 0, 0, 0, 5, 1, 3, 2, 0x03, 0xf4};
    while (stale_.size() < (64u << 10))
      stale_.insert(stale_.end(), std::begin(stale_reply), std::end(stale_reply));
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~StaleStreamPeer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    pollfd p = {listener_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    for (int n = 0; n < 3 && !stop_; ++n) {
      std::uint8_t request[260];
      if (!read_exactly(fd, request, 12)) break;  // MBAP header, unit and a read's PDU
      const std::vector<std::uint8_t> reply = {request[0], request[1], 0, 0,    0,   5,
                                               request[6], 3,          2, 0x03, 0xf5};
      if (n == 2) {
        const auto until = std::chrono::steady_clock::now() + stale_for_;
        bool open = true;
        while (open && std::chrono::steady_clock::now() < until) open = write_all(fd, stale_);
        if (!open) break;
      }
      if (!write_all(fd, reply)) break;
    }
    // Held open until the test is done, so the master sees no hang-up.
    while (!stop_) std::this_thread::sleep_for(milliseconds(10));
    close(fd);
  }
  bool read_exactly(int fd, std::uint8_t* into, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = recv(fd, into + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t sent = 0; sent < bytes.size() && !stop_;) {
      pollfd out = {fd, POLLOUT, 0};
      if (poll(&out, 1, 50) <= 0) continue;
      const ssize_t w =
          send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN) return false;
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    return !stop_;
  }

  milliseconds stale_for_;
  std::vector<std::uint8_t> stale_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Over TCP the deadline holds however fast stale frames come: with them
// streaming for ten time-outs ahead of the reply, the exchange ends as a
// time-out at its deadline rather than reading through them to the reply.
TEST(LineRules, TcpDeadlineHoldsUnderAStreamThatOutrunsTheReader) {
  hostrt::StdoutCapture out;
  StaleStreamPeer peer(milliseconds(2000));
  hostrt::TcpSettings s;
  s.port = peer.port();
  s.response_timeout_ms = 200;
  auto line = hostrt::make_tcp_transport(s);
  hostrt::Reply reply;
  ASSERT_EQ(line->exchange(1, read_of(17), reply), LineStatus::kOk) << line->last_error();
  EXPECT_EQ(line->exchange(1, read_of(17), reply), LineStatus::kTimeout) << line->last_error();
  EXPECT_GT(line->discarded().late, 0) << "no stale frame was read";
}

// A change of setting (a scan moving to another speed) is no fresh line: it
// keeps no opening guard, so the next read goes out without one.
TEST(LineRules, ChangeOfSettingKeepsNoOpeningGuard) {
  MarkedPty pty;
  auto line = pty.line(400, 9600);
  hostrt::Reply reply;
  ASSERT_EQ(line->exchange(1, read_of(17), reply), LineStatus::kOk) << line->last_error();
  ASSERT_TRUE(line->change_setting(serial_at(*pty.server, 19200, 400))) << line->last_error();
  const auto begin = Clock::now();
  ASSERT_EQ(line->exchange(1, read_of(21), reply), LineStatus::kOk) << line->last_error();
  EXPECT_EQ(reply.value, marker(21));
  EXPECT_LT(us(Clock::now() - begin), us(milliseconds(400))) << "an opening guard was kept";
}

// A guard owed for bytes heard is still paid across a change of setting: a
// try at the wrong speed brings noise, and the next read at the right one
// waits a guard and counts that noise.
TEST(LineRules, ChangeOfSettingStillPaysAGuardOwedForBytesHeard) {
  MarkedPty pty(19200);
  auto line = pty.line(100, 9600);
  hostrt::Reply reply;
  EXPECT_NE(line->exchange(1, read_of(17), reply), LineStatus::kOk) << "the wrong speed answered";
  const long noise_before = line->discarded().noise;
  ASSERT_TRUE(line->change_setting(serial_at(*pty.server, 19200, 100))) << line->last_error();
  const auto begin = Clock::now();
  ASSERT_EQ(line->exchange(1, read_of(21), reply), LineStatus::kOk) << line->last_error();
  EXPECT_EQ(reply.value, marker(21));
  EXPECT_GE(us(Clock::now() - begin), us(guard_of(100, 19200))) << "the guard owed was dropped";
  EXPECT_EQ(line->discarded().noise, noise_before + 1) << "the noise heard went uncounted";
}

// A time-out after part of a reply is no silence: the rest may still come,
// so a request to another unit waits until the line has fallen silent for a
// guard, and what dripped in is discarded and counted.
TEST(LineRules, TimeOutAfterPartOfAReplyGuardsTheNextUnitToo) {
  constexpr int kTimeoutMs = 100, kGapMs = 30;
  MarkedPty pty;
  auto line = pty.line(kTimeoutMs, 115200);
  hostrt::Reply reply;
  ASSERT_EQ(line->exchange(1, read_of(17), reply), LineStatus::kOk) << line->last_error();
  // Seven bytes 30 ms apart run well past the deadline (about 120 ms).
  pty.sim.inject({zsim::FaultKind::kDrip, 21, 1, 2, kGapMs});
  const hostrt::Discards before = line->discarded();
  const auto dripping_from = Clock::now();
  EXPECT_EQ(line->exchange(1, read_of(21), reply), LineStatus::kTimeout) << line->last_error();
  EXPECT_NE(line->exchange(2, read_of(21), reply), LineStatus::kOk);
  const auto unit_two_done = Clock::now();
  // The last byte comes no sooner than six gaps after the request; unit 2's
  // request must wait for a guard of silence after it, and its own silent
  // try then lasts at least the time-out.
  const auto silent_from = dripping_from + 6 * milliseconds(kGapMs);
  EXPECT_GE(us(unit_two_done - silent_from),
            us(guard_of(kTimeoutMs, 115200) + milliseconds(kTimeoutMs)))
      << "unit 2's request went out while the reply was still dripping";
  // The bytes dripped on both sides of the time-out make one whole frame,
  // discarded and counted as a late one.
  EXPECT_EQ(line->discarded().late, before.late + 1);
  EXPECT_EQ(line->discarded().noise, before.noise);
}

}  // namespace
