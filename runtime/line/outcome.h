// What an exchange came to: one status, and one table that says what each
// status means to whoever reads it (the bus, the bench tool), so no reader
// rebuilds that meaning on its own.
#pragma once

#include <cstdint>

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
  kLate,          ///< a reply doubtful: frames out of step with the requests, given up
  kNoise,         ///< the line never fell silent: the request was not sent
};

/// What each status tells about the line and the unit.
struct StatusTraits {
  LineStatus status;
  const char* key;          ///< short machine-readable name ("timeout", "crc", ...)
  const char* description;  ///< what happened, for people
  /// Something at the unit answered this request by its content (a reply
  /// or a refusal).
  bool answered;
  /// Bytes came that made no good reply: something talks, in another
  /// framing, speed or parity, or a stray.
  bool garbled;
  /// Asking once more may well succeed: the fault is the line's, not the
  /// unit's answer.
  bool worth_retry;
};

const StatusTraits& traits(LineStatus status);
/// What happened, in words for people.
const char* describe(LineStatus status);
/// A short name for machine-readable output ("timeout", "crc", ...).
const char* status_key(LineStatus status);

/// A Modbus exception code in words ("illegal data address"), or null for
/// a code that has no standard meaning.
const char* exception_words(std::uint8_t code);
/// Exceptions 10 and 11 come from a gateway, never from the controller.
bool from_gateway(std::uint8_t code);
/// The controller was busy (exception 6): worth asking again.
bool busy(std::uint8_t code);

/// What a line threw away because it belonged to no exchange of its own.
struct Discards {
  long late = 0;      ///< whole frames: late or repeated replies, other units' replies
  long noise = 0;     ///< bursts of bytes that made no frame
  long requests = 0;  ///< frames that are requests: another master talks on this line
  /// Reads whose two answers disagreed and that were asked a third time: a
  /// stray or late frame taken for one, or a register that moved between
  /// them (nothing tells which, so neither is counted as late).
  long disagreed = 0;
};

}  // namespace hostrt
