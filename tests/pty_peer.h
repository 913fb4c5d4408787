// A serial line's far end that a test scripts by the millisecond: an
// RS-485 adapter that may echo, a controller that may answer at once, late,
// never, with a refusal or a spoilt frame, and a stray frame on the wire.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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
#include "runtime/line/line.h"

namespace pty_peer {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

/// The unit the peer's controller answers.
constexpr std::uint8_t kUnit = 3;
/// What a stray frame says a register holds.
constexpr std::uint16_t kStrayValue = 0xDEAD;

/// How the far end of the line behaves.
struct Peer {
  int echo_ms = -1;            ///< the adapter's echo this long after the request came; -1: none
  int answer_ms = -1;          ///< the controller answers this long after it; -1: nobody there
  std::uint8_t exception = 0;  ///< non-zero: the controller refuses every request so
  bool spoil_writes = false;   ///< a write's answer goes out with a bad CRC
  int missed = 0;              ///< the controller misses this many requests first
  /// A read answer of the unit holding kStrayValue goes out this long after
  /// the first request; -1: none.
  int stray_ms = -1;
  /// The adapter hands bytes over only every this many ms after a request
  /// (a USB adapter's latency timer: FTDI's is 16 ms); 0: at once.
  int chunk_ms = 0;
};

inline Bytes with_crc(Bytes frame) {
  const std::uint16_t crc = modbus::crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

/// Opens a raw pty and gives its far end, -1 when there is none; `path`
/// names the near end, the master's serial port.
inline int open_far_end(std::string& path) {
  const int far = posix_openpt(O_RDWR | O_NOCTTY);
  char name[128];
  if (far < 0 || grantpt(far) != 0 || unlockpt(far) != 0 ||
      ptsname_r(far, name, sizeof name) != 0) {
    ADD_FAILURE() << "no pty";
    if (far >= 0) ::close(far);
    return -1;
  }
  path = name;
  termios tio{};
  tcgetattr(far, &tio);
  cfmakeraw(&tio);
  tcsetattr(far, TCSANOW, &tio);
  return far;
}

/// Reads request frames from `fd` (a pty's far end) until `stop`, handing
/// each whole one to `on_request`; bytes behind a frame wait for the next.
template <typename OnRequest>
void serve_requests(int fd, const std::atomic<bool>& stop, OnRequest on_request) {
  Bytes in;
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    std::uint8_t chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) continue;
    in.insert(in.end(), chunk, chunk + n);
    const std::size_t length = modbus::rtu_request_length(in.data(), in.size());
    if (length == 0 || in.size() < length) continue;
    const Bytes request(in.begin(), in.begin() + static_cast<long>(length));
    in.erase(in.begin(), in.begin() + static_cast<long>(length));
    on_request(request);
  }
}

/// A pty whose far end the test serves: the adapter and the controller.
class PtyPeer {
 public:
  explicit PtyPeer(Peer behaviour) : peer_(behaviour) {
    far_ = open_far_end(path_);
    if (far_ < 0) return;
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
  void set(int address, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[address] = value;
  }
  std::uint16_t get(int address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    serve_requests(far_, stop_, [this](const Bytes& request) { answer(request, Clock::now()); });
  }

  void answer(const Bytes& request, Clock::time_point came) {
    const std::uint8_t function = request[1];
    const int address = modbus::word_at(&request[2]);
    int heard = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      functions_.push_back(function);
      heard = static_cast<int>(functions_.size());
    }
    std::vector<std::pair<int, Bytes>> out;  // (ms after the request, bytes)
    // The echo goes ahead of any answer: both pass the same adapter.
    if (peer_.echo_ms >= 0) out.emplace_back(peer_.echo_ms, request);
    if (peer_.stray_ms >= 0 && heard == 1) {
      out.emplace_back(peer_.stray_ms, read_answer(kStrayValue));
    }
    if (peer_.answer_ms >= 0 && request[0] == kUnit && heard > peer_.missed) {
      out.emplace_back(std::max(peer_.answer_ms, peer_.echo_ms), answer_to(request, address));
    }
    if (peer_.chunk_ms > 0) {
      // Held by the adapter until its timer runs out: whatever came in one
      // tick is handed over together.
      for (auto& o : out) o.first = (o.first / peer_.chunk_ms + 1) * peer_.chunk_ms;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [ms, bytes] : out) {
      std::this_thread::sleep_until(came + std::chrono::milliseconds(ms));
      send(bytes);
    }
  }

  static Bytes read_answer(std::uint16_t value) {
    return with_crc({kUnit, modbus::kReadHoldingRegisters, 2, static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value & 0xFF)});
  }

  Bytes answer_to(const Bytes& request, int address) {
    const std::uint8_t function = request[1];
    if (peer_.exception != 0) {
      return with_crc(
          {kUnit, static_cast<std::uint8_t>(function | modbus::kExceptionBit), peer_.exception});
    }
    if (function == modbus::kReadHoldingRegisters) return read_answer(get(address));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      registers_[address] = modbus::word_at(&request[4]);
    }
    Bytes reply = request;  // a single write's answer is the request itself
    if (peer_.spoil_writes) reply.back() ^= 0xFF;
    return reply;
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

/// A master's serial line to the peer.
inline std::unique_ptr<hostrt::Line> line_to(const PtyPeer& peer, int baud, int timeout_ms,
                                             bool declared_echo = false, int stop_bits = 1) {
  hostrt::SerialSettings s;
  s.path = peer.path();
  s.baud = baud;
  s.stop_bits = stop_bits;
  s.local_echo = declared_echo;
  s.response_timeout_ms = timeout_ms;
  return hostrt::make_rtu_transport(s);
}

}  // namespace pty_peer
