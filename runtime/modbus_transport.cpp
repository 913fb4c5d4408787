#include "runtime/modbus_transport.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace hostrt {

namespace {

using Clock = ModbusTransport::Clock;
using modbus::word_at;

void put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint8_t function_of(RequestKind kind) {
  switch (kind) {
    case RequestKind::kRead:
      return modbus::kReadHoldingRegisters;
    case RequestKind::kWriteSingle:
      return modbus::kWriteSingleRegister;
    case RequestKind::kWriteMultiple:
      return modbus::kWriteMultipleRegisters;
  }
  return 0;
}

/// errno values that mean the connection or device is gone.
bool link_lost(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case EBADF:
    case EIO:
    case ENXIO:
    case ENODEV:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string register_text(int address) { return "register " + std::to_string(address); }

}  // namespace

std::vector<std::uint8_t> encode_request(const Request& request) {
  std::vector<std::uint8_t> pdu;
  pdu.push_back(function_of(request.kind));
  put16(pdu, request.address);
  switch (request.kind) {
    case RequestKind::kRead:
      put16(pdu, request.count);
      break;
    case RequestKind::kWriteSingle:
      put16(pdu, request.values.empty() ? 0 : request.values[0]);
      break;
    case RequestKind::kWriteMultiple:
      put16(pdu, request.count);
      pdu.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
      for (std::uint16_t v : request.values) put16(pdu, v);
      break;
  }
  return pdu;
}

LineStatus decode_reply(const Request& request, const std::uint8_t* pdu, std::size_t length,
                        Reply& reply, std::string* why) {
  reply = Reply{};
  auto malformed = [why](const std::string& what) {
    if (why) *why = what;
    return LineStatus::kMalformed;
  };
  if (length < 2) return malformed("reply too short");
  const std::uint8_t function = function_of(request.kind);
  if (pdu[0] == (function | modbus::kExceptionBit)) {
    if (length != 2) return malformed("exception reply of the wrong length");
    reply.exception_code = pdu[1];
    return LineStatus::kException;
  }
  if (pdu[0] != function) {
    return malformed("reply of function " + std::to_string(pdu[0]) + " to a request of function " +
                     std::to_string(function));
  }
  switch (request.kind) {
    case RequestKind::kRead: {
      const std::size_t bytes = static_cast<std::size_t>(request.count) * 2;
      if (pdu[1] != bytes || length != 2 + bytes || bytes == 0) {
        return malformed("read reply of the wrong length");
      }
      reply.value = word_at(pdu + 2);
      reply.value2 = 0;
      return LineStatus::kOk;
    }
    case RequestKind::kWriteSingle:
    case RequestKind::kWriteMultiple: {
      if (length != 5) return malformed("write echo of the wrong length");
      // An echo for another register, or of another count, answers another
      // write: it must never reach the device as this one's.
      const int address = word_at(pdu + 1);
      if (address != request.address) {
        return malformed("the echo names " + register_text(address) + ", the write went to " +
                         register_text(request.address));
      }
      if (request.kind == RequestKind::kWriteSingle) {
        reply.value = word_at(pdu + 3);
        reply.value2 = static_cast<std::uint16_t>(address);
        return LineStatus::kOk;
      }
      const int count = word_at(pdu + 3);
      if (count != request.count) {
        return malformed("the echo counts " + std::to_string(count) + " registers, the write " +
                         std::to_string(request.count));
      }
      reply.value = modbus::kWriteMultipleRegisters;
      reply.value2 = static_cast<std::uint16_t>(count);
      return LineStatus::kOk;
    }
  }
  return malformed("reply for no known request");
}

// ---- common exchange ---------------------------------------------------------

ModbusTransport::~ModbusTransport() { close(); }

void ModbusTransport::close() {
  if (!ctx_) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  on_close();
}

void ModbusTransport::set_response_timeout_ms(int ms) { timeout_ms_ = ms; }

std::chrono::microseconds ModbusTransport::deadline_for(const Request& request) const {
  const std::size_t request_bytes =
      encode_request(request).size() + modbus::kRtuAddressLength + modbus::kRtuCrcLength;
  return std::chrono::milliseconds(timeout_ms_) + wire_time(request_bytes) +
         wire_time(modbus::kMaxRtuFrame);
}

bool ModbusTransport::open() {
  if (ctx_) return true;
  if (!precheck()) return false;
  ctx_ = make_context();
  if (!ctx_) {
    error_ = describe_line() + ": " + std::strerror(errno);
    return false;
  }
  if (modbus_connect(ctx_) == -1) {
    error_ = describe_line() + ": " + modbus_strerror(errno);
    modbus_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  ++opens_;
  error_.clear();
  return true;
}

LineStatus ModbusTransport::fail(LineStatus status, const std::string& what) {
  error_ = what;
  if (status == LineStatus::kDisconnected) close();
  return status;
}

void ModbusTransport::count_discarded(long late_frames, long noise_bursts) {
  discards_.late += late_frames;
  discards_.noise += noise_bursts;
}

int ModbusTransport::read_some(std::vector<std::uint8_t>& into, Clock::time_point until) {
  const int fd = modbus_get_socket(ctx_);
  for (;;) {
    const auto left = std::max(Clock::duration::zero(), until - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready == 0) return 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    std::uint8_t chunk[modbus::kMaxTcpFrame];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.insert(into.end(), chunk, chunk + n);
      return static_cast<int>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0 && !eof_is_loss_ && !(p.revents & (POLLHUP | POLLERR))) {
      // A serial line with nothing to read yet; poll again.
      if (Clock::now() >= until) return 0;
      continue;
    }
    if (n == 0) errno = ECONNRESET;
    return -1;
  }
}

LineStatus ModbusTransport::exchange(int unit, const Request& request, Reply& reply) {
  reply = Reply{};
  if (!open()) return LineStatus::kDisconnected;
  const LineStatus ready = prepare(request);
  if (ready != LineStatus::kOk) return settle(ready);
  if (!send_request(unit, encode_request(request))) {
    const int err = errno;
    return settle(fail(link_lost(err) ? LineStatus::kDisconnected : LineStatus::kMalformed,
                       std::string("send failed: ") + std::strerror(err)));
  }
  const Clock::time_point deadline = Clock::now() + deadline_for(request);
  std::vector<std::uint8_t> pdu;
  LineStatus status = receive(unit, deadline, pdu);
  if (status == LineStatus::kOk) {
    std::string why;
    status = decode_reply(request, pdu.data(), pdu.size(), reply, &why);
    switch (status) {
      case LineStatus::kOk:
        error_.clear();
        break;
      case LineStatus::kException:
        error_ = "controller refused: Modbus exception " + std::to_string(reply.exception_code) +
                 " (" + modbus_strerror(MODBUS_ENOBASE + reply.exception_code) + ")";
        break;
      default:
        error_ = "malformed reply for the request sent: " + why;
        break;
    }
  }
  status = settle(status);
  if (status != LineStatus::kOk && status != LineStatus::kException) reply = Reply{};
  return status;
}

// ---- RTU ---------------------------------------------------------------------

namespace {

class RtuTransport : public ModbusTransport {
 public:
  explicit RtuTransport(const SerialSettings& s)
      : ModbusTransport(s.response_timeout_ms),
        settings_(s),
        bits_(modbus::character_bits(s.parity, s.data_bits, s.stop_bits)),
        silence_(modbus::inter_frame_silence(s.baud, bits_)) {}

