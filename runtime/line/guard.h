// The guard: after bytes that made no reply (a stray, a reply cut short or
// spoilt, frames out of step), the rest of them may still be on their way,
// and they must not run into the next request's reply. The next request
// waits until the line has been silent for one guard: the response time-out
// plus twice the longest frame's wire time. Nothing else is waited for: a
// line that answered cleanly owes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/line/framing.h"
#include "runtime/line/link.h"
#include "runtime/line/outcome.h"

namespace hostrt {

/// Counts discarded bytes as they stream past, keeping at most one frame:
/// whole frames as late replies, requests of another master as such, the
/// rest as one burst of noise.
class DiscardTally {
 public:
  explicit DiscardTally(Framing& framing) : framing_(framing) {}
  void feed(const std::uint8_t* bytes, std::size_t size);
  void feed(const std::vector<std::uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
  /// What was counted, a frame cut short as noise.
  Discards total() const;

 private:
  Framing& framing_;
  std::vector<std::uint8_t> held_;
  Discards counted_;
  bool noise_ = false;
};

class Guard {
 public:
  using Clock = std::chrono::steady_clock;
  using Notice = std::function<void(const std::string&)>;

  /// Bytes came that made no reply; `leftover` is what of them is in hand,
  /// `why` what the wait's notice says of them.
  void owe(const std::vector<std::uint8_t>& leftover,
           const std::string& why = "bytes came that made no reply");
  bool owed() const { return owed_; }
  /// Forgets a guard owed (the connection that carried the bytes is gone).
  void clear();

  /// Keeps the guard owed, if any: discards what comes until the line has
  /// been silent for `quiet`, counting it into `discards`. kNoise when the
  /// line is not silent within two guards (the request is then not sent),
  /// kDisconnected when the link is lost; kOk otherwise. A wait longer than
  /// a second is said through `notice` first.
  LineStatus keep(Link& link, Framing& framing, Clock::duration quiet, Discards& discards,
                  const Notice& notice);

 private:
  bool owed_ = false;
  std::vector<std::uint8_t> leftover_;
  std::string why_;
};

}  // namespace hostrt
