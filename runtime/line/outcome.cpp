#include "runtime/line/outcome.h"

#include "modbus/protocol.h"

namespace hostrt {

namespace {

constexpr StatusTraits kTraits[] = {
    // status, key, description, answered, garbled, worth_retry
    {LineStatus::kOk, "ok", "ok", true, false, false},
    {LineStatus::kTimeout, "timeout", "no reply (time-out)", false, false, true},
    {LineStatus::kCrcError, "crc", "reply failed its CRC check", false, true, true},
    {LineStatus::kMalformed, "malformed", "malformed reply", false, true, true},
    {LineStatus::kException, "exception", "controller refused the request (Modbus exception)", true,
     false, false},
    {LineStatus::kDisconnected, "disconnected", "connection lost", false, false, true},
    {LineStatus::kLate, "late", "reply doubtful: frames out of step with the requests, discarded",
     false, false, true},
    {LineStatus::kNoise, "noise", "the line never fell silent: request not sent", false, true,
     true},
};

struct ExceptionText {
  std::uint8_t code;
  const char* words;
};

constexpr ExceptionText kExceptions[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10,
     "gateway path unavailable: the gateway has no path to that unit (its routing or serial "
     "port settings)"},
    {11, "gateway target device failed to respond: nothing answered the gateway at that unit"},
};

}  // namespace

const StatusTraits& traits(LineStatus status) {
  for (const StatusTraits& t : kTraits)
    if (t.status == status) return t;
  return kTraits[0];
}

const char* describe(LineStatus status) { return traits(status).description; }
const char* status_key(LineStatus status) { return traits(status).key; }

const char* exception_words(std::uint8_t code) {
  for (const ExceptionText& e : kExceptions)
    if (e.code == code) return e.words;
  return nullptr;
}

bool from_gateway(std::uint8_t code) {
  return code == modbus::kGatewayPathUnavailable || code == modbus::kGatewayTargetFailed;
}

bool busy(std::uint8_t code) { return code == modbus::kServerBusy; }

}  // namespace hostrt
