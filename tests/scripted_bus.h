// In-memory bus for tests: a register file that answers reads, stores and
// echoes writes, with faults and wrong echoes that a test can queue.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "modbus/protocol.h"
#include "runtime/transport.h"

namespace hostrt {

class ScriptedBus : public Transport {
 public:
  LineStatus exchange(int /*unit*/, const Request& request, Reply& reply) override {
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
        reply.value = modbus::kWriteMultipleRegisters;
        reply.value2 = static_cast<std::uint16_t>(request.count);
        break;
    }
    if (request.kind != RequestKind::kRead && !echo_overrides.empty()) {
      reply = echo_overrides.front();
      echo_overrides.pop_front();
    }
    return LineStatus::kOk;
  }

  std::map<int, std::uint16_t> registers;  ///< by address; unset reads 0
  std::deque<LineStatus> faults;           ///< outcome of the next exchanges
  std::deque<Reply> echo_overrides;        ///< replaces the next write echoes
  std::vector<Request> log;                ///< every request seen, in order
};

}  // namespace hostrt