  std::string describe_line() const override {
    return "serial " + settings_.path + " " + std::to_string(settings_.baud) + " " +
           std::to_string(settings_.data_bits) + settings_.parity +
           std::to_string(settings_.stop_bits);
  }

 protected:
  modbus_t* make_context() override {
    return modbus_new_rtu(settings_.path.c_str(), settings_.baud, settings_.parity,
                          settings_.data_bits, settings_.stop_bits);
  }

  std::chrono::microseconds wire_time(std::size_t bytes) const override {
    return modbus::wire_time(settings_.baud, bits_, bytes);
  }

  LineStatus prepare(const Request& request) override {
    // A slave that sees the next frame too early merges it with the previous
    // one: keep the silence that ends a frame.
    std::this_thread::sleep_until(line_free_at_ + silence_);
    std::vector<std::uint8_t> waiting;
    while (read_some(waiting, Clock::now()) > 0) {
    }
    if (!guard_needed_ && waiting.empty()) return LineStatus::kOk;
    const bool doubtful = !guard_needed_;
    const LineStatus guarded = guard(waiting);
    if (guarded != LineStatus::kOk) return guarded;
    // Bytes after a clean exchange: its reply may have been another's. A read
    // now would complete a round built on it; a write's echo stands alone.
    if (doubtful && request.kind == RequestKind::kRead) {
      guard_needed_ = false;
      return fail(LineStatus::kLate,
                  "bytes came after the last reply had been taken: it may have been another "
                  "request's, so the round is given up");
    }
    return LineStatus::kOk;
  }

