// Writes on a serial line are confirmed by the controller's answer, never by
// the RS-485 adapter's echo of the master's own request, whenever the echo
// comes and however fast the slave answers. A single write's correct answer
// is its own bytes, so the line must know whether the adapter echoes before
// it sends one; the far end here is a hand-built peer on a pty whose echo and
// answer times each row sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/protocol.h"
#include "runtime/modbus_transport.h"
#include "tests/line_support.h"

namespace {

using hostrt::LineStatus;
using hostrt::Request;
using hostrt::RequestKind;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBaud = 9600;
constexpr int kTimeoutMs = 200;
constexpr std::uint8_t kUnit = 3;

/// How the far end of the line behaves.
struct Peer {
  int echo_ms = -1;            ///< the adapter's echo this long after the request came; -1: none
  int answer_ms = -1;          ///< the controller answers this long after it; -1: nobody there
  std::uint8_t exception = 0;  ///< non-zero: the controller refuses every request so
  bool spoil_writes = false;   ///< a write's answer goes out with a bad CRC
};

Bytes with_crc(Bytes frame) {
  const std::uint16_t crc = modbus::crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

/// A pty whose far end the test serves: the adapter and the controller.
class PtyPeer {
 public:
  explicit PtyPeer(Peer behaviour) : peer_(behaviour) {
    far_ = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    if (far_ < 0 || grantpt(far_) != 0 || unlockpt(far_) != 0 ||
        ptsname_r(far_, name, sizeof name) != 0) {
      ADD_FAILURE() << "no pty";
      return;
    }
    path_ = name;
    termios tio{};
    tcgetattr(far_, &tio);
    cfmakeraw(&tio);
    tcsetattr(far_, TCSANOW, &tio);
    thread_ = std::thread([this] { serve(); });
  }
  ~PtyPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (far_ >= 0) ::close(far_);
  }

  const std::string& path() const { return path_; }
  /// The function codes of the requests heard, in order.
  std::vector<int> functions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return functions_;
  }
  std::uint16_t get(int address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    Bytes in;
    while (!stop_) {
      pollfd p{far_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t chunk[256];
      const ssize_t n = ::read(far_, chunk, sizeof chunk);
      if (n <= 0) continue;
      in.insert(in.end(), chunk, chunk + n);
      const std::size_t length = modbus::rtu_request_length(in.data(), in.size());
      if (length == 0 || in.size() < length) continue;
      const Bytes request(in.begin(), in.begin() + static_cast<long>(length));
      in.erase(in.begin(), in.begin() + static_cast<long>(length));
      answer(request, Clock::now());
    }
  }

  void answer(const Bytes& request, Clock::time_point came) {
    const std::uint8_t function = request[1];
    const int address = modbus::word_at(&request[2]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      functions_.push_back(function);
    }
    // The echo goes ahead of any answer: both pass the same adapter.
    if (peer_.echo_ms >= 0) {
      std::this_thread::sleep_until(came + std::chrono::milliseconds(peer_.echo_ms));
      send(request);
    }
    if (peer_.answer_ms < 0 || request[0] != kUnit) return;
    std::this_thread::sleep_until(came + std::chrono::milliseconds(peer_.answer_ms));
    if (peer_.exception != 0) {
      send(with_crc(
          {kUnit, static_cast<std::uint8_t>(function | modbus::kExceptionBit), peer_.exception}));
      return;
    }
    if (function == modbus::kReadHoldingRegisters) {
      const std::uint16_t value = get(address);
      send(with_crc({kUnit, function, 2, static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value & 0xFF)}));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      registers_[address] = modbus::word_at(&request[4]);
    }
    Bytes reply = request;  // a single write's answer is the request itself
    if (peer_.spoil_writes) reply.back() ^= 0xFF;
    send(reply);
  }

  void send(const Bytes& bytes) {
    if (::write(far_, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "peer write failed";
  }

  Peer peer_;
  int far_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<int> functions_;
  std::map<int, std::uint16_t> registers_;
};

std::unique_ptr<hostrt::ModbusTransport> line_to(const PtyPeer& peer, bool declared_echo) {
  hostrt::SerialSettings s;
  s.path = peer.path();
  s.baud = kBaud;
  s.local_echo = declared_echo;
  s.response_timeout_ms = kTimeoutMs;
  return hostrt::make_rtu_transport(s);
}

Request single_write(int address, std::uint16_t value) {
  return line_support::make_request(RequestKind::kWriteSingle, address, {value});
}

Request read_of(int address) { return line_support::make_request(RequestKind::kRead, address); }

// Wire time of an 8-byte request at 9600 baud: about 8.3 ms, 16.7 ms with its
// answer. An echo later than that (a USB adapter's latency timer) once passed
// for the controller's answer, and an answer sooner than that for the echo.
TEST(LineEcho, AWriteIsConfirmedByTheControllerAloneWhateverTheTiming) {
  struct Case {
    const char* name;
    Peer peer;
    bool declared;
    LineStatus expect;
  };
  const Case cases[] = {
      {"echo at once, nobody at the unit", {0, -1}, false, LineStatus::kTimeout},
      {"echo 25 ms late, nobody at the unit", {25, -1}, false, LineStatus::kTimeout},
      {"echo 25 ms late, the controller refuses", {25, 30, 4}, false, LineStatus::kException},
      {"echo at once, the controller answers", {0, 12}, false, LineStatus::kOk},
      {"echo declared, the controller answers", {0, 12}, true, LineStatus::kOk},
      {"no echo, a slave that answers at once", {-1, 0}, false, LineStatus::kOk},
      {"no echo, a slave that answers in 5 ms", {-1, 5}, false, LineStatus::kOk},
      {"no echo, nobody at the unit", {-1, -1}, false, LineStatus::kTimeout},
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
    const std::vector<int> expected_functions =
        c.declared ? std::vector<int>{modbus::kWriteSingleRegister}
                   : std::vector<int>{modbus::kReadHoldingRegisters, modbus::kWriteSingleRegister};
    EXPECT_EQ(peer.functions(), expected_functions) << c.name;
  }
}

// Once the line knows, later writes go straight out, and the read that
// taught it was the line's own: the caller saw only its write's answer.
TEST(LineEcho, TheEchoIsLearntOnceAndByAnyRead) {
  for (int echo_ms : {-1, 0}) {
    PtyPeer peer({echo_ms, 5});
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
              (std::vector<int>{modbus::kReadHoldingRegisters, modbus::kWriteSingleRegister,
                                modbus::kWriteSingleRegister}));
  }
}

// After a write whose answer was spoilt the line can still read the
// register back, within one guard (the time-out and twice the longest
// frame's wire time) of the failure and the read's own deadline.
TEST(LineEcho, AReadBackAfterASpoiltWriteAnswerWorksWithinTheGuard) {
  for (int echo_ms : {-1, 0}) {
    Peer behaviour{echo_ms, 5};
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
