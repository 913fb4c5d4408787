// One polling round of one device and what it shows: the report the poll,
// demo, watch and command screens are drawn from; and the loop of rounds
// poll and watch run, with the pace they keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/bus_runner.h"
#include "tool/session.h"

namespace zavroctl {

/// What one round of one device produced.
struct RoundReport {
  std::uint32_t data_id = 0;
  int round = 0;
  hostrt::RoundOutcome outcome;
  double seconds = 0;                              ///< how long the round took
  bool offline = false;                            ///< the device's state after this round
  std::string line_error;                          ///< the line's words for a failed round
  std::vector<std::uint8_t> record;                ///< the published record
  std::string status_text;                         ///< code 801 as the plug-in gave it
  Json::Value status;                              ///< the same, parsed
  std::vector<hostrt::ThresholdReport> alarms;     ///< reported this round
  std::vector<std::vector<std::uint8_t>> history;  ///< saved this round
  /// Why the record's registers do not read as this controller's (a coded
  /// register outside its table); empty when they do or the round failed.
  std::string not_controller;
};

/// The warning a round of a unit that is not recognised gives, without a
/// line end; empty when it is recognised.
std::string recognition_warning(const Device& device, const RoundReport& report);

/// Runs one round of `device` and gathers what it produced. The device's
/// recorded traffic is cleared afterwards, so a long run stays small.
RoundReport run_round(Session& session, Device& device, int round);

/// The round's JSON line ("round" or "error"), without a line end.
std::string round_json(const RoundReport& report);

/// The decoded status as a readable table.
std::string status_table(const RoundReport& report);

/// The main values on one line.
std::string status_summary(const RoundReport& report);

/// Alarm changes between rounds: "raised"/"cleared" lines.
class AlarmWatch {
 public:
  std::vector<std::string> changes(const RoundReport& report);

 private:
  std::map<std::pair<std::uint32_t, std::string>, bool> active_;
};

/// Short name of what ended a failed round ("timeout", "crc", ...).
std::string failure_kind(const hostrt::RoundOutcome& outcome);

/// The JSON line of a device's change of state ("offline" or "online").
std::string state_json(std::uint32_t data_id, bool online, int round);

/// A serial port that is gone (a USB adapter unplugged, a pty whose far end
/// closed): polling it on would fail every round at once, for ever. A round
/// the lost port ended is followed by the line's own retry, the reopen at the
/// next exchange; when the round after it ends lost too, with no good round
/// between, the run ends. A TCP peer that went away is polled on: a gateway
/// that restarts comes back, and its device goes offline meanwhile.
class LineLoss {
 public:
  explicit LineLoss(const Plan& options) : serial_(!over_tcp(options.line)) {}
  /// Throws Failure (line unavailable) when `report`'s round is the second
  /// in a row that the lost port ended.
  void check(const RoundReport& report, Session& session);

 private:
  bool serial_;
  bool lost_ = false;
};

/// What a command does with the rounds a RoundLoop runs. Every hook runs on
/// the loop's thread, between exchanges.
class RoundVisitor {
 public:
  virtual ~RoundVisitor() = default;
  /// Round `round` begins: no device has had it yet.
  virtual void round_started(int /*round*/) {}
  /// `device` has had its round: what it produced, to show.
  virtual void device_done(Device& device, const RoundReport& report) = 0;
  /// Every device has had round `round` (or the run stops after it).
  virtual void round_done(int /*round*/) {}
  /// Called as the wait for the next round begins and every tenth of a
  /// second through it (keys, a clock on the screen); false ends the run.
  virtual bool waiting() { return true; }
  /// The first round that took longer than the interval: says so on stderr.
  virtual void overran();
};

/// Rounds of every device, one starting every --interval seconds: a round
/// that takes longer starts the next at once (said once), without catching
/// up. The run ends after --rounds rounds (goes on for ever without a
/// count), on a stop signal (for a command that deferred stops; others end
/// at the signal itself) or when the visitor's wait says so; a lost serial
/// port ends it as LineLoss says.
class RoundLoop {
 public:
  RoundLoop(Session& session, const Plan& options);
  /// Throws Failure when the serial port is lost, and whatever a hook or the
  /// bus's exchange hook throws.
  void run(RoundVisitor& visitor);
  /// As poll and watch end: kExitNotController when a round read a unit
  /// that is not this controller (its "good" rounds published values that
  /// mean nothing), else kExitFailed when a round failed, else kExitOk.
  int status() const;

 private:
  using Clock = std::chrono::steady_clock;
  /// Waits until the next round is due; false when the run is to end.
  bool wait_for_next(RoundVisitor& visitor);

  Session& session_;
  std::optional<int> rounds_;
  LineLoss loss_;
  Clock::duration period_;
  Clock::time_point next_;
  bool overran_ = false;
  bool all_completed_ = true;
  bool all_recognised_ = true;
};

}  // namespace zavroctl
