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
      for (std::size_t i = 0; i < bytes; i += 2) reply.words.push_back(word_at(pdu + 2 + i));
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

namespace {

std::size_t rtu_request_bytes(const Request& request) {
  return encode_request(request).size() + modbus::kRtuAddressLength + modbus::kRtuCrcLength;
}

/// The RTU length of the reply `request` asks for (an exception is shorter).
std::size_t rtu_reply_bytes(const Request& request) {
  const std::size_t pdu = request.kind == RequestKind::kRead
                              ? 2 + 2 * static_cast<std::size_t>(std::max(0, request.count))
                              : 5;
  return pdu + modbus::kRtuAddressLength + modbus::kRtuCrcLength;
}

}  // namespace

std::chrono::microseconds ModbusTransport::deadline_for(const Request& request) const {
  return std::chrono::milliseconds(timeout_ms_) + wire_time(rtu_request_bytes(request)) +
         wire_time(modbus::kMaxRtuFrame);
}

std::chrono::microseconds ModbusTransport::silent_wait_for(const Request& request) const {
  return std::chrono::milliseconds(timeout_ms_) + wire_time(rtu_request_bytes(request)) +
         wire_time(rtu_reply_bytes(request));
}

bool ModbusTransport::change_setting(const SerialSettings&) {
  error_ = describe_line() + ": not a serial line";
  return false;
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
  if (!quiet_open_) on_open();
  return true;
}

