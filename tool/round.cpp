#include "tool/round.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include "tool/history.h"
#include "tool/output.h"
#include "tool/profile.h"
#include "tool/recognise.h"
#include "tool/stop.h"

namespace zavroctl {

namespace {

/// A register of the record as the tool shows it, with its unit.
std::string decoded(const profile::Register& r, const std::vector<std::uint8_t>& record) {
  return reading_text(r, field_value(record, r));
}

/// What the line threw away during the round's exchanges: late or repeated
/// replies and other units' frames, bursts of bytes that made no frame, and
/// the first answers of reads whose two answers disagreed.
Json::Value discarded_json(const hostrt::Discards& d) {
  Json::Value v;
  v["late"] = static_cast<Json::Int64>(d.late);
  v["noise"] = static_cast<Json::Int64>(d.noise);
  v["disagreed"] = static_cast<Json::Int64>(d.disagreed);
  return v;
}

/// The record's registers as the tool shows them, under their record field
/// names: a number as its signed reading with its unit, a code with its
/// label. Written by hand: the readings have at most six significant digits,
/// and a double written whole would turn 25.3 into 25.300000000000001.
std::string readings_json(const std::vector<std::uint8_t>& record) {
  std::string text = "{";
  for (const profile::Register& r : profile::kRegisters) {
    const std::uint16_t value = field_value(record, r);
    text += (text.size() > 1 ? "," : "") + json_line(Json::Value(r.field)) + ":{\"value\":";
    if (r.presentation == profile::Presentation::kCoded) {
      text += std::to_string(value) + ",\"label\":" + json_line(Json::Value(value_text(r, value)));
      if (profile::is_fault_code(r)) {
        Json::Value faults(Json::arrayValue);
        for (const auto& name : fault_names(value)) faults.append(name);
        text += ",\"faults\":" + json_line(faults);
      }
    } else {
      text += value_text(r, value);
      const std::string unit = profile::unit_symbol(r.unit);
      if (!unit.empty()) text += ",\"unit\":" + json_line(Json::Value(unit));
    }
    text += "}";
  }
  return text + "}";
}

}  // namespace

std::string failure_kind(const hostrt::RoundOutcome& outcome) {
  // The stall flag goes first: for a stalled round the line status is not looked at.
  return outcome.stalled ? "stalled" : hostrt::status_key(outcome.status);
}

RoundReport run_round(Session& session, Device& device, int round) {
  const auto start = std::chrono::steady_clock::now();
  RoundReport report;
  report.data_id = device.data_id;
  report.round = round;
  hostrt::DeviceHost& host = *device.host;
  host.clear();
  report.outcome = session.bus().poll(device.slot);
  if (session.close_after_round()) session.line().close();
  report.offline = !session.bus().online(device.slot);
  if (!report.outcome.completed) {
    report.line_error =
        report.outcome.stalled
            ? "the device stopped asking without publishing its record"
            : hostrt::round_failure_text(report.outcome, session.line().last_error());
  } else {
    report.record = host.publications.back().bytes;
    report.alarms = host.thresholds;
    report.history = host.history;
    report.not_controller = record_mismatch(report.record, device.page());
    report.status_text = Session::status_text(device);
    if (!report.status_text.empty() && report.status_text.back() == '\n') {
      report.status_text.pop_back();
    }
    Json::CharReaderBuilder builder;
    std::istringstream in(report.status_text);
    std::string errors;
    if (!report.status_text.empty()) Json::parseFromStream(builder, in, &report.status, &errors);
  }
  host.clear();
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

std::string round_json(const RoundReport& report) {
  if (!report.outcome.completed) {
    OrderedObject o("error");
    o.add("device", report.data_id).add("round", report.round);
    o.add("error", failure_kind(report.outcome));
    if (report.outcome.status == hostrt::LineStatus::kException) {
      o.add("exception", report.outcome.exception_code);
    }
    o.add("message", report.line_error).add("offline", report.offline);
    o.add("discarded", discarded_json(report.outcome.discarded));
    return o.line();
  }
  Json::Value alarms(Json::arrayValue);
  for (const auto& a : report.alarms) {
    Json::Value alarm;
    alarm["id"] = a.id;
    alarm["name"] = a.name;
    alarm["active"] = a.condition;
    alarms.append(alarm);
  }
  OrderedObject o("round");
  o.add("device", report.data_id).add("round", report.round);
  o.add("status", report.status).add("status_text", report.status_text);
  o.add_json("readings", readings_json(report.record));
  o.add("record", hex(report.record.data(), report.record.size())).add("alarms", alarms);
  o.add("discarded", discarded_json(report.outcome.discarded));
  if (!report.not_controller.empty()) o.add("not_controller", report.not_controller);
  return o.line();
}

std::string recognition_warning(const Device& device, const RoundReport& report) {
  if (report.not_controller.empty()) return "";
  return "warning: device " + std::to_string(device.data_id) + " (unit " +
         std::to_string(device.config.unit) + ", page " + std::to_string(device.page()) +
         ") is not this controller: " + report.not_controller +
         "; what is shown is that device's registers read as if it were";
}

// Decoded from the round's record rather than taken from the status document:
// the device rebuilds that document only when the update time (one-second
// resolution) has moved, so two rounds within a second share one document.
std::string status_table(const RoundReport& report) {
  std::ostringstream o;
  o << "device " << report.data_id << ", round " << report.round << ":\n";
  for (const auto& r : profile::kRegisters) {
    o << "  " << r.label << "  " << decoded(r, report.record);
    // The fault code's bits named, and the host's text for it beside them
    // where that says something else (无效值 for none, or for two at once).
    const std::uint16_t value = field_value(report.record, r);
    if (profile::is_fault_code(r) && decoded(r, report.record) != value_text(r, value)) {
      o << "  (code " << value << "; the host reads " << value_text(r, value) << ")";
    }
    o << "\n";
  }
  // Padded as history and watch print it: the plug-in's own text ("19:0:39")
  // stays the host's, and is in the JSON line's status.
  o << "  " << profile::kUpdateTimeLabel << "  " << record_time(report.record) << "\n";
  return o.str();
}

std::string status_summary(const RoundReport& report) {
  std::string s =
      "device " + std::to_string(report.data_id) + ", round " + std::to_string(report.round) + ":";
  for (const profile::Register* r : profile::kSummaryFields) {
    s += std::string(" ") + r->label + " " + decoded(*r, report.record) + ",";
  }
  s.pop_back();
  return s + "\n";
}

// An alarm not seen before counts as inactive, so a first report gives a line only if it is
// active: active, active, inactive yields "raised", nothing, "cleared". An alarm missing from a
// report keeps its last state, so a failed round clears nothing.
std::vector<std::string> AlarmWatch::changes(const RoundReport& report) {
  std::vector<std::string> lines;
  for (const auto& a : report.alarms) {
    const auto key = std::make_pair(report.data_id, a.id);
    auto it = active_.find(key);
    const bool was = it != active_.end() && it->second;
    if (a.condition != was) {
      lines.push_back("device " + std::to_string(report.data_id) + " alarm " +
                      (a.condition ? "raised" : "cleared") + ": " + a.id + " " + a.name);
    }
    active_[key] = a.condition;
  }
  return lines;
}

std::string state_json(std::uint32_t data_id, bool online, int round) {
  OrderedObject o("state");
  o.add("device", data_id).add("state", online ? "online" : "offline");
  return o.add("round", round).line();
}

void LineLoss::check(const RoundReport& report, Session& session) {
  if (report.outcome.completed) {
    lost_ = false;
    return;
  }
  if (!serial_ || report.outcome.status != hostrt::LineStatus::kDisconnected) return;
  if (lost_) {
    throw Failure(kExitUnavailable,
                  "lost " + session.line_name() +
                      ", and reopening it did not bring it back: " + report.line_error);
  }
  lost_ = true;
}

void RoundVisitor::overran() {
  err("zavroctl: a round took longer than the interval; the next ones start at once when they "
      "do\n");
}

RoundLoop::RoundLoop(Session& session, const Plan& options)
    : session_(session),
      rounds_(options.rounds),
      loss_(options),
      period_(std::chrono::microseconds(static_cast<long long>(options.interval * 1e6))) {}

void RoundLoop::run(RoundVisitor& visitor) {
  next_ = Clock::now();
  for (int round = 1; !rounds_ || round <= *rounds_; ++round) {
    if (round > 1 && !wait_for_next(visitor)) return;
    visitor.round_started(round);
    for (Device& device : session_.devices()) {
      const RoundReport report = run_round(session_, device, round);
      all_completed_ = all_completed_ && report.outcome.completed;
      all_recognised_ = all_recognised_ && report.not_controller.empty();
      visitor.device_done(device, report);
      loss_.check(report, session_);
      if (stop_requested()) break;
    }
    visitor.round_done(round);
    if (stop_requested()) return;
  }
}

bool RoundLoop::wait_for_next(RoundVisitor& visitor) {
  next_ += period_;
  const auto now = Clock::now();
  if (now >= next_) {
    if (period_.count() > 0 && !overran_) {
      overran_ = true;
      visitor.overran();
    }
    next_ = now;  // no catching up: the period counts from here
  }
  // In slices, for the visitor's keys and clock; rounded up, so that the
  // last slice does not spin through its final fraction of a millisecond.
  constexpr std::chrono::milliseconds kSlice(100);
  for (;;) {
    if (!visitor.waiting() || stop_requested()) return false;
    const auto left = next_ - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    session_.bus().idle_for(std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kSlice));
  }
}

int RoundLoop::status() const {
  if (!all_recognised_) return kExitNotController;
  return all_completed_ ? kExitOk : kExitFailed;
}

}  // namespace zavroctl
