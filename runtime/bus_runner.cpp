#include "runtime/bus_runner.h"

#include <stdexcept>

namespace hostrt {

LineStatus run_exchange(DeviceHost& host, Transport& bus, Reply& reply) {
  const LineStatus status = bus.exchange(host.device()->modbus_unit_, *host.pending, reply);
  if (status == LineStatus::kOk) {
    host.deliver(reply.value, reply.value2);
  } else {
    host.pending.reset();
    host.device()->on_error();
  }
  return status;
}

LineStatus run_exchanges(DeviceHost& host, Transport& bus, int max_exchanges) {
  LineStatus status = LineStatus::kOk;
  for (int n = 0; n < max_exchanges && host.pending; ++n) {
    Reply reply;
    status = run_exchange(host, bus, reply);
    if (status != LineStatus::kOk) return status;
  }
  return status;
}

BusRunner::BusRunner(Transport& line, BusOptions options) : line_(line), options_(options) {
  if (options_.pace_scale < 0) options_.pace_scale = 0;
  // With 0 here online() would be false before the first round, as failed_rounds starts at 0.
  if (options_.offline_after < 1) options_.offline_after = 1;
}

std::size_t BusRunner::add(DeviceHost& host) {
  Slot slot;
  slot.host = &host;
  devices_.push_back(slot);
  return devices_.size() - 1;
}

std::future<CommandOutcome> BusRunner::post(std::size_t slot, CommandStart start) {
  if (slot >= devices_.size()) throw std::out_of_range("no device in that slot");
  Queued q{slot, std::move(start), {}};
  // Taken before q moves into the queue, where the driving thread may fulfil it at once.
  auto future = q.done.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(q));
  }
  posted_.notify_all();
  return future;
}

bool BusRunner::pace(std::chrono::microseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (delay.count() <= 0) return !queue_.empty();
  return posted_.wait_for(lock, delay, [this] { return !queue_.empty(); });
}

void BusRunner::idle_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    serve_commands();
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a command posted since serve_commands() is not
    // slept through.
    posted_.wait_for(lock, left, [this] { return !queue_.empty(); });
  }
}

bool BusRunner::count_discards(std::size_t slot, const Discards& before, Discards* also) {
  const Discards after = line_.discarded();
  for (Discards* d : {&devices_[slot].discarded, also}) {
    if (!d) continue;
    d->late += after.late - before.late;
    d->noise += after.noise - before.noise;
    d->disagreed += after.disagreed - before.disagreed;
  }
  return after.late != before.late || after.noise != before.noise;
}

LineStatus BusRunner::run_exchange(std::size_t slot, std::uint8_t& exception_code,
                                   Discards* discarded) {
  DeviceHost& host = *devices_[slot].host;
  const Request request = *host.pending;
  Reply reply;
  const Discards before = line_.discarded();
  const LineStatus status = hostrt::run_exchange(host, line_, reply);
  count_discards(slot, before, discarded);
  exception_code = reply.exception_code;
  devices_[slot].last_reply = reply;
  if (on_exchange) on_exchange(slot, request, status);
  return status;
}

void BusRunner::run_command(Queued& command) {
  DeviceHost& host = *devices_[command.slot].host;
  CommandOutcome outcome;
  try {
    // Whatever the device had queued is dropped: its round is over.
    host.pending.reset();
    const std::uint64_t before = host.requests_sent;
    outcome.start_result = command.start(*host.device());
    outcome.sent = host.pending.has_value() && host.requests_sent > before;
    if (outcome.sent) {
      // Command writes carry no pacing delay.
      outcome.status = run_exchange(command.slot, outcome.exception_code, nullptr);
    }
    host.pending.reset();
    command.done.set_value(outcome);
  } catch (...) {
    command.done.set_exception(std::current_exception());
  }
}