bool ModbusTransport::reopen_quietly() {
  close();
  quiet_open_ = true;
  const bool opened = open();
  quiet_open_ = false;
  return opened;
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

void ModbusTransport::Latencies::add(Clock::duration d) {
  samples[next] = d;
  next = (next + 1) % kKept;
  if (count < kKept) ++count;
}

Clock::duration ModbusTransport::Latencies::longest() const {
  Clock::duration most = Clock::duration::zero();
  for (int i = 0; i < count; ++i) most = std::max(most, samples[i]);
  return most;
}

Clock::time_point ModbusTransport::listen_until(const Exchange& x) const {
  const auto known = latencies_.find(x.unit);
  if (known == latencies_.end()) {
    // Nothing to judge this reply's timing by: a frame that came ahead of
    // the real reply would go unnoticed, and a read's value be published.
    // The real reply would be in by the end of the time-out.
    return x.request->kind == RequestKind::kRead ? x.silent_until : x.replied_at;
  }
  return std::min(x.silent_until, x.sent_at + known->second.longest());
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
  Exchange x;
  x.unit = unit;
  const LineStatus ready = prepare(unit, request);
  if (ready != LineStatus::kOk) return settle(ready, x, Clock::time_point{});
  x.request = &request;
  x.sent_at = Clock::now();
  if (!send_request(unit, encode_request(request))) {
    const int err = errno;
    return settle(fail(link_lost(err) ? LineStatus::kDisconnected : LineStatus::kMalformed,
                       std::string("send failed: ") + std::strerror(err)),
                  x, Clock::time_point{});
  }
  x.silent_until = x.sent_at + silent_wait_for(request);
  x.deadline = x.sent_at + deadline_for(request);
  std::vector<std::uint8_t> pdu;
  LineStatus status = receive(x, pdu);
  if (status == LineStatus::kOk) {
    std::string why;
    status = decode_reply(request, pdu.data(), pdu.size(), reply, &why);
    switch (status) {
      case LineStatus::kOk:
        error_.clear();
        break;
      case LineStatus::kException:
        // Exception 11 comes from a gateway, not from a controller: the
        // gateway had nobody answer at that unit behind it.
        error_ = reply.exception_code == modbus::kGatewayTargetFailed
                     ? "the gateway found no device at that unit (Modbus exception 11)"
                     : "controller refused: Modbus exception " +
                           std::to_string(reply.exception_code) + " (" +
                           modbus_strerror(MODBUS_ENOBASE + reply.exception_code) + ")";
        break;
      default:
        error_ = "malformed reply for the request sent: " + why;
        break;
    }
  }
  const bool taken = status == LineStatus::kOk;
  status = settle(status, x, taken ? listen_until(x) : Clock::time_point{});
  if (status == LineStatus::kOk) latencies_[unit].add(x.replied_at - x.sent_at);
  if (status != LineStatus::kOk && status != LineStatus::kException) reply = Reply{};
  return status;
}

// ---- RTU ---------------------------------------------------------------------

namespace {

/// Counts discarded bytes as they stream past, keeping at most one frame:
/// whole frames as late replies while the bytes frame, the rest as one
/// burst of noise.
class DiscardCount {
 public:
  void feed(const std::uint8_t* bytes, std::size_t n) {
    if (noise_) return;  // past the first byte that made no frame: only counted
    held_.insert(held_.end(), bytes, bytes + n);
    for (;;) {
      const std::size_t length = modbus::rtu_reply_length(held_.data(), held_.size());
      const bool unframable = length == 0 && held_.size() >= 3;
      if (length == 0 && !unframable) return;  // too few bytes to tell
      if (!unframable && held_.size() < length) return;
      if (unframable || !modbus::crc_ok(held_.data(), length)) {
        noise_ = true;
        held_.clear();
        return;
      }
      ++frames_;
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(length));
    }
  }
  void feed(const std::vector<std::uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
  long frames() const { return frames_; }
  /// Noise: bytes that made no frame, or a frame cut short.
  long noise() const { return noise_ || !held_.empty() ? 1 : 0; }

 private:
  std::vector<std::uint8_t> held_;
  long frames_ = 0;
  bool noise_ = false;
};

class RtuTransport : public ModbusTransport {
 public:
  explicit RtuTransport(const SerialSettings& s) : ModbusTransport(s.response_timeout_ms) {
    take_settings(s);
  }

  std::string describe_line() const override {
    return "serial " + settings_.path + " " + std::to_string(settings_.baud) + " " +
           std::to_string(settings_.data_bits) + settings_.parity +
           std::to_string(settings_.stop_bits);
  }

  bool adapter_echoes() const override { return echo_ == Echo::kYes; }

  bool change_setting(const SerialSettings& s) override {
    const bool owed = guard_needed_;
    std::vector<std::uint8_t> pending = pending_noise_;
    take_settings(s);
    set_response_timeout_ms(s.response_timeout_ms);
    if (!reopen_quietly()) return false;
    guard_needed_ = owed;
    pending_noise_ = pending;
    last_heard_ = Clock::now();
    silent_units_.clear();
    return true;
  }

 protected:
  modbus_t* make_context() override {
    return modbus_new_rtu(settings_.path.c_str(), settings_.baud, settings_.parity,
                          settings_.data_bits, settings_.stop_bits);
  }

  std::chrono::microseconds wire_time(std::size_t bytes) const override {
    return modbus::wire_time(settings_.baud, bits_, bytes);
  }

  void on_open() override {
    // A late reply to a request sent before this line was opened (another
    // process's, or this one's before the line was lost) must not be taken
    // for the first request's: the new line is guarded like a failed one.
    guard_needed_ = true;
    last_heard_ = Clock::now();
  }

  LineStatus prepare(int unit, const Request& request) override {
    // A slave that sees the next frame too early merges it with the previous
    // one: keep the silence that ends a frame.
    std::this_thread::sleep_until(line_free_at_ + silence_);
    // One look is enough to know; a flood is the guard's to count.
    std::vector<std::uint8_t> waiting;
    if (read_some(waiting, Clock::now()) < 0) return lost();
    const Clock::time_point now = Clock::now();
    for (auto it = silent_units_.begin(); it != silent_units_.end();) {
      it = now - it->second >= guard_time() ? silent_units_.erase(it) : std::next(it);
    }
    const auto owed = silent_units_.find(unit);
    if (!guard_needed_ && waiting.empty()) {
      if (owed == silent_units_.end()) return LineStatus::kOk;
      // This unit stayed silent lately: its late reply may still come.
      const LineStatus guarded = guard(waiting, owed->second);
      if (guarded == LineStatus::kOk) silent_units_.erase(unit);
      return guarded;
    }
    const bool doubtful = !guard_needed_;
    const LineStatus guarded = guard(waiting, waiting.empty() ? last_heard_ : now);
    if (guarded != LineStatus::kOk) return guarded;
    silent_units_.clear();
    // Bytes after a clean exchange: its reply may have been another's. A read
    // now would complete a round built on it; a write's echo stands alone.
    if (doubtful && request.kind == RequestKind::kRead) {
      return fail(LineStatus::kLate,
                  "bytes came after the last reply had been taken: it may have been another "
                  "request's, so the round is given up");
    }
    return LineStatus::kOk;
  }

  bool send_request(int unit, const std::vector<std::uint8_t>& pdu) override {
    sent_.clear();
    sent_.push_back(static_cast<std::uint8_t>(unit));
    sent_.insert(sent_.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc = modbus::crc16(sent_.data(), sent_.size());
    const int n = modbus_send_raw_request(ctx_, sent_.data(), static_cast<int>(sent_.size()));
    sent_.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    sent_.push_back(static_cast<std::uint8_t>(crc >> 8));
    // The frame is on the wire for its length in characters.
    line_free_at_ = Clock::now() + wire_time(sent_.size());
    return n > 0;
  }

  LineStatus receive(Exchange& x, std::vector<std::uint8_t>& pdu) override {
    std::vector<std::uint8_t>& frame = frame_;
    frame.clear();
    echo_stripped_ = false;
    bool echo_judged = echo_ == Echo::kNo;
    for (;;) {
      if (!echo_judged) {
        const LineStatus echo = strip_echo(x, echo_judged);
        if (echo != LineStatus::kOk) return echo;
      }
      const std::size_t want = modbus::rtu_reply_length(frame.data(), frame.size());
      if (echo_judged && want > 0 && frame.size() >= want) break;
      if (echo_judged && want == 0 && frame.size() >= 3) {
        return fail(LineStatus::kMalformed,
                    "reply of unknown function " + std::to_string(frame[1]) + " cannot be framed");
      }
      // Nothing of a reply yet: it is late once the time-out has passed.
      const Clock::time_point until = frame.empty() ? x.silent_until : x.deadline;
      const int n = Clock::now() >= until ? 0 : read_some(frame, until);
      if (n < 0) return lost();
      if (n == 0) {
        x.heard = !frame.empty();
        return fail(LineStatus::kTimeout, frame.empty()
                                              ? "no reply within the time-out"
                                              : "reply incomplete at the exchange's deadline (" +
                                                    std::to_string(frame.size()) + " bytes)");
      }
      x.heard = true;
      frame_at_ = Clock::now();
    }
    x.replied_at = frame_at_;
    const std::size_t length = modbus::rtu_reply_length(frame.data(), frame.size());
    if (!modbus::crc_ok(frame.data(), length)) {
      return fail(LineStatus::kCrcError, "reply failed its CRC check");
    }
    if (frame[0] != x.unit) {
      return fail(LineStatus::kMalformed, "reply from unit " + std::to_string(frame[0]) + ", not " +
                                              std::to_string(x.unit));
    }
    pdu.assign(frame.begin() + 1,
               frame.begin() + static_cast<long>(length - modbus::kRtuCrcLength));
    frame.erase(frame.begin(), frame.begin() + static_cast<long>(length));  // what came after it
    return LineStatus::kOk;
  }

  LineStatus settle(LineStatus status, const Exchange& x, Clock::time_point listen) override {
    if (status == LineStatus::kDisconnected) return status;
    if (!x.request && status == LineStatus::kLate) return status;  // unsent, the guard just paid
    if (status != LineStatus::kOk) {
      if (status == LineStatus::kTimeout && !x.heard && x.request) {
        // Nothing at all came: only this unit's own late reply is to fear,
        // and any other unit's reply is refused by its address.
        silent_units_[x.unit] = Clock::now();
        mark_line_busy(false);
        return status;
      }
      // An exception is a doubtful ending too: a reply may follow it.
      guard_needed_ = true;
      pending_noise_.insert(pending_noise_.end(), frame_.begin(), frame_.end());
      frame_.clear();
      mark_line_busy(true);
      return status;
    }
    // Listen through the silence that ends the reply, and as long as this
    // controller usually takes to answer: a frame before then means the
    // reply just taken may not have been ours.
    std::vector<std::uint8_t> after = frame_;
    frame_.clear();
    const Clock::time_point reply_end = Clock::now();
    const Clock::time_point until = std::max(reply_end, listen) + silence_;
    if (after.empty() && read_some(after, until) < 0) return lost();
    if (after.empty()) {
      if (echo_ == Echo::kUnknown && x.request->kind == RequestKind::kRead && !echo_stripped_) {
        echo_ = Echo::kNo;  // a read answered without its echo ahead
      }
      // That silence was the one the next request must keep.
      last_heard_ = reply_end;
      if (reply_end > line_free_at_) line_free_at_ = reply_end;
      return status;
    }
    mark_line_busy(true);
    guard_needed_ = true;
    pending_noise_ = after;
    return fail(LineStatus::kLate,
                "more bytes followed the reply: it may have been another request's");
  }

  void on_close() override {
    guard_needed_ = false;
    pending_noise_.clear();
    frame_.clear();
    silent_units_.clear();
  }

 private:
  enum class Echo { kUnknown, kYes, kNo };

  void take_settings(const SerialSettings& s) {
    settings_ = s;
    bits_ = modbus::character_bits(s.parity, s.data_bits, s.stop_bits);
    silence_ = modbus::inter_frame_silence(s.baud, bits_);
    if (s.local_echo) echo_ = Echo::kYes;
  }

  /// The adapter's echo of the request, ahead of the reply in `frame_`:
  /// stripped where it is known to come or unmistakable. Sets `judged` once
  /// the bytes at the front are no (more) echo.
  LineStatus strip_echo(Exchange& x, bool& judged) {
    std::vector<std::uint8_t>& frame = frame_;
    const std::size_t n = std::min(frame.size(), sent_.size());
    if (!std::equal(frame.begin(), frame.begin() + static_cast<long>(n), sent_.begin())) {
      if (echo_ == Echo::kYes) {
        return fail(LineStatus::kMalformed,
                    "the adapter's echo of the request did not come back as sent (no echoing "
                    "adapter, or a collision on the line)");
      }
      judged = true;
      return LineStatus::kOk;
    }
    if (frame.size() < sent_.size()) return LineStatus::kOk;  // more of it to come
    // The request came back whole. A read or multiple write can never be
    // answered by its own bytes; a single write's correct echo is its own
    // bytes, so there only an adapter's echo can be complete before the
    // controller could have answered.
    const bool unmistakable = x.request->kind != RequestKind::kWriteSingle;
    const bool too_early =
        frame_at_ < x.sent_at + wire_time(sent_.size()) + wire_time(rtu_reply_bytes(*x.request));
    judged = true;
    if (echo_ != Echo::kYes && !unmistakable && !too_early) return LineStatus::kOk;
    echo_ = Echo::kYes;
    echo_stripped_ = true;
    frame.erase(frame.begin(), frame.begin() + static_cast<long>(sent_.size()));
    x.heard = !frame.empty();
    return LineStatus::kOk;
  }

  /// Discards everything until the line has been silent for one guard
  /// since `quiet_since` (at most three guards; kNoise when it never falls
  /// silent). What is discarded is counted, not kept.
  LineStatus guard(std::vector<std::uint8_t>& heard, Clock::time_point quiet_since) {
    const auto quiet = std::chrono::duration_cast<Clock::duration>(guard_time());
    DiscardCount count;
    count.feed(pending_noise_);
    pending_noise_.clear();
    count.feed(heard);
    heard.clear();
    const Clock::time_point start = Clock::now();
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now - quiet_since >= quiet) break;
      if (now - start >= 3 * quiet) {
        count_discarded(count.frames(), count.noise());
        return fail(LineStatus::kNoise, "the line did not fall silent; the request was not sent");
      }
      const int n = read_some(heard, std::min(quiet_since + quiet, start + 3 * quiet));
      if (n < 0) return lost();
      if (n > 0) {
        quiet_since = Clock::now();
        count.feed(heard);
        heard.clear();
      }
    }
    count_discarded(count.frames(), count.noise());
    guard_needed_ = false;
    last_heard_ = std::max(last_heard_, quiet_since);
    return LineStatus::kOk;
  }

  /// The guard: one exchange deadline of the longest request.
  std::chrono::microseconds guard_time() const {
    return std::chrono::milliseconds(timeout_ms_) + 2 * wire_time(modbus::kMaxRtuFrame);
  }

  /// The line was busy until now: the next request keeps the silence after
  /// it, and, when `heard`, the guard counts from here.
  void mark_line_busy(bool heard) {
    const Clock::time_point now = Clock::now();
    if (heard) last_heard_ = now;
    if (now > line_free_at_) line_free_at_ = now;
  }

  LineStatus lost() {
    return fail(LineStatus::kDisconnected, std::string("line lost: ") + std::strerror(errno));
  }

  SerialSettings settings_;
  int bits_ = modbus::kBits8N1;  ///< per character
  std::chrono::microseconds silence_{};
  Clock::time_point line_free_at_{};
  Clock::time_point last_heard_{};
  bool guard_needed_ = false;
  /// Units that stayed silent lately, and when: a guard is owed before the
  /// next request to each.
  std::map<int, Clock::time_point> silent_units_;
  std::vector<std::uint8_t> pending_noise_;  ///< discarded, not yet counted
  std::vector<std::uint8_t> frame_;          ///< bytes of the reply being read
  Clock::time_point frame_at_{};             ///< when its last bytes came
  std::vector<std::uint8_t> sent_;           ///< the request frame as sent
  Echo echo_ = Echo::kUnknown;
  bool echo_stripped_ = false;  ///< this exchange's echo was taken off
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
  LineStatus prepare(int, const Request& request) override {
    // A second frame for the request answered last, come before this one
    // goes out: that answer was doubtful, as on a serial line.
    // A few looks (a flood is counted by the exchange, within its deadline).
    for (int look = 0; look < 16 && read_some(input_, Clock::now()) > 0; ++look) {
    }
    bool repeated = false;
    const LineStatus taken =
        take_frames([&](std::uint16_t id, std::uint8_t, std::vector<std::uint8_t>&&) {
          if (answered_ && id == transaction_) repeated = true;
          count_discarded(1, 0);
          return false;
        });
    if (taken != LineStatus::kOk) return taken;
    answered_ = false;
    if (repeated && request.kind == RequestKind::kRead) {
      return fail(LineStatus::kLate,
                  "a second reply came for the request answered last: that answer may have been "
                  "another's, so the round is given up");
    }
    return LineStatus::kOk;
  }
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
  LineStatus receive(Exchange& x, std::vector<std::uint8_t>& pdu) override {
    bool found = false;
    std::uint8_t from = 0;
    for (;;) {
      const LineStatus taken =
          take_frames([&](std::uint16_t id, std::uint8_t unit, std::vector<std::uint8_t>&& body) {
            if (id != transaction_) {
              count_discarded(1, 0);  // a late reply to an earlier request
              return false;
            }
            found = true;
            from = unit;
            pdu = std::move(body);
            return true;
          });
      if (taken != LineStatus::kOk) return taken;
      if (found) break;
      // Whatever streams in, the exchange ends at its deadline.
      const Clock::time_point until = x.heard ? x.deadline : x.silent_until;
      const int n = Clock::now() >= until ? 0 : read_some(input_, until);
      if (n < 0) {
        return fail(LineStatus::kDisconnected, std::string("line lost: ") + std::strerror(errno));
      }
      if (n == 0) return fail(LineStatus::kTimeout, "no reply within the time-out");
      x.heard = true;
    }
    x.replied_at = Clock::now();
    if (from != x.unit) {
      return fail(LineStatus::kMalformed,
                  "reply from unit " + std::to_string(from) + ", not " + std::to_string(x.unit));
    }
    return LineStatus::kOk;
  }
  LineStatus settle(LineStatus status, const Exchange&, Clock::time_point listen) override {
    if (status != LineStatus::kOk) return status;
    // A second frame with this request's id, come while this controller
    // would usually still be answering: the one taken may have been a decoy.
    const Clock::time_point until = std::max(Clock::now(), listen) + modbus::kFixedSilence;
    bool repeated = false;
    for (;;) {
      const LineStatus taken =
          take_frames([&](std::uint16_t id, std::uint8_t, std::vector<std::uint8_t>&&) {
            repeated = repeated || id == transaction_;
            count_discarded(1, 0);
            return false;
          });
      if (taken != LineStatus::kOk) return taken;
      if (repeated) {
        return fail(LineStatus::kLate,
                    "a second reply with this request's transaction id followed: the one taken "
                    "may not have been the controller's");
      }
      const int n = Clock::now() >= until ? 0 : read_some(input_, until);
      if (n < 0) {
        return fail(LineStatus::kDisconnected, std::string("line lost: ") + std::strerror(errno));
      }
      if (n == 0) break;
    }
    answered_ = true;
    return status;
  }
  void on_close() override {
    input_.clear();
    answered_ = false;
  }

 private:
  /// Takes the whole frames waiting in `input_`, oldest first, handing each
  /// (transaction id, unit, PDU) to `take` until it returns true. kOk, or
  /// kDisconnected when the stream is out of step.
  template <class Take>
  LineStatus take_frames(Take take) {
    while (input_.size() >= modbus::kMbapHeaderLength) {
      const int protocol = word_at(input_.data() + 2);
      const int length = word_at(input_.data() + 4);
      if (protocol != 0 || length < 2 || length > modbus::kMaxMbapLength) {
        // Out of step with the stream: only a new connection resynchronises.
        count_discarded(0, 1);
        return fail(LineStatus::kDisconnected,
                    "the peer answered with something that is not Modbus TCP; reconnecting");
      }
      const std::size_t total = 6 + static_cast<std::size_t>(length);
      if (input_.size() < total) break;
      const std::uint16_t id = word_at(input_.data());
      const std::uint8_t unit = input_[6];
      std::vector<std::uint8_t> body(input_.begin() + modbus::kMbapHeaderLength,
                                     input_.begin() + static_cast<long>(total));
      input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
      if (take(id, unit, std::move(body))) break;
    }
    return LineStatus::kOk;
  }

  TcpSettings settings_;
  std::uint16_t transaction_ = 0;
  bool answered_ = false;            ///< the last request's reply was delivered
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
