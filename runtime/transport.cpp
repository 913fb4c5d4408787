/*
 * Gives each line outcome its texts, plays a register map as a bus, and drives a device's pending
 * request over whichever bus it is handed. run_exchange passes a good reply to the device through
 * the host, or drops the request and tells the device of the error. run_exchanges repeats that for
 * as long as the host has a request pending after a delivery, up to its limit.
 */
#include "runtime/transport.h"

#include "modbus/protocol.h"

namespace hostrt {

Transport::~Transport() {}

namespace {

struct StatusText {
  LineStatus status;
  const char* key;          ///< short machine-readable name
  const char* description;  ///< what happened, for people
};

constexpr StatusText kStatusTexts[] = {
    {LineStatus::kOk, "ok", "ok"},
    {LineStatus::kTimeout, "timeout", "no reply (time-out)"},
    {LineStatus::kCrcError, "crc", "reply failed its CRC check"},
    {LineStatus::kMalformed, "malformed", "malformed reply"},
    {LineStatus::kException, "exception", "controller refused the request (Modbus exception)"},
    {LineStatus::kDisconnected, "disconnected", "connection lost"},
    {LineStatus::kLate, "late", "reply doubtful: bytes came outside their exchange, discarded"},
    {LineStatus::kNoise, "noise", "the line never fell silent: request not sent"},
};

// Null for a status missing from the table; both callers then answer "unknown", so a new
// LineStatus needs its row here.
const StatusText* text_of(LineStatus status) {
  for (const StatusText& t : kStatusTexts)
    if (t.status == status) return &t;
  return nullptr;
}

}  // namespace

const char* describe(LineStatus status) {
  const StatusText* t = text_of(status);
  return t ? t->description : "unknown";
}

const char* status_key(LineStatus status) {
  const StatusText* t = text_of(status);
  return t ? t->key : "unknown";
}

LineStatus ScriptedBus::exchange(int /*unit*/, const Request& request, Reply& reply) {
  log.push_back(request);
  // Each exchange uses up one entry. A queued kOk lets its exchange through, so {kOk, kTimeout}
  // fails the second one. A fault returns before the registers are touched: the write is logged
  // but not stored.
  if (!faults.empty()) {
    const LineStatus fault = faults.front();
    faults.pop_front();
    if (fault != LineStatus::kOk) return fault;
  }
  switch (request.kind) {
    case RequestKind::kRead: {
      auto it = registers.find(request.address);
      reply.value = it == registers.end() ? 0 : it->second;
      reply.value2 = 0;
      break;
    }
    case RequestKind::kWriteSingle:
      registers[request.address] = request.values.at(0);
      reply.value = request.values.at(0);
      reply.value2 = static_cast<std::uint16_t>(request.address);
      break;
    case RequestKind::kWriteMultiple:
      for (std::size_t i = 0; i < request.values.size(); ++i) {
        registers[request.address + static_cast<int>(i)] = request.values[i];
      }
      // A multiple write answers with its function code and the requested count, not with a
      // register value.
      reply.value = modbus::kWriteMultipleRegisters;
      reply.value2 = static_cast<std::uint16_t>(request.count);
      break;
  }
  // The registers already hold what was asked for; only the reply is replaced, as a whole.
  if (request.kind != RequestKind::kRead && !echo_overrides.empty()) {
    reply = echo_overrides.front();
    echo_overrides.pop_front();
  }
  return LineStatus::kOk;
}

LineStatus run_exchange(DeviceHost& host, Transport& bus, Reply& reply) {
  const LineStatus status = bus.exchange(host.device()->modbus_unit_, *host.pending, reply);
  if (status == LineStatus::kOk) {
    host.deliver(reply.value, reply.value2);
  } else {
    // Dropped before on_error() runs, so that a request made from there would not be wiped.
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

}  // namespace hostrt
