/*
 * Waits out a line that may still carry bytes of an earlier exchange, sorting what it discards
 * into late frames, requests and noise. Bytes in hand pile up through owe until keep feeds them,
 * then whatever the link delivers, to one DiscardTally. The debt lasts until a keep ends in
 * silence or clear drops it.
 */
#include "runtime/line/guard.h"

#include <cstdio>

namespace hostrt {

void DiscardTally::feed(const std::uint8_t* bytes, std::size_t size) {
  if (noise_) return;  // past the first byte that made no frame: only counted
  held_.insert(held_.end(), bytes, bytes + size);
  for (;;) {
    Frame frame;
    LineStatus bad = LineStatus::kOk;
    std::string why;
    const Framing::Cut cut = framing_.cut(held_, frame, bad, why);
    if (cut == Framing::Cut::kNeedMore) return;
    if (cut == Framing::Cut::kFrame) {
      ++counted_.late;
      continue;
    }
    if (const std::size_t request = framing_.request_at_front(held_)) {
      ++counted_.requests;
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(request));
      continue;
    }
    noise_ = true;
    held_.clear();
    return;
  }
}

Discards DiscardTally::total() const {
  Discards d = counted_;
  // feed empties held_ when it sets noise_, so a burst or a partial frame adds one, never two.
  if (noise_ || !held_.empty()) ++d.noise;
  return d;
}

void Guard::owe(const std::vector<std::uint8_t>& leftover, const std::string& why) {
  // The first cause is the one that made the line doubt its stream.
  if (!owed_) why_ = why;
  owed_ = true;
  leftover_.insert(leftover_.end(), leftover.begin(), leftover.end());
}

void Guard::clear() {
  owed_ = false;
  leftover_.clear();
}

LineStatus Guard::keep(Link& link, Framing& framing, Clock::duration quiet, Discards& discards,
                       const Notice& notice) {
  if (!owed_) return LineStatus::kOk;
  const Clock::time_point start = Clock::now();
  if (notice && quiet > std::chrono::seconds(1)) {
    char text[64];
    std::snprintf(text, sizeof text, "waiting %.1f s for the line to fall silent: ",
                  std::chrono::duration<double>(quiet).count());
    notice(text + why_);
  }
  DiscardTally tally(framing);
  tally.feed(leftover_);
  leftover_.clear();
  Clock::time_point quiet_since = start;
  LineStatus status = LineStatus::kOk;
  std::vector<std::uint8_t> heard;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now - quiet_since >= quiet) break;
    // Each arrival restarts the silence, but not this cap. With quiet at 300 ms, bytes at 200 and
    // 400 ms would move the end to 700 ms, so the wait gives up at 600.
    if (now - start >= 2 * quiet) {
      status = LineStatus::kNoise;
      break;
    }
    const int n = link.read_until(heard, std::min(quiet_since + quiet, start + 2 * quiet));
    if (n < 0) {
      status = LineStatus::kDisconnected;
      break;
    }
    if (n > 0) {
      quiet_since = Clock::now();
      tally.feed(heard);
      heard.clear();
    }
  }
  const Discards d = tally.total();
  discards.late += d.late;
  discards.noise += d.noise;
  discards.requests += d.requests;
  // After noise or a lost link the debt stays and the next call waits again; leftover_ is already
  // empty, so nothing counts twice.
  if (status == LineStatus::kOk) owed_ = false;
  return status;
}

}  // namespace hostrt
