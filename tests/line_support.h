// Shared set-up of the tests that drive the plug-in over real lines against
// the controller simulator.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/line/line.h"
#include "runtime/transport.h"
#include "sim/simulator.h"
#include "zavrocontroller/register_map.h"

namespace line_support {

enum class Link { kRtu, kTcp, kRtuOverTcp };

inline std::string link_name(Link link) {
  return link == Link::kRtu ? "Rtu" : link == Link::kTcp ? "Tcp" : "RtuOverTcp";
}

/// Frames on the link carry no transaction id: RTU, on a wire or through a
/// converter's TCP stream.
inline bool rtu_framed(Link link) { return link != Link::kTcp; }

/// The simulator served on `link`: its pty, its Modbus TCP server, or RTU
/// frames over TCP as a converter carries them.
inline std::unique_ptr<zsim::Server> serve(Link link, zsim::Controller& sim) {
  switch (link) {
    case Link::kRtu:
      return zsim::serve_pty(sim);
    case Link::kTcp:
      return zsim::serve_tcp(sim);
    case Link::kRtuOverTcp:
      break;
  }
  return zsim::serve_rtu_over_tcp(sim);
}

/// A value that names the register it is stored in.
inline std::uint16_t marker(int address) { return static_cast<std::uint16_t>(1000 + address); }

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
inline std::unique_ptr<hostrt::Line> connect(Link link, const zsim::Server& server,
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
  return link == Link::kTcp ? hostrt::make_tcp_transport(s)
                            : hostrt::make_rtu_over_tcp_transport(s);
}

/// The line as the bus uses it, recording what went out and how long the
/// exchanges took: the longest, and all good ones together (the time good
/// exchanges take is this machine's speed, not a figure of the line).
class WireLog : public hostrt::Transport {
 public:
  explicit WireLog(hostrt::Transport& inner) : inner_(inner) {}
  hostrt::LineStatus exchange(int unit, const hostrt::Request& request,
                              hostrt::Reply& reply) override {
    sent.push_back(request);
    const auto begin = std::chrono::steady_clock::now();
    const hostrt::LineStatus status = inner_.exchange(unit, request, reply);
    const auto took = std::chrono::steady_clock::now() - begin;
    longest = std::max(longest, took);
    if (status == hostrt::LineStatus::kOk) good += took;
    return status;
  }
  hostrt::Discards discarded() const override { return inner_.discarded(); }

  std::vector<hostrt::Request> sent;
  std::chrono::steady_clock::duration longest{};  ///< the longest exchange, guard included
  std::chrono::steady_clock::duration good{};     ///< all good exchanges together

 private:
  hostrt::Transport& inner_;
};

/// How much of the line's own time a fault that keeps bytes coming for
/// `span` after its request may cost before a round completes again: a
/// deadline for the exchange it hits, the span, two guards after the
/// fault's last byte (the one that finds the line silent, or the one after
/// a guard given up because the line did not fall silent), the reads that
/// agreement asks again (three deadlines), and two rounds that load fails
/// spuriously (a reply the scheduler held past the time-out: fail-safe, and
/// allowed), each a deadline and the guard after it; each guard (the
/// time-out and two longest frames' wire time) is under two deadlines.
inline std::chrono::steady_clock::duration recovery_bound(const hostrt::Line& line,
                                                          std::chrono::milliseconds span) {
  hostrt::Request read;
  read.address = 17;
  read.count = 1;
  const auto deadline = line.deadline_for(read);
  return deadline + span + 2 * 2 * deadline + 3 * deadline + 2 * (deadline + 2 * deadline);
}

/// Runs rounds (`round` returns whether one completed) until one completes
/// or the line's own time since now passes `bound`: the wall time less what
/// the good exchanges on `wire` took. Whether one completed.
template <class Round>
bool recovers_within(std::chrono::steady_clock::duration bound, const WireLog& wire, Round round) {
  const auto start = std::chrono::steady_clock::now();
  const auto good_before = wire.good;
  while (std::chrono::steady_clock::now() - start - (wire.good - good_before) < bound) {
    if (round()) return true;
  }
  return false;
}

}  // namespace line_support
