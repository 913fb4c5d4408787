// Shared set-up of the tests that drive the plug-in over real lines against
// the controller simulator.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/modbus_transport.h"
#include "sim/simulator.h"
#include "zavrocontroller/register_map.h"

namespace line_support {

enum class Link { kRtu, kTcp };

inline std::string link_name(Link link) { return link == Link::kRtu ? "Rtu" : "Tcp"; }

/// Stores marker(address) in every polled register of every served page, so
/// a value read back names the register it came from.
template <class Marker>
void fill_registers(zsim::Controller& sim, Marker marker) {
  for (int page : sim.options().pages) {
    for (const auto& r : zavro::kRegisterMap) {
      const int address = zavro::register_address(r, page);
      sim.set(address, marker(address));
    }
  }
}

/// A request of one register (a write multiple: of `values`).
inline hostrt::Request make_request(hostrt::RequestKind kind, int address,
                                    std::vector<std::uint16_t> values = {}) {
  hostrt::Request r;
  r.kind = kind;
  r.address = address;
  r.count = kind == hostrt::RequestKind::kWriteMultiple ? static_cast<int>(values.size()) : 1;
  r.values = std::move(values);
  return r;
}

/// A master line to the simulator's server: RTU over its pty (at a fast line
/// speed by default: the simulator answers at the speed the master sets, and
/// short silences keep the tests quick) or TCP.
inline std::unique_ptr<hostrt::ModbusTransport> connect(Link link, const zsim::Server& server,
                                                        int response_timeout_ms, int baud = 115200,
                                                        bool local_echo = false) {
  const std::string endpoint = server.endpoint();
  if (link == Link::kRtu) {
    hostrt::SerialSettings s;
    s.path = endpoint;
    s.baud = baud;
    s.local_echo = local_echo;
    s.response_timeout_ms = response_timeout_ms;
    return hostrt::make_rtu_transport(s);
  }
  hostrt::TcpSettings s;
  s.host = endpoint.substr(0, endpoint.find(':'));
  s.port = std::stoi(endpoint.substr(endpoint.find(':') + 1));
  s.response_timeout_ms = response_timeout_ms;
  return hostrt::make_tcp_transport(s);
}

/// How soon a line is clean again after a fault that keeps bytes coming for
/// `span` after its request, counted from the start of the round the fault
/// cut: a deadline for the reads ahead of it (the line's first read listens
/// behind its reply up to its time-out), the span, two guards after the
/// fault's last byte (the one that finds the line silent, or the one after a
/// guard given up because the line did not fall silent), each guard (the
/// time-out and two longest frames' wire time) under two deadlines, and two
/// deadlines for a round that load fails spuriously (a reply the scheduler
/// held past the time-out: fail-safe, and allowed within the bound).
inline std::chrono::steady_clock::duration recovery_bound(const hostrt::ModbusTransport& line,
                                                          std::chrono::milliseconds span) {
  hostrt::Request read;
  read.address = 17;
  read.count = 1;
  const auto deadline = line.deadline_for(read);
  return deadline + span + 2 * 2 * deadline + 2 * deadline;
}

/// Runs rounds (`round` returns whether one completed) until one completes or
/// `by` has passed; whether one did.
template <class Round>
bool recovers_by(std::chrono::steady_clock::time_point by, Round round) {
  while (std::chrono::steady_clock::now() < by) {
    if (round()) return true;
  }
  return false;
}

}  // namespace line_support
