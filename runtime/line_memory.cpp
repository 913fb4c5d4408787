#include "runtime/line_memory.h"

#include <algorithm>

namespace hostrt {

namespace {

using Clock = LineMemory::Clock;

/// Converts between this process's steady clock and the boot clock every
/// process of this boot shares; taken once, so both directions agree.
struct ClockPair {
  ClockPair() : steady(Clock::now()), boot_ns(boot_clock_ns()) {}
  Clock::time_point to_steady(std::int64_t ns) const {
    return steady -
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(boot_ns - ns));
  }
  std::int64_t to_boot(Clock::time_point t) const {
    return boot_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(t - steady).count();
  }
  Clock::time_point steady;
  std::int64_t boot_ns;
};

std::string seconds_text(Clock::duration d) {
  const long tenths =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

void LineMemory::set_line(std::string setting, int timeout_ms, Clock::duration guard) {
  setting_ = std::move(setting);
  timeout_ms_ = timeout_ms;
  guard_ = guard;
}

Clock::duration LineMemory::unanswered_bound() const {
  return std::chrono::milliseconds(static_cast<long>(kUnansweredTimeouts) * timeout_ms_);
}

bool LineMemory::take(const std::string& path, std::string& refusal) {
  if (lock_ && device_ == path) return true;
  release();
  PortLock::Refusal refused;
  lock_ = PortLock::take(path, lock_directory(), refused);
  if (!lock_) {
    refusal = refused.reason;
    return false;
  }
  device_ = path;
  load(path);
  return true;
}

void LineMemory::release() { lock_.reset(); }

void LineMemory::load(const std::string& path) {
  opening_ = Opening{};
  const ClockPair now;
  opening_.quiet_since = now.steady;
  LineRecord r;
  std::string why;
  if (!lock_->held()) {
    opening_.note = "no lock directory to keep a record in: the line is guarded";
    return;
  }
  if (!parse_record(lock_->previous_record(), now.boot_ns, r, why)) {
    opening_.note = "no record of the line (" + why + "): it is guarded";
    return;
  }
  if (r.boot != boot_id() || r.device != device_identity(path) || r.setting != setting_) {
    opening_.note = std::string("the line's record is of ") +
                    (r.boot != boot_id()                 ? "another boot"
                     : r.device != device_identity(path) ? "another device node"
                                                         : "another setting (" + r.setting + ")") +
                    ": the line is guarded";
    return;
  }
  // The record was written by this line's last holder, this process's own
  // earlier opening included: it holds everything known.
  units_.clear();
  const Clock::time_point bound = now.steady - unanswered_bound();
  for (const auto& [number, unit] : r.units) {
    Unit& u = units_[number];
    for (std::int64_t us : unit.latencies_us) {
      u.latencies.push_back(std::chrono::microseconds(us));
      opening_.latencies[number].push_back(std::chrono::microseconds(us));
    }
    for (const auto& a : unit.unanswered) {
      const Clock::time_point sent = now.to_steady(a.sent_ns);
      if (sent > bound) u.unanswered[a.function] = std::max(u.unanswered[a.function], sent);
    }
  }
  sent_at_ = now.to_steady(r.sent_ns);
  quiet_at_ = now.to_steady(r.quiet_ns);
  clean_ = r.clean;
  const Clock::duration idle = now.steady - quiet_at_;
  if (!r.clean) {
    opening_.note = "the last exchange did not end cleanly: the line is guarded";
  } else if (idle >= guard_) {
    opening_.guard_owed = false;
    opening_.note = "the line has been idle " + seconds_text(idle) + " since a clean end";
  } else {
    opening_.quiet_since = quiet_at_;
    opening_.note = "a clean end " + seconds_text(idle) + " ago: the rest of a guard is owed";
  }
}

void LineMemory::sending(int unit, int function, Clock::time_point at) {
  // Unanswered until its reply is in: a process that ends in between leaves
  // it so for the next one.
  units_[unit].unanswered[function] = at;
  sent_at_ = at;
  clean_ = false;
  write();
}

void LineMemory::ended(int unit, bool answered, bool clean, Clock::duration latency,
                       Clock::time_point quiet_at) {
  Unit& u = units_[unit];
  // Answered in order: nothing sent to this unit before is still to come.
  if (answered) u.unanswered.clear();
  if (clean) {
    u.latencies.push_back(latency);
    if (u.latencies.size() > LineRecord::kLatencies) u.latencies.erase(u.latencies.begin());
  }
  clean_ = clean;
  quiet_at_ = std::max(quiet_at_, quiet_at);
  write();
}

Clock::time_point LineMemory::owed_until(int unit, int function, Clock::time_point now) const {
  const auto u = units_.find(unit);
  if (u == units_.end()) return Clock::time_point{};
  const auto a = u->second.unanswered.find(function);
  if (a == u->second.unanswered.end()) return Clock::time_point{};
  const Clock::time_point until = a->second + unanswered_bound();
  return until > now ? until : Clock::time_point{};
}

void LineMemory::forget_unanswered() {
  for (auto& [number, unit] : units_) unit.unanswered.clear();
  write();
}

void LineMemory::write() {
  if (!lock_ || !lock_->held()) return;
  const ClockPair now;
  LineRecord r;
  r.boot = boot_id();
  r.device = device_identity(device_);
  r.setting = setting_;
  r.sent_ns = std::max<std::int64_t>(0, now.to_boot(sent_at_));
  r.quiet_ns = std::max<std::int64_t>(0, now.to_boot(quiet_at_));
  r.clean = clean_;
  const Clock::time_point bound = now.steady - unanswered_bound();
  for (const auto& [number, unit] : units_) {
    LineRecord::Unit& out = r.units[number];
    for (auto d : unit.latencies) {
      out.latencies_us.push_back(std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
    }
    for (const auto& [function, sent] : unit.unanswered) {
      if (sent > bound) out.unanswered.push_back({function, now.to_boot(sent)});
    }
  }
  std::string text = format_record(r);
  if (text.size() > PortLock::kMaxRecord) {
    // Too many units to keep: their latencies go first (a unit without
    // them is listened to its time-out), then the line says only that it
    // did not end cleanly.
    for (auto& [number, unit] : r.units) unit.latencies_us.clear();
    text = format_record(r);
    if (text.size() > PortLock::kMaxRecord) {
      r.units.clear();
      r.clean = false;
      text = format_record(r);
    }
  }
  lock_->write_record(text);
}

}  // namespace hostrt
