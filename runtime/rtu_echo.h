// The adapter's echo on a serial line. An RS-485 adapter whose receiver stays
// on while it sends hands every request back ahead of the reply; those bytes
// are the request's own and must never be taken for the controller's answer.
// This room knows whether the adapter echoes (declared, recognised, or not
// yet known) and takes the echo off the front of what came back.
#pragma once

#include <cstdint>
#include <vector>

namespace hostrt {

class RtuEcho {
 public:
  /// What the front of the bytes received showed.
  enum class Seen {
    kWaiting,    ///< the request's bytes so far: more of them to come
    kNoEcho,     ///< the bytes at the front are no (more) echo
    kStripped,   ///< the request came back whole and was taken off
    kNotAsSent,  ///< an echo was expected and something else came
  };

  /// The adapter is known to echo (the line's settings say so).
  void declare() { state_ = State::kYes; }
  /// Whether the adapter echoes, declared or recognised.
  bool present() const { return state_ == State::kYes; }
  /// Whether the adapter is known not to echo: nothing to look for.
  bool absent() const { return state_ == State::kNo; }

  /// A new exchange begins.
  void begin_exchange() { stripped_ = false; }
  /// Looks at the front of `frame` for the echo of `sent` and strips it
  /// where it is known to come or unmistakable. `may_be_reply`: the request's
  /// own bytes, complete when they were, could also be the controller's
  /// correct answer (a single write's reply is its own bytes).
  Seen strip(std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& sent,
             bool may_be_reply);
  /// A read was answered with no echo ahead of it: the adapter echoes not.
  void read_answered();

 private:
  enum class State { kUnknown, kYes, kNo };
  State state_ = State::kUnknown;
  bool stripped_ = false;  ///< this exchange's echo was taken off
};

}  // namespace hostrt