bool BusRunner::serve_boundary(std::size_t polling_slot) {
  bool hit = false;
  for (;;) {
    Queued command;
    {
      // Held only to take one command out: run_command() does a whole exchange, and on_exchange
      // may post() meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return hit;
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    if (command.slot == polling_slot) hit = true;
    run_command(command);
  }
}

// The slot one past the last matches no command, so nothing counts as a cut round.
void BusRunner::serve_commands() { serve_boundary(devices_.size()); }

void BusRunner::restart(RoundOutcome& outcome, DeviceHost& host) {
  ++outcome.restarts;
  outcome.exchanges = 0;  // the cut round's replies count for nothing
  static_cast<QorvSPDevice*>(host.device())->RefreshStatus();
}

// Every read of a round but the last has a next one behind it: a stray frame
// taken for its reply (the previous reply again, or over TCP a frame with the
// request's own id) leaves the real reply on its way, and the next exchange
// finds it waiting, hears it early or behind its own reply, or sees its
// answered id, and the round fails. The last read has nothing behind it, so
// it is given one: the same read once more, paced as the round's reads, whose
// answer goes to nobody. The round's record stands only when that read is
// clean and the line threw nothing away meanwhile.
bool BusRunner::read_after_round(std::size_t slot, const Request& last, RoundOutcome& outcome) {
  Slot& dev = devices_[slot];
  const auto delay = std::chrono::duration<double, std::milli>(last.delay_ms * options_.pace_scale);
  // A command posted meanwhile ends the wait and goes out once this read is
  // in, as at any exchange boundary.
  pace(std::chrono::duration_cast<std::chrono::microseconds>(delay));
  Reply reply;
  const Discards before = line_.discarded();
  const LineStatus status = line_.exchange(dev.host->device()->modbus_unit_, last, reply);
  const bool threw_away = count_discards(slot, before, &outcome.discarded);
  // The register holds what the round took, unless the round took a stray:
  // whatever the timing of the frames, the read again then finds the real
  // value (the last read's own reply, late, or its own). The round's last
  // register is a setting, so a value that moved in between is rare, and
  // only fails the round.
  const bool differs = status == LineStatus::kOk && reply.value != dev.last_reply.value;
  if (status == LineStatus::kOk && !threw_away && !differs) return true;
  outcome.status = status == LineStatus::kOk ? LineStatus::kLate : status;
  outcome.exception_code = reply.exception_code;
  outcome.failed_request = last;
  if (status == LineStatus::kOk && threw_away) {
    outcome.detail =
        "a frame was thrown away while the register was read again after the round: the "
        "round's last reply may have been another's";
  } else if (status == LineStatus::kOk) {
    outcome.detail = "read again after the round, the register holds " +
                     std::to_string(reply.value) + ", not the " +
                     std::to_string(dev.last_reply.value) +
                     " the round took: the round's last reply may have been another's";
  }
  return false;
}

RoundOutcome BusRunner::poll(std::size_t slot) {
  RoundOutcome outcome;
  Slot& dev = devices_.at(slot);
  DeviceHost& host = *dev.host;
  serve_commands();
  const std::uint64_t published_before = host.records_published;
  bool failed = false;
  std::optional<Request> last;
  if (options_.read_after_round) host.stage();
  static_cast<QorvSPDevice*>(host.device())->RefreshStatus();
  while (host.pending) {
    const auto delay =
        std::chrono::duration<double, std::milli>(host.pending->delay_ms * options_.pace_scale);
    // A command posted while the line waits goes first.
    if (pace(std::chrono::duration_cast<std::chrono::microseconds>(delay)) &&
        serve_boundary(slot)) {
      restart(outcome, host);
      continue;
    }
    const Request request = *host.pending;
    last = request;
    const LineStatus status = run_exchange(slot, outcome.exception_code, &outcome.discarded);
    if (status != LineStatus::kOk) {
      outcome.status = status;
      outcome.failed_request = request;
      failed = true;
      break;
    }
    ++outcome.exchanges;
    if (serve_boundary(slot)) restart(outcome, host);
  }
  // The round's record stands only once the read after it finds the line
  // in step; until then it is staged, seen by nobody.
  if (!failed && host.records_staged() > 0 && last && last->kind == RequestKind::kRead &&
      !read_after_round(slot, *last, outcome)) {
    failed = true;
  }
  if (failed) {
    host.drop_staged();
  } else {
    host.commit();
  }
  outcome.completed = !failed && host.records_published > published_before;
  outcome.stalled = !outcome.completed && !failed;
  const bool was_online = online(slot);
  if (outcome.completed) {
    outcome.came_online = !was_online;
    dev.failed_rounds = 0;
  } else {
    if (dev.failed_rounds < options_.offline_after) ++dev.failed_rounds;
    outcome.went_offline = was_online && !online(slot);
  }
  serve_commands();
  return outcome;
}

std::string round_failure_text(const RoundOutcome& outcome, const std::string& line_error) {
  const auto& r = outcome.failed_request;
  if (!r) return line_error;
  const char* what = r->kind == RequestKind::kRead ? "read of register " : "write of register ";
  return what + std::to_string(r->address) + ": " +
         (outcome.detail.empty() ? line_error : outcome.detail);
}

}  // namespace hostrt
