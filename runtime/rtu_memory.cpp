// The serial port taken for this process alone, and what the line remembers
// across exchanges and processes (line_memory.h): how a line opens after the
// last process, and what each exchange leaves for the next one.
#include <sys/ioctl.h>

#include "runtime/rtu_line.h"

namespace hostrt {

RtuTransport::~RtuTransport() {
  // Closed here, while this line's own steps on closing can still run.
  close();
}

std::string RtuTransport::setting_token() const {
  return std::to_string(settings_.baud) + "-" + std::to_string(settings_.data_bits) +
         settings_.parity + std::to_string(settings_.stop_bits) + "-" +
         std::to_string(timeout_ms_) + "ms";
}

bool RtuTransport::precheck() {
  memory_.set_line(setting_token(), timeout_ms_, guard_time());
  std::string refusal;
  if (memory_.take(settings_.path, refusal)) return true;
  error_ = describe_line() + ": " + refusal;
  return false;
}

void RtuTransport::take_exclusively() {
  const int fd = descriptor();
  if (fd >= 0) ::ioctl(fd, TIOCEXCL);
}

void RtuTransport::on_closing() {
  // The exclusive mark stays with the device while any descriptor of it is
  // open (a pseudo-terminal's other side): the next opener must not find it.
  const int fd = descriptor();
  if (fd >= 0) ::ioctl(fd, TIOCNXCL);
}

void RtuTransport::open_as_left() {
  const LineMemory::Opening& opening = memory_.opening();
  for (const auto& [unit, latencies] : opening.latencies) {
    for (const auto latency : latencies) learn_latency(unit, latency);
  }
  // Without a record of a clean end a guard ago, a late reply to a request
  // sent before this line was opened (another process's) may be on its way.
  guard_needed_ = opening.guard_owed;
  last_heard_ = opening.quiet_since;
}

void RtuTransport::settled(LineStatus status, const Exchange& x) {
  if (status == LineStatus::kDisconnected) return;
  // An exception answers the request (the guard after it is the line's);
  // anything else but a clean reply leaves it unanswered.
  const bool answered = status == LineStatus::kOk || status == LineStatus::kException;
  memory_.ended(x.unit, answered, status == LineStatus::kOk, x.replied_at - x.sent_at,
                Clock::now());
}

}  // namespace hostrt