  bool send_request(int unit, const std::vector<std::uint8_t>& pdu) override {
    std::vector<std::uint8_t> raw;
    raw.push_back(static_cast<std::uint8_t>(unit));
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    const int n = modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size()));
    // The frame is on the wire for its length in characters (+ CRC).
    line_free_at_ = Clock::now() + wire_time(raw.size() + modbus::kRtuCrcLength);
    return n > 0;
  }

  LineStatus receive(int unit, Clock::time_point deadline,
                     std::vector<std::uint8_t>& pdu) override {
    std::vector<std::uint8_t>& frame = frame_;
    frame.clear();
    for (;;) {
      const std::size_t want = modbus::rtu_reply_length(frame.data(), frame.size());
      if (want > 0 && frame.size() >= want) break;
      if (want == 0 && frame.size() >= 3) {
        return fail(LineStatus::kMalformed,
                    "reply of unknown function " + std::to_string(frame[1]) + " cannot be framed");
      }
      const int n = read_some(frame, deadline);
      if (n < 0) return lost();
      if (n == 0) {
        return fail(LineStatus::kTimeout, frame.empty()
                                              ? "no reply within the time-out"
                                              : "reply incomplete at the exchange's deadline (" +
                                                    std::to_string(frame.size()) + " bytes)");
      }
    }
    const std::size_t length = modbus::rtu_reply_length(frame.data(), frame.size());
    if (!modbus::crc_ok(frame.data(), length)) {
      return fail(LineStatus::kCrcError, "reply failed its CRC check");
    }
    if (frame[0] != unit) {
      return fail(LineStatus::kMalformed,
                  "reply from unit " + std::to_string(frame[0]) + ", not " + std::to_string(unit));
    }
    pdu.assign(frame.begin() + 1,
               frame.begin() + static_cast<long>(length - modbus::kRtuCrcLength));
    frame.erase(frame.begin(), frame.begin() + static_cast<long>(length));  // what came after it
    return LineStatus::kOk;
  }

  LineStatus settle(LineStatus status) override {
    if (status == LineStatus::kDisconnected) return status;
    const bool clean = status == LineStatus::kOk || status == LineStatus::kException;
    if (!clean) {
      guard_needed_ = true;
      pending_noise_ = frame_;  // counted with whatever the guard discards
      frame_.clear();
      mark_line_busy();
      return status;
    }
    // Listen through the silence that ends the reply: anything now is
    // another frame, and the reply just read may not have been ours.
    std::vector<std::uint8_t> after = frame_;
    frame_.clear();
    const Clock::time_point reply_end = Clock::now();
    if (after.empty() && read_some(after, reply_end + silence_) < 0) return lost();
    if (after.empty()) {
      // That silence was the one the next request must keep.
      last_heard_ = reply_end;
      if (reply_end > line_free_at_) line_free_at_ = reply_end;
      return status;
    }
    mark_line_busy();
    guard_needed_ = true;
    pending_noise_ = after;
    return fail(LineStatus::kLate,
                "more bytes followed the reply: it may have been another request's");
  }

  void on_close() override {
    guard_needed_ = false;
    pending_noise_.clear();
    frame_.clear();
  }

 private:
  /// Discards everything until the line has been silent for one exchange
  /// deadline (at most three of them; kNoise when it never falls silent).
  LineStatus guard(std::vector<std::uint8_t>& heard) {
    const auto quiet = std::chrono::duration_cast<Clock::duration>(guard_time());
    heard.insert(heard.begin(), pending_noise_.begin(), pending_noise_.end());
    pending_noise_.clear();
    const Clock::time_point start = Clock::now();
    Clock::time_point quiet_since = heard.empty() ? last_heard_ : start;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now - quiet_since >= quiet) break;
      if (now - start >= 3 * quiet) {
        count(heard);
        return fail(LineStatus::kNoise, "the line did not fall silent; the request was not sent");
      }
      const int n = read_some(heard, quiet_since + quiet);
      if (n < 0) return lost();
      if (n > 0) quiet_since = Clock::now();
    }
    count(heard);
    guard_needed_ = false;
    last_heard_ = quiet_since;
    return LineStatus::kOk;
  }

  /// The guard: one exchange deadline of the longest request.
  std::chrono::microseconds guard_time() const {
    return std::chrono::milliseconds(timeout_ms_) + 2 * wire_time(modbus::kMaxRtuFrame);
  }

  /// Counts discarded bytes: the whole frames among them as late replies,
  /// a rest that is no frame as one burst of noise.
  void count(const std::vector<std::uint8_t>& bytes) {
    long frames = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t length = modbus::rtu_reply_length(bytes.data() + at, bytes.size() - at);
      if (length == 0 || at + length > bytes.size() || !modbus::crc_ok(bytes.data() + at, length))
        break;
      ++frames;
      at += length;
    }
    count_discarded(frames, at < bytes.size() ? 1 : 0);
  }

  void mark_line_busy() {
    const Clock::time_point now = Clock::now();
    last_heard_ = now;
    if (now > line_free_at_) line_free_at_ = now;
  }

  LineStatus lost() {
    return fail(LineStatus::kDisconnected, std::string("line lost: ") + std::strerror(errno));
  }

  SerialSettings settings_;
  int bits_;  ///< per character
  std::chrono::microseconds silence_;
  Clock::time_point line_free_at_{};
  Clock::time_point last_heard_{};
  bool guard_needed_ = false;
  std::vector<std::uint8_t> pending_noise_;  ///< discarded, not yet counted
  std::vector<std::uint8_t> frame_;          ///< bytes of the reply being read
};

