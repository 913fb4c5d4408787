// What a serial line remembers beyond one exchange, and across processes:
// the port taken exclusively, the requests left unanswered (whose late
// replies must never be taken for another request's), and the record the
// next process opens the line with (line_record.h).
//
// A request left unanswered keeps its unit's replies of its function
// doubtful until the unit has answered a later request cleanly, or until it
// is too old to be answered at all: ten response time-outs after it went
// out (10 s with the 1 s default). A controller answers from its register
// image; one that is busy (writing its flash, restarting its application)
// answers late by a few time-outs at most, as the late replies met in the
// field did (up to six). A reply later than that is a risk the line cannot
// close (README, residual risks). A controller answers its requests in
// order, so a clean reply to a later request means the earlier one will not
// be answered any more.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/line_record.h"
#include "runtime/port_lock.h"

namespace hostrt {

class LineMemory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kUnansweredTimeouts = 10;

  /// How a line opens, from what the last process on the port left.
  struct Opening {
    /// The guard owed before the first request; counted from `quiet_since`.
    bool guard_owed = true;
    Clock::time_point quiet_since{};
    /// Recent reply latencies of units, oldest first.
    std::map<int, std::vector<Clock::duration>> latencies;
    /// What was found, in words ("no record kept: the line is guarded").
    std::string note;
  };

  /// `setting` names the speed, framing and time-out as one token; a record
  /// left under another one is not used.
  void set_line(std::string setting, int timeout_ms, Clock::duration guard);

  /// Takes the serial port at `path`: false, with `refusal` ("PATH is in use
  /// by PID N"), when another process holds it. Then what the last holder
  /// left is in opening(). A port this memory holds already is kept.
  bool take(const std::string& path, std::string& refusal);
  const Opening& opening() const { return opening_; }
  /// Lets the port go; the record stays for the next process.
  void release();

  /// A request to `unit` of `function` goes out now.
  void sending(int unit, int function, Clock::time_point at);
  /// The exchange of the request just sent to `unit` ended: `answered` (by a
  /// reply or an exception), `clean` when its reply was delivered after
  /// `latency`; the line was last busy at `quiet_at`.
  void ended(int unit, bool answered, bool clean, Clock::duration latency,
             Clock::time_point quiet_at);
  /// Until when a request to `unit` of `function` must wait: a request of
  /// that function left unanswered may still draw its reply until then.
  /// Clock::time_point{} when nothing is owed.
  Clock::time_point owed_until(int unit, int function, Clock::time_point now) const;
  /// Forgets the unanswered requests (a scan moved to another speed: a late
  /// reply sent at the old one cannot pass as a frame at the new one).
  void forget_unanswered();

 private:
  struct Unit {
    std::vector<Clock::duration> latencies;       ///< oldest first
    std::map<int, Clock::time_point> unanswered;  ///< by function: when it went out
  };
  Clock::duration unanswered_bound() const;
  void load(const std::string& path);
  void write();

  std::string setting_;
  int timeout_ms_ = 1000;
  Clock::duration guard_{};
  std::unique_ptr<PortLock> lock_;
  std::string device_;
  Opening opening_;
  std::map<int, Unit> units_;
  Clock::time_point sent_at_{}, quiet_at_{};
  bool clean_ = false;
};

}  // namespace hostrt
