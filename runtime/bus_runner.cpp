#include "runtime/bus_runner.h"

#include <stdexcept>

namespace hostrt {

BusRunner::BusRunner(Transport& line, BusOptions options) : line_(line), options_(options) {
  if (options_.pace_scale < 0) options_.pace_scale = 0;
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
    posted_.wait_for(lock, left, [this] { return !queue_.empty(); });
  }
}

LineStatus BusRunner::run_exchange(std::size_t slot, std::uint8_t& exception_code,
                                   Discards* discarded) {
  DeviceHost& host = *devices_[slot].host;
  const Request request = *host.pending;
  Reply reply;
  const Discards before = line_.discarded();
  const LineStatus status = hostrt::run_exchange(host, line_, reply);
  const Discards after = line_.discarded();
  for (Discards* d : {&devices_[slot].discarded, discarded}) {
    if (!d) continue;
    d->late += after.late - before.late;
    d->noise += after.noise - before.noise;
  }
  exception_code = reply.exception_code;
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
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return hit;
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    if (command.slot == polling_slot) hit = true;
    run_command(command);
  }
}

void BusRunner::serve_commands() { serve_boundary(devices_.size()); }

void BusRunner::restart(RoundOutcome& outcome, DeviceHost& host) {
  ++outcome.restarts;
  outcome.exchanges = 0;  // the cut round's replies count for nothing
  static_cast<QorvSPDevice*>(host.device())->RefreshStatus();
}

RoundOutcome BusRunner::poll(std::size_t slot) {
  RoundOutcome outcome;
  Slot& dev = devices_.at(slot);
  DeviceHost& host = *dev.host;
  serve_commands();
  const std::uint64_t published_before = host.records_published;
  bool failed = false;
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
  return what + std::to_string(r->address) + ": " + line_error;
}

}  // namespace hostrt
