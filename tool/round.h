// One polling round of one device and what it shows: the report the poll,
// demo, watch and command screens are drawn from, and the pace rounds keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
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
  explicit LineLoss(const Options& options) : serial_(!over_tcp(options.line)) {}
  /// Throws Failure (line unavailable) when `report`'s round is the second
  /// in a row that the lost port ended.
  void check(const RoundReport& report, Session& session);

 private:
  bool serial_;
  bool lost_ = false;
};

/// Rounds that start every `interval` seconds: a round that takes longer
/// starts the next at once (said once on stderr), without catching up.
class PeriodicRounds {
 public:
  explicit PeriodicRounds(double interval_seconds)
      : period_(std::chrono::microseconds(static_cast<long long>(interval_seconds * 1e6))) {}
  /// Waits (serving commands) until the next round is due.
  void wait_for_next(hostrt::BusRunner& bus);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::duration period_;
  Clock::time_point next_;
  bool started_ = false;
  bool overran_ = false;
};

}  // namespace zavroctl
