/*
 * Carries one request and its reply at a time over a line that libmodbus opened, while subclasses
 * supply the framing and the waiting. An exchange opens the line if needed, then runs prepare,
 * send_request, receive, decode_reply, settle and settled in that order; a failed prepare or send
 * goes straight to settle and ends there. The latencies of delivered replies are kept per unit and
 * decide how long later good replies are listened behind. A lost link closes the context, and the
 * next exchange opens it again.
 */
#include "runtime/modbus_transport.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace hostrt {

namespace {

using Clock = ModbusTransport::Clock;

/// errno values that mean the connection or device is gone.
bool link_lost(int err) {
  // An errno outside this list does not close the line: a failed send is then reported as
  // kMalformed.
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

}  // namespace

// The subclass part is already destroyed here, so on_closing() and on_close() reach the empty base
// versions. A subclass that relies on its hooks has to call close() in its own destructor.
ModbusTransport::~ModbusTransport() { close(); }

void ModbusTransport::close() {
  if (!ctx_) return;
  // This hook still has the open descriptor; on_close() below runs when ctx_ is already null.
  on_closing();
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  on_close();
}

void ModbusTransport::set_response_timeout_ms(int ms) { timeout_ms_ = ms; }

int ModbusTransport::descriptor() const { return ctx_ ? modbus_get_socket(ctx_) : -1; }

void ModbusTransport::learn_latency(int unit, Clock::duration latency) {
  latencies_[unit].add(latency);
}

std::chrono::microseconds ModbusTransport::deadline_for(const Request& request) const {
  // Allows for the longest frame, where silent_wait_for allows only for the expected reply. Where
  // wire_time is 0, both come to the bare time-out.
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
  // Stops open() from calling on_open(). The flag is cleared on failure too, so the next ordinary
  // open calls the hook again.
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
  // A ring of eight: the ninth sample overwrites slot 0, the oldest, so a single slow reply stops
  // counting after eight newer ones.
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
    return x.request->kind == RequestKind::kRead ? first_read_listen_until(x) : x.replied_at;
  }
  // With a longest latency of 40 ms, a reply complete after 25 ms is listened behind until 40 ms
  // after sending; one that took 55 ms is already past that point. The minimum keeps a long
  // latency from stretching the wait beyond silent_until.
  return std::min(x.silent_until, x.sent_at + known->second.longest());
}

int ModbusTransport::read_some(std::vector<std::uint8_t>& into, Clock::time_point until) {
  const int fd = modbus_get_socket(ctx_);
  for (;;) {
    // Worked out anew on each pass, so interrupted or empty reads do not lengthen the wait. If
    // `until` has passed, the zero wait still polls once and takes bytes that are already there.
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
      // The event points into this stack buffer, so an observer has to copy the bytes it wants to
      // keep.
      observe(LineEvent::Kind::kReceived, chunk, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0 && !eof_is_loss_ && !(p.revents & (POLLHUP | POLLERR))) {
      // A serial line with nothing to read yet; poll again.
      if (Clock::now() >= until) return 0;
      continue;
    }
    // A read of 0 bytes sets no errno, and callers look there for the reason.
    if (n == 0) errno = ECONNRESET;
    return -1;
  }
}

LineStatus ModbusTransport::exchange(int unit, const Request& request, Reply& reply) {
  if (!observer_) return exchange_unobserved(unit, request, reply);
  unit_ = unit;
  const Discards before = discards_;
  const LineStatus status = exchange_unobserved(unit, request, reply);
  LineEvent end;
  end.kind = LineEvent::Kind::kEnded;
  end.at = Clock::now();
  end.unit = unit;
  end.status = status;
  // The counters run over the transport's whole life, so this exchange's share is the difference.
  end.discarded = {discards_.late - before.late, discards_.noise - before.noise};
  observer_(end);
  return status;
}

LineStatus ModbusTransport::exchange_unobserved(int unit, const Request& request, Reply& reply) {
  reply = Reply{};
  if (!open()) return LineStatus::kDisconnected;
  Exchange x;
  x.unit = unit;
  const LineStatus ready = prepare(unit, request);
  if (ready != LineStatus::kOk) return settle(ready, x, Clock::time_point{});
  x.request = &request;
  // Taken before sending, so a latency includes the time to send the request, as the limits below
  // do.
  x.sent_at = Clock::now();
  if (!send_request(unit, encode_request(request))) {
    // Saved first, because building the message or closing the line may change errno.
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
  // Stored only after settle() has let the reply stand. Exceptions and failures leave no latency,
  // and listen_until() above still judged this reply by earlier ones alone.
  if (status == LineStatus::kOk) latencies_[unit].add(x.replied_at - x.sent_at);
  settled(status, x);
  // An exception keeps its reply so that the caller can read the code; after other failures no
  // half-decoded values remain.
  if (status != LineStatus::kOk && status != LineStatus::kException) reply = Reply{};
  return status;
}

}  // namespace hostrt
