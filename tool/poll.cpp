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
  if (round.late == 0 && round.noise == 0) return "";
  return "; the line discarded " + std::to_string(round.late) + " late frame(s) and " +
         std::to_string(round.noise) + " noise burst(s) (device total " +
         std::to_string(total.late) + " and " + std::to_string(total.noise) + ")";
}

}  // namespace

int poll_main(Session& session, const Options& options) {
  std::unique_ptr<HistoryDb> history;
  if (!options.history_path.empty())
    history = std::make_unique<HistoryDb>(options.history_path, true);
  AlarmWatch alarms;
  LineLoss loss(options);
  bool all_completed = true;
  bool all_recognised = true;
  PeriodicRounds period(options.interval);
  for (int round = 1; round <= *options.rounds; ++round) {
    period.wait_for_next(session.bus());
    for (Device& device : session.devices()) {
      const RoundReport report = run_round(session, device, round);
      if (history) {
        for (const auto& record : report.history) history->append(device.data_id, record);
      }
      const bool ok = report.outcome.completed;
      all_completed = all_completed && ok;
      if ((!options.json || !ok) && !(options.quiet && ok)) {
        std::ostringstream progress;
        progress << "round " << round << "/" << *options.rounds << " device " << device.data_id
                 << ": ";
        if (ok) {
          progress << report.outcome.exchanges << " replies, record published";
          if (report.outcome.restarts) progress << " (restarted after a command)";
        } else {
          progress << "failed after " << report.outcome.exchanges
                   << " replies: " << report.line_error;
        }
        progress << discarded_text(report.outcome.discarded, session.bus().discarded(device.slot));
        err(progress.str() + "\n");
      }
      const std::string warning = recognition_warning(device, report);
      if (!warning.empty()) {
        all_recognised = false;
        err("zavroctl: " + warning + "\n");
      }
      if (report.outcome.went_offline) {
        err("device " + std::to_string(device.data_id) + " offline after " +
            std::to_string(session.bus().failed_rounds(device.slot)) + " failed rounds\n");
      }
      if (report.outcome.came_online) {
        err("device " + std::to_string(device.data_id) + " online again\n");
      }
      if (options.json) {
        out(round_json(report) + "\n");
        if (report.outcome.went_offline || report.outcome.came_online) {
          out(state_json(device.data_id, report.outcome.came_online, round) + "\n");
        }
      } else if (ok) {
        std::string text = status_table(report);
        for (const auto& line : alarms.changes(report)) text += line + "\n";
        out(text);
      }
      loss.check(report, session);
    }
  }
  // A unit that is not this controller is the worse news: its "good" rounds
  // published values that mean nothing.
  if (!all_recognised) return kExitNotController;
  return all_completed ? kExitOk : kExitFailed;
}

}  // namespace zavroctl
