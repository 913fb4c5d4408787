// A Modbus master's view of the controller simulator for its tests: raw RTU
// frames over a pseudo-terminal, MBAP frames over TCP, written independently
// of the simulator's own framing.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"

namespace sim_peer {

using Bytes = std::vector<std::uint8_t>;

// Long enough for a reply on a loaded machine; silence is judged by it too.
inline constexpr int kReplyWaitMs = 1000;
inline constexpr int kSilenceMs = 150;

// Written independently of the simulator's, so that a wrong CRC there shows.
inline std::uint16_t modbus_crc(const Bytes& bytes) {
  std::uint16_t crc = 0xffff;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xa001 : crc >> 1);
  }
  return crc;
}

/// A request as it goes on an RTU line: unit, PDU, CRC low byte first.
inline Bytes rtu_frame(std::uint8_t unit, const Bytes& pdu) {
  Bytes frame = {unit};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = modbus_crc(frame);
  frame.push_back(crc & 0xff);
  frame.push_back(crc >> 8);
  return frame;
}

inline std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

/// Reads from `fd` until `complete` says the bytes make a frame, or the wait
/// runs out.
inline Bytes read_frame(int fd, int wait_ms, bool (*complete)(const Bytes&)) {
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!complete(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t chunk[512];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  return got;
}

/// Whether an RTU reply frame is complete, judged by its function code.
inline bool rtu_reply_complete(const Bytes& f) {
  if (f.size() < 2) return false;
  if (f[1] & 0x80) return f.size() >= 5;
  if (f[1] == 3) return f.size() >= 3 && f.size() >= 5u + f[2];
  return f.size() >= 8;
}

inline bool mbap_complete(const Bytes& f) {
  return f.size() >= 6 && f.size() >= 6u + ((f[4] << 8) | f[5]);
}

/// A Modbus master's view of one link: sends a request PDU to a unit and
/// returns the reply PDU once its framing checks out (CRC or MBAP header, unit
/// address), or nothing on silence or a spoilt frame (`last_frame` tells
/// them apart).
class Peer {
 public:
  virtual ~Peer() = default;
  std::optional<Bytes> request(std::uint8_t unit, const Bytes& pdu, int wait_ms = kReplyWaitMs) {
    return exchange(unit, pdu, wait_ms);
  }
  /// The whole frame of the last reply, framing included.
  Bytes last_frame;

 protected:
  virtual std::optional<Bytes> exchange(std::uint8_t unit, const Bytes& pdu, int wait_ms) = 0;
};

/// A TCP connection to "127.0.0.1:PORT"; `receive_buffer` > 0 keeps its
/// receive buffer that small.
inline int connect_tcp(const std::string& endpoint, int receive_buffer = 0) {
  const std::size_t colon = endpoint.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << endpoint;
  return fd;
}

/// Whether the server closes the connection `fd` within `wait` (bytes not
/// read yet are read past).
inline bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

class RtuPeer : public Peer {
 public:
  explicit RtuPeer(const std::string& path) { open_port(path); }
  /// The other end of a line already open as `fd`, e.g. a pty's master side.
  explicit RtuPeer(int fd) : fd_(fd) {}
  ~RtuPeer() override { close(fd_); }

  void open_port(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0) << path;
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  /// Sets the line speed, as a master sets its serial port.
  void set_speed(speed_t speed) {
    termios tio{};
    tcgetattr(fd_, &tio);
    cfsetspeed(&tio, speed);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  /// Closes the port and, after a while with nobody on the line, opens it again.
  void reopen(const std::string& path) {
    close(fd_);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    open_port(path);
  }

  std::optional<Bytes> exchange(std::uint8_t unit, const Bytes& pdu, int wait_ms) override {
    if (tcflush(fd_, TCIFLUSH) != 0) {
      // A socket: what waits is read and dropped.
      std::uint8_t chunk[512];
      while (recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
      }
    }
    send_raw(rtu_frame(unit, pdu));
    last_frame = read_frame(fd_, wait_ms, rtu_reply_complete);
    if (last_frame.size() < 5) return std::nullopt;
    Bytes body(last_frame.begin(), last_frame.end() - 2);
    const std::uint16_t crc_got = last_frame[last_frame.size() - 2] | (last_frame.back() << 8);
    if (crc_got != modbus_crc(body) || last_frame[0] != unit) return std::nullopt;
    return Bytes(body.begin() + 1, body.end());
  }

  void send_raw(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

/// RTU frames over a TCP connection, as through a transparent converter.
class RtuTcpPeer : public RtuPeer {
 public:
  explicit RtuTcpPeer(const std::string& endpoint) : RtuPeer(connect_tcp(endpoint)) {}
};

class TcpPeer : public Peer {
 public:
  /// `receive_buffer` > 0 keeps the socket's receive buffer that small.
  explicit TcpPeer(const std::string& endpoint, int receive_buffer = 0) {
    connect_to(endpoint, receive_buffer);
  }
  ~TcpPeer() override { close(fd_); }

  void connect_to(const std::string& endpoint, int receive_buffer) {
    fd_ = connect_tcp(endpoint, receive_buffer);
  }

  std::optional<Bytes> exchange(std::uint8_t unit, const Bytes& pdu, int wait_ms) override {
    ++transaction_;
    const std::size_t length = pdu.size() + 1;
    Bytes frame = {static_cast<std::uint8_t>(transaction_ >> 8),
                   static_cast<std::uint8_t>(transaction_ & 0xff),
                   0,
                   0,
                   static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length & 0xff),
                   unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    EXPECT_EQ(send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    last_frame = read_frame(fd_, wait_ms, mbap_complete);
    if (last_frame.size() < 8) return std::nullopt;
    const int transaction = (last_frame[0] << 8) | last_frame[1];
    const int protocol = (last_frame[2] << 8) | last_frame[3];
    if (transaction != transaction_ || protocol != 0 || last_frame[6] != unit) return std::nullopt;
    return Bytes(last_frame.begin() + 7, last_frame.end());
  }

  /// Whether the server closes the connection within `wait` (replies not
  /// read yet are read past).
  bool closed_by_peer(std::chrono::milliseconds wait = std::chrono::milliseconds(kReplyWaitMs)) {
    return sim_peer::closed_by_peer(fd_, wait);
  }
  /// Whether the server ends the connection within `wait`, judged without
  /// reading what it sent.
  bool hung_up(std::chrono::milliseconds wait) {
    pollfd p = {fd_, POLLRDHUP, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int transaction_ = 0x1230;
};

inline Bytes read_pdu(int address, int count) {
  return {3, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xff), 0,
          static_cast<std::uint8_t>(count)};
}

inline Bytes write_single_pdu(int address, int value) {
  return {6, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xff),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
}

inline Bytes write_multiple_pdu(int address, const std::vector<int>& values) {
  Bytes pdu = {
      16, static_cast<std::uint8_t>(address >> 8),  static_cast<std::uint8_t>(address & 0xff),
      0,  static_cast<std::uint8_t>(values.size()), static_cast<std::uint8_t>(values.size() * 2)};
  for (int v : values) {
    pdu.push_back(static_cast<std::uint8_t>(v >> 8));
    pdu.push_back(static_cast<std::uint8_t>(v & 0xff));
  }
  return pdu;
}

/// `copies` reads of register 59 from unit 1 back to back: a master sending
/// without pause.
inline Bytes read_burst(int copies) {
  const Bytes request = rtu_frame(1, read_pdu(59, 1));
  Bytes burst;
  for (int i = 0; i < copies; ++i) burst.insert(burst.end(), request.begin(), request.end());
  return burst;
}

inline Bytes exception_pdu(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

/// The reply PDU a read of `count` registers from `address` should get.
inline Bytes expected_read(const zsim::Controller& c, int address, int count) {
  Bytes pdu = {3, static_cast<std::uint8_t>(count * 2)};
  for (int a = address; a < address + count; ++a) {
    pdu.push_back(c.get(a) >> 8);
    pdu.push_back(c.get(a) & 0xff);
  }
  return pdu;
}

inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

inline zsim::Options still_options() {
  zsim::Options o;
  o.pages = {0, 2};
  o.dynamics = false;
  return o;
}

/// A line the test holds the far end of: a pty pair whose slave path the
/// simulator is given as its serial device, as qemu gives an emulated UART.
struct WireEnds {
  WireEnds() {
    far = posix_openpt(O_RDWR | O_NOCTTY);
    char name[128];
    EXPECT_TRUE(far >= 0 && grantpt(far) == 0 && unlockpt(far) == 0 &&
                ptsname_r(far, name, sizeof name) == 0);
    path = name;
    termios tio{};
    tcgetattr(far, &tio);
    cfmakeraw(&tio);
    tcsetattr(far, TCSANOW, &tio);
  }
  int far = -1;
  std::string path;
};

/// The standalone simulator started in the background as a shell would
/// start it, with where it listens read from its first line; stopped with
/// SIGTERM when it goes.
struct SimProgram {
  explicit SimProgram(const std::string& command_line) {
    FILE* shell = popen((command_line + " 2>/dev/null & echo $!").c_str(), "r");
    if (shell == nullptr) return;
    char pid_line[32] = {}, where[128] = {};
    if (fgets(pid_line, sizeof pid_line, shell) && fgets(where, sizeof where, shell)) {
      pid = std::atoi(pid_line);
      where[strcspn(where, "\n")] = '\0';
      endpoint = where;
    }
    pclose(shell);
  }
  ~SimProgram() {
    if (pid > 0) kill(pid, SIGTERM);
  }
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  pid_t pid = -1;
  std::string endpoint;  ///< empty when it did not start
};

}  // namespace sim_peer
