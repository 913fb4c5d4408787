// The bus seam of the stand-in host: one request, one decoded reply.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/device_host.h"

namespace hostrt {

/// Outcome of one exchange on the line. Only kOk delivers a reply; the rest
/// are told apart so callers can say what to check.
enum class LineStatus {
  kOk,
  kTimeout,       ///< no reply within the response time-out
  kCrcError,      ///< reply failed its checksum
  kMalformed,     ///< wrong unit, function, length or byte count
  kException,     ///< the controller refused with a Modbus exception
  kDisconnected,  ///< connection or device lost
  kLate,          ///< bytes came outside their exchange: a reply doubtful, given up
  kNoise,         ///< the line never fell silent: the request was not sent
};

/// What a line threw away because it belonged to no exchange of its own.
struct Discards {
  long late = 0;   ///< whole frames: late or repeated replies, other units' replies
  long noise = 0;  ///< bursts of bytes that made no frame
};

/// What happened, in words for people.
const char* describe(LineStatus status);
/// A short name for machine-readable output ("timeout", "crc", ...).
const char* status_key(LineStatus status);

/// A decoded reply, in the words the host hands the device (see
/// device_host.h for which words go where).
struct Reply {
  std::uint16_t value = 0;
  std::uint16_t value2 = 0;
  std::uint8_t exception_code = 0;   ///< for kException
  std::vector<std::uint16_t> words;  ///< every word of a read reply (the bench tool's raw read)
};

class Transport {
 public:
  virtual ~Transport();
  /// Sends `request` to slave `unit` and decodes the reply. A single write's
  /// echo of another value is still kOk: the device judges it.
  virtual LineStatus exchange(int unit, const Request& request, Reply& reply) = 0;
  /// Running totals of what the line discarded (none on a scripted bus).
  virtual Discards discarded() const { return {}; }
};

/// In-memory bus for tests: a register file that answers reads, stores and
/// echoes writes, with faults and wrong echoes that a test can queue.
class ScriptedBus : public Transport {
 public:
  LineStatus exchange(int unit, const Request& request, Reply& reply) override;

  std::map<int, std::uint16_t> registers;  ///< by address; unset reads 0
  std::deque<LineStatus> faults;           ///< outcome of the next exchanges
  std::deque<Reply> echo_overrides;        ///< replaces the next write echoes
  std::vector<Request> log;                ///< every request seen, in order
};

/// Runs the device's pending request over `bus` once, as the host does: the
/// reply (also left in `reply`) is delivered to the device; on a line failure
/// the exchange is dropped and the device's on_error() runs.
LineStatus run_exchange(DeviceHost& host, Transport& bus, Reply& reply);

/// Runs the device's pending exchanges over `bus` until none is pending, a
/// line failure happens (on_error is called and the exchange dropped), or
/// `max_exchanges` replies were delivered. Returns the last status.
LineStatus run_exchanges(DeviceHost& host, Transport& bus, int max_exchanges = 1000);

}  // namespace hostrt
