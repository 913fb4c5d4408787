/*
 * Turns the report of each device's round into output while a RoundLoop drives the polling.
 * poll_main builds the visitor and the loop on the same session and options, runs the loop, then
 * returns its status. For each report the visitor stores the history records first, then writes
 * progress, warnings and online/offline notices through err, and last the JSON line or the status
 * table through out. The visitor keeps references only, so the session and the plan must outlive
 * it.
 */
#include "tool/poll.h"

#include <memory>
#include <sstream>

#include "tool/history.h"
#include "tool/output.h"
#include "tool/round.h"

namespace zavroctl {

namespace {

/// The progress line's account of what the line discarded, with the device's
/// running total; empty when the round discarded nothing.
std::string discarded_text(const hostrt::Discards& round, const hostrt::Discards& total) {
  std::string text;
  if (round.late > 0 || round.noise > 0) {
    text = "; the line discarded " + std::to_string(round.late) + " late frame(s) and " +
           std::to_string(round.noise) + " noise burst(s) (device total " +
           std::to_string(total.late) + " and " + std::to_string(total.noise) + ")";
  }
  // Tested apart from the late and noise counts, so either part can appear alone. Both parts open
  // with "; " because the result is appended straight to the progress line.
  if (round.disagreed > 0) {
    text += "; " + std::to_string(round.disagreed) +
            " read(s) asked a third time, their two answers disagreeing (device total " +
            std::to_string(total.disagreed) + ")";
  }
  return text;
}

/// What poll shows of each round: a progress line on stderr, the status
/// table (or the JSON line) on stdout, and the records saved into the
/// history database when one is given.
class PollRounds : public RoundVisitor {
 public:
  PollRounds(Session& session, const Plan& options) : session_(session), options_(options) {
    if (!options.history_path.empty())
      history_ = std::make_unique<HistoryDb>(options.history_path, true);
  }

  void device_done(Device& device, const RoundReport& report) override {
    const int round = report.round;
    // Saved whether or not the round completed: the loop follows report.history, not the outcome.
    if (history_) {
      for (const auto& record : report.history) history_->append(device.data_id, record);
    }
    const bool ok = report.outcome.completed;
    // A failed round gets its progress line in every mode; a completed one gets it only when
    // neither JSON nor quiet is asked for.
    if ((!options_.json || !ok) && !(options_.quiet && ok)) {
      std::ostringstream progress;
      progress << "round " << round << "/" << *options_.rounds << " device " << device.data_id
               << ": ";
      if (ok) {
        progress << report.outcome.exchanges << " replies, record published";
        if (report.outcome.restarts) progress << " (restarted after a command)";
      } else {
        progress << "failed after " << report.outcome.exchanges
                 << " replies: " << report.line_error;
      }
      progress << discarded_text(report.outcome.discarded, session_.bus().discarded(device.slot));
      err(progress.str() + "\n");
    }
    const std::string warning = recognition_warning(device, report);
    if (!warning.empty()) err("zavroctl: " + warning + "\n");
    if (report.outcome.went_offline) {
      err("device " + std::to_string(device.data_id) + " offline after " +
          std::to_string(session_.bus().failed_rounds(device.slot)) + " failed rounds\n");
    }
    if (report.outcome.came_online) {
      err("device " + std::to_string(device.data_id) + " online again\n");
    }
    if (options_.json) {
      out(round_json(report) + "\n");
      // The state line follows the round line it belongs to. Passing came_online is enough to tell
      // the two changes apart: false here means the device went offline.
      if (report.outcome.went_offline || report.outcome.came_online) {
        out(state_json(device.data_id, report.outcome.came_online, round) + "\n");
      }
    } else if (ok) {
      // Reached only for completed rounds, so a failed round is not shown to the alarm watch
      // either.
      std::string text = status_table(report);
      for (const auto& line : alarms_.changes(report)) text += line + "\n";
      out(text);
    }
  }

 private:
  Session& session_;
  const Plan& options_;
  std::unique_ptr<HistoryDb> history_;
  AlarmWatch alarms_;
};

}  // namespace

int poll_main(Session& session, const Plan& options) {
  PollRounds rounds(session, options);
  RoundLoop loop(session, options);
  loop.run(rounds);
  return loop.status();
}

}  // namespace zavroctl
