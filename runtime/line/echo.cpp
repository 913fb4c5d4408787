#include "runtime/line/echo.h"

#include <algorithm>

namespace hostrt {

RtuEcho::Seen RtuEcho::strip(std::vector<std::uint8_t>& frame,
                             const std::vector<std::uint8_t>& sent, bool may_be_reply) {
  const std::size_t n = std::min(frame.size(), sent.size());
  if (!std::equal(frame.begin(), frame.begin() + static_cast<long>(n), sent.begin())) {
    return state_ == State::kYes ? Seen::kNotAsSent : Seen::kNoEcho;
  }
  if (frame.size() < sent.size()) return Seen::kWaiting;
  // The request came back whole: where it is also the controller's answer,
  // only an echo known to come is taken off.
  if (state_ != State::kYes && may_be_reply) return Seen::kNoEcho;
  state_ = State::kYes;
  stripped_ = true;
  frame.erase(frame.begin(), frame.begin() + static_cast<long>(sent.size()));
  return Seen::kStripped;
}

void RtuEcho::answered_without_echo() {
  if (state_ == State::kUnknown && !stripped_) state_ = State::kNo;
}

void RtuEcho::heard_nothing() {
  if (state_ == State::kUnknown) state_ = State::kNo;
}

}  // namespace hostrt
