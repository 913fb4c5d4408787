#include "runtime/transport.h"

namespace hostrt {

Transport::~Transport() {}

const char* describe(LineStatus status) {
  switch (status) {
    case LineStatus::kOk: return "ok";
    case LineStatus::kTimeout: return "no reply (time-out)";
    case LineStatus::kCrcError: return "reply failed its CRC check";
    case LineStatus::kMalformed: return "malformed reply";
    case LineStatus::kException: return "controller refused the request (Modbus exception)";
    case LineStatus::kDisconnected: return "connection lost";
  }
  return "unknown";
}

LineStatus ScriptedBus::exchange(int /*unit*/, const Request& request, Reply& reply) {
  log.push_back(request);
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
      reply.value = 16;
      reply.value2 = static_cast<std::uint16_t>(request.count);
      break;
  }
  if (request.kind != RequestKind::kRead && !echo_overrides.empty()) {
    reply = echo_overrides.front();
    echo_overrides.pop_front();
  }
  return LineStatus::kOk;
}

LineStatus run_exchanges(DeviceHost& host, Transport& bus, int max_exchanges) {
  LineStatus status = LineStatus::kOk;
  for (int n = 0; n < max_exchanges && host.pending; ++n) {
    const Request request = *host.pending;
    Reply reply;
    status = bus.exchange(host.device()->modbus_unit_, request, reply);
    if (status != LineStatus::kOk) {
      host.pending.reset();
      host.device()->on_error();
      return status;
    }
    host.deliver(reply.value, reply.value2);
  }
  return status;
}

}  // namespace hostrt