// libmodbus leaves the MBAP transaction id of a raw request at zero, so a
// late reply could not be told from the awaited one. The header is built
// here with a fresh id, and replies with another id are discarded.
class TcpTransport : public ModbusTransport {
 public:
  explicit TcpTransport(const TcpSettings& s)
      : ModbusTransport(s.response_timeout_ms), settings_(s) {
    eof_is_loss_ = true;
  }

  std::string describe_line() const override {
    return "tcp " + settings_.host + ":" + std::to_string(settings_.port);
  }

 protected:
  // libmodbus reports a name that does not resolve as a refused connection.
  bool precheck() override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(settings_.host.c_str(), nullptr, &hints, &found);
    if (found) freeaddrinfo(found);
    if (rc == 0) return true;
    error_ = describe_line() + ": cannot resolve host: " + gai_strerror(rc);
    return false;
  }
  modbus_t* make_context() override {
    return modbus_new_tcp_pi(settings_.host.c_str(), std::to_string(settings_.port).c_str());
  }
  LineStatus prepare(const Request&) override { return LineStatus::kOk; }
  bool send_request(int unit, const std::vector<std::uint8_t>& pdu) override {
    ++transaction_;
    std::vector<std::uint8_t> adu;
    put16(adu, transaction_);
    put16(adu, 0);
    put16(adu, static_cast<int>(pdu.size() + 1));
    adu.push_back(static_cast<std::uint8_t>(unit));
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    const ssize_t n = ::send(modbus_get_socket(ctx_), adu.data(), adu.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(adu.size());
  }
  LineStatus receive(int unit, Clock::time_point deadline,
                     std::vector<std::uint8_t>& pdu) override {
    for (;;) {
      while (input_.size() >= modbus::kMbapHeaderLength) {
        const int protocol = word_at(input_.data() + 2);
        const int length = word_at(input_.data() + 4);
        if (protocol != 0 || length < 2 || length > modbus::kMaxMbapLength) {
          // Out of step with the stream: only a new connection resynchronises.
          count_discarded(0, 1);
          return fail(LineStatus::kDisconnected, "reply stream out of step; reconnecting");
        }
        const std::size_t total = 6 + static_cast<std::size_t>(length);
        if (input_.size() < total) break;
        const bool ours = word_at(input_.data()) == transaction_;
        const std::uint8_t from = input_[6];
        if (ours) {
          pdu.assign(input_.begin() + modbus::kMbapHeaderLength,
                     input_.begin() + static_cast<long>(total));
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
        if (!ours) {
          count_discarded(1, 0);  // a late reply to an earlier request
          continue;
        }
        if (from != unit) {
          return fail(LineStatus::kMalformed,
                      "reply from unit " + std::to_string(from) + ", not " + std::to_string(unit));
        }
        return LineStatus::kOk;
      }
      const int n = read_some(input_, deadline);
      if (n < 0) {
        return fail(LineStatus::kDisconnected, std::string("line lost: ") + std::strerror(errno));
      }
      if (n == 0) return fail(LineStatus::kTimeout, "no reply within the time-out");
    }
  }
  void on_close() override { input_.clear(); }

 private:
  TcpSettings settings_;
  std::uint16_t transaction_ = 0;
  std::vector<std::uint8_t> input_;  ///< received, not yet taken
};

}  // namespace

std::unique_ptr<ModbusTransport> make_rtu_transport(const SerialSettings& settings) {
  return std::make_unique<RtuTransport>(settings);
}

std::unique_ptr<ModbusTransport> make_tcp_transport(const TcpSettings& settings) {
  return std::make_unique<TcpTransport>(settings);
}

}  // namespace hostrt
