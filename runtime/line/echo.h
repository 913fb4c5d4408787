// The adapter's echo on a serial line. An RS-485 adapter whose receiver stays
// on while it sends hands every request back ahead of the reply; those bytes
// are the request's own and must never be taken for the controller's answer.
// This room knows whether the adapter echoes (declared, learnt, or not yet
// known) and takes the echo off the front of what came back, by content
// only: when the bytes arrive says nothing, since a busy process reads them
// late and a USB adapter delivers them late.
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
  /// Whether the adapter echoes, declared or learnt.
  bool present() const { return state_ == State::kYes; }
  /// Whether the adapter is known not to echo: nothing to look for.
  bool absent() const { return state_ == State::kNo; }
  /// Whether the line has still to learn it. A single write's correct answer
  /// is its own bytes, so until the line knows, the write's answer cannot be
  /// told from the adapter's echo: it is learnt by another request first.
  bool unknown() const { return state_ == State::kUnknown; }

  /// A new exchange begins.
  void begin_exchange() { stripped_ = false; }
  /// Looks at the front of `frame` for the echo of `sent` and strips it
  /// where it is known to come or unmistakable. `may_be_reply`: the request's
  /// own bytes are also the controller's correct answer (a single write), so
  /// they are taken off only where the echo is known to come.
  Seen strip(std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& sent,
             bool may_be_reply);
  /// The controller's answer came with no echo ahead of it: the adapter
  /// echoes not.
  void answered_without_echo();
  /// Nothing at all came back by the time-out: an echoing adapter hands the
  /// request back while it sends, whoever answers, so it echoes not.
  void heard_nothing();

 private:
  enum class State { kUnknown, kYes, kNo };
  State state_ = State::kUnknown;
  bool stripped_ = false;  ///< this exchange's echo was taken off
};

}  // namespace hostrt
