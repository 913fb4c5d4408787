#include <algorithm>
#include <thread>

#include "runtime/rtu_line.h"

namespace hostrt {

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

}  // namespace

bool RtuTransport::change_setting(const SerialSettings& s) {
  const bool owed = guard_needed_;
  std::vector<std::uint8_t> pending = pending_noise_;
  take_settings(s);
  set_response_timeout_ms(s.response_timeout_ms);
  if (!reopen_quietly()) return false;
  take_exclusively();
  guard_needed_ = owed;
  pending_noise_ = pending;
  last_heard_ = Clock::now();
  memory_.forget_unanswered();
  return true;
}

void RtuTransport::on_open() {
  take_exclusively();
  if (!opened_before_) {
    opened_before_ = true;
    open_as_left();
    return;
  }
  // Reopened after the line was lost: a late reply to a request sent before
  // must not be taken for the first request's; the new line is guarded like
  // a failed one.
  guard_needed_ = true;
  last_heard_ = Clock::now();
}

LineStatus RtuTransport::prepare(int unit, const Request& request) {
  // A slave that sees the next frame too early merges it with the previous
  // one: keep the silence that ends a frame.
  std::this_thread::sleep_until(line_free_at_ + silence_);
  // One look is enough to know; a flood is the guard's to count.
  std::vector<std::uint8_t> waiting;
  if (read_some(waiting, Clock::now()) < 0) return lost();
  const Clock::time_point now = Clock::now();
  // A request of this function left unanswered by this unit may still draw
  // its reply, of the very shape this one's takes: wait it out, discarding
  // what comes, rather than take it (other units' replies are refused by
  // their address, another function's by their shape).
  memory_.set_line(setting_token(), timeout_ms_, guard_time());
  const Clock::time_point owed = memory_.owed_until(unit, encode_request(request).front(), now);
  const Clock::time_point owed_quiet =
      owed - std::chrono::duration_cast<Clock::duration>(guard_time());
  if (!guard_needed_ && waiting.empty()) {
    if (owed == Clock::time_point{}) return LineStatus::kOk;
    return guard(waiting, owed_quiet);
  }
  const bool doubtful = !guard_needed_;
  const LineStatus guarded =
      guard(waiting, std::max(waiting.empty() ? last_heard_ : now, owed_quiet));
  if (guarded != LineStatus::kOk) return guarded;
  // Bytes after a clean exchange: its reply may have been another's. A read
  // now would complete a round built on it; a write's echo stands alone.
  if (doubtful && request.kind == RequestKind::kRead) {
    return fail(LineStatus::kLate,
                "bytes came after the last reply had been taken: it may have been another "
                "request's, so the round is given up");
  }
  return LineStatus::kOk;
}

/// Discards everything until the line has been silent for one guard
/// since `quiet_since`, which may lie ahead (a request left unanswered is
/// waited out); kNoise when bytes keep coming for three guards. What is
/// discarded is counted, not kept.
LineStatus RtuTransport::guard(std::vector<std::uint8_t>& heard, Clock::time_point quiet_since) {
  const auto quiet = std::chrono::duration_cast<Clock::duration>(guard_time());
  const Clock::time_point start = Clock::now();
  Clock::time_point bytes_at =
      heard.empty() && pending_noise_.empty() ? std::min(start, quiet_since) : start;
  DiscardCount count;
  count.feed(pending_noise_);
  pending_noise_.clear();
  count.feed(heard);
  heard.clear();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now - quiet_since >= quiet) break;
    const bool noisy = now - bytes_at < quiet;
    if (noisy && now - start >= 3 * quiet) {
      count_discarded(count.frames(), count.noise());
      return fail(LineStatus::kNoise, "the line did not fall silent; the request was not sent");
    }
    const Clock::time_point until =
        noisy ? std::min(quiet_since + quiet, start + 3 * quiet) : quiet_since + quiet;
    const int n = read_some(heard, until);
    if (n < 0) return lost();
    if (n > 0) {
      bytes_at = Clock::now();
      quiet_since = std::max(bytes_at, quiet_since);
      count.feed(heard);
      heard.clear();
    }
  }
  count_discarded(count.frames(), count.noise());
  guard_needed_ = false;
  after_taken_reply_ = false;  // a guard's silence stands between
  last_heard_ = std::max(last_heard_, std::min(quiet_since, Clock::now()));
  return LineStatus::kOk;
}

/// The guard: one exchange deadline of the longest request.
std::chrono::microseconds RtuTransport::guard_time() const {
  return std::chrono::milliseconds(timeout_ms_) + 2 * wire_time(modbus::kMaxRtuFrame);
}

/// The line was busy until now: the next request keeps the silence after
/// it, and, when `heard`, the guard counts from here.
void RtuTransport::mark_line_busy(bool heard) {
  const Clock::time_point now = Clock::now();
  if (heard) last_heard_ = now;
  if (now > line_free_at_) line_free_at_ = now;
}

}  // namespace hostrt
