// The simulator as a program of its own. zavrosim and `zavroctl simulate`
// both serve through this one entry, so they start, listen and stop alike.
#pragma once

#include <functional>
#include <string>

#include "sim/simulator.h"

namespace zsim {

/// Where a standalone simulator listens.
struct Listen {
  bool pty = true;    ///< a new pseudo-terminal pair; otherwise TCP
  int tcp_port = 0;   ///< TCP on 127.0.0.1:`tcp_port`; 0 picks a free port
  SerialLine serial;  ///< a serial device instead of both, when it names one
  /// TCP carries RTU frames, as through a transparent converter, not Modbus TCP.
  bool rtu_over_tcp = false;
};

/// Serves a controller made from `options` until SIGINT or SIGTERM, then
/// stops it and returns its figures. `listening` gets the endpoint once the
/// server listens, before the wait. The stop signals are taken by the
/// calling thread alone: they are blocked before the serving threads start,
/// so those inherit the mask. Throws std::system_error when it cannot listen
/// (or open the serial device).
Controller::Stats serve_until_stopped(const Options& options, const Listen& listen,
                                      const std::function<void(const std::string&)>& listening);

}  // namespace zsim
