// One bus, several devices: runs their polling rounds and commands one
// exchange at a time, as the host's Modbus master does.
//
// - Each request goes out after the pacing delay that the device asked for
//   (SendDelayData), scaled by `pace_scale` (0: no delay).
// - A command never shares the line with a read in flight. It is queued and
//   handed to its device at the next exchange boundary, once the current
//   reply has been delivered: the device's queued read is dropped (the round
//   in progress ends unpublished), the command's write goes out, and the
//   device's round starts afresh once the echo is in. A command thus waits
//   at most one exchange.
// - A line failure (time-out, CRC, malformed reply, exception, lost line,
//   a doubtful reply or a line that never falls silent) calls the device's
//   on_error() and ends that exchange; the next round starts fresh. One
//   silent device costs the others its time-outs only.
// - What the line discarded during a device's exchanges is counted for that
//   device.
// - After `offline_after` consecutive failed rounds a device is reported
//   offline, and online again when a round completes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/device_host.h"
#include "runtime/transport.h"

namespace hostrt {

/// Runs the device's pending request over `bus` once, as the host does: the
/// reply (also left in `reply`) is delivered to the device; on a line failure
/// the exchange is dropped and the device's on_error() runs.
LineStatus run_exchange(DeviceHost& host, Transport& bus, Reply& reply);

/// Runs the device's pending exchanges over `bus` until none is pending, a
/// line failure happens (on_error is called and the exchange dropped), or
/// `max_exchanges` replies were delivered. Returns the last status.
LineStatus run_exchanges(DeviceHost& host, Transport& bus, int max_exchanges = 1000);

struct BusOptions {
  double pace_scale = 1.0;  ///< factor on the devices' pacing delays
  int offline_after = 3;    ///< consecutive failed rounds before "offline"
  /// A round's record stands only once one more read of its last register,
  /// paced as the round's reads, has found the line in step (see poll).
  bool read_after_round = true;
};

struct RoundOutcome {
  bool completed = false;               ///< the record was published
  LineStatus status = LineStatus::kOk;  ///< what ended a failed round
  std::uint8_t exception_code = 0;      ///< for kException
  int exchanges = 0;                    ///< replies delivered in this round
  int restarts = 0;                     ///< times a command cut the round short
  bool stalled = false;                 ///< the device stopped asking without publishing
  bool went_offline = false;            ///< this round made the device offline
  bool came_online = false;             ///< this round ended an offline spell
  Discards discarded;                   ///< what the line threw away meanwhile
  /// The request whose exchange ended a failed round.
  std::optional<Request> failed_request;
  /// Why the read after the round's last one failed it, when the line's own
  /// error does not say (the read itself was clean).
  std::string detail;
};

/// What ended a failed round, in words for people: the register whose
/// exchange ended it and the line's error (`line_error`), e.g. "read of
/// register 30: controller refused: Modbus exception 2 (...)".
std::string round_failure_text(const RoundOutcome& outcome, const std::string& line_error);

struct CommandOutcome {
  int start_result = 0;                 ///< what the device's DeviceIoControl returned
  bool sent = false;                    ///< a write went out
  LineStatus status = LineStatus::kOk;  ///< line outcome of the write
  std::uint8_t exception_code = 0;
};

/// Starts a command on the device (calls its DeviceIoControl) and returns
/// that call's result. Runs on the thread that drives the bus.
using CommandStart = std::function<int(SPModbus& device)>;

class BusRunner {
 public:
  explicit BusRunner(Transport& line, BusOptions options = {});

  /// Adds a device on this bus; returns its slot.
  std::size_t add(DeviceHost& host);
  std::size_t size() const { return devices_.size(); }
  DeviceHost& host(std::size_t slot) const { return *devices_.at(slot).host; }

  /// Queues a command for the device in `slot`. Thread-safe: another thread
  /// may post while a round runs; the future is ready once the command's
  /// write has been answered or has failed.
  std::future<CommandOutcome> post(std::size_t slot, CommandStart start);

  /// Runs one polling round of the device in `slot`, serving queued commands
  /// at every exchange boundary. Call from one thread only.
  RoundOutcome poll(std::size_t slot);

  /// Runs the queued commands now (between rounds).
  void serve_commands();

  /// Waits up to `duration`, serving commands posted meanwhile.
  void idle_for(std::chrono::milliseconds duration);

  bool online(std::size_t slot) const {
    return devices_.at(slot).failed_rounds < options_.offline_after;
  }
  int failed_rounds(std::size_t slot) const { return devices_.at(slot).failed_rounds; }
  /// What the line discarded during the device's exchanges, in all.
  const Discards& discarded(std::size_t slot) const { return devices_.at(slot).discarded; }

  /// Called after every exchange with its outcome (tests post commands
  /// from here to land them mid-round).
  std::function<void(std::size_t slot, const Request& request, LineStatus status)> on_exchange;

  const BusOptions& options() const { return options_; }

 private:
  struct Slot {
    DeviceHost* host = nullptr;
    int failed_rounds = 0;
    Discards discarded;
    Reply last_reply;  ///< of the device's latest exchange
  };
  struct Queued {
    std::size_t slot;
    CommandStart start;
    std::promise<CommandOutcome> done;
  };

  /// One exchange of `slot`'s pending request. Returns its status; adds
  /// what the line discarded meanwhile to `discarded` and the slot's totals.
  LineStatus run_exchange(std::size_t slot, std::uint8_t& exception_code, Discards* discarded);
  /// Runs queued commands; true when one of them was for `polling_slot`.
  bool serve_boundary(std::size_t polling_slot);
  void run_command(Queued& command);
  /// A command cut the round of `host`: start it afresh.
  void restart(RoundOutcome& outcome, DeviceHost& host);
  /// Adds what the line threw away since `before` to the device's count and
  /// to `also` (when given); true when it threw anything away.
  bool count_discards(std::size_t slot, const Discards& before, Discards* also);
  /// The read after a round's last (see poll); false when it fails the round.
  bool read_after_round(std::size_t slot, const Request& last, RoundOutcome& outcome);
  /// Sleeps `delay`, waking early when a command is posted; true then.
  bool pace(std::chrono::microseconds delay);

  Transport& line_;
  BusOptions options_;
  std::vector<Slot> devices_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Queued> queue_;
};

}  // namespace hostrt
