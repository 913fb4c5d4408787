// A simulated evaporative air-cooler controller: a Modbus slave with the
// controller's register map, plausible dynamics and scriptable faults.
//
// Usable in-process (tests, the demo, the bench tool) or standalone. Serves
// Modbus RTU over a pseudo-terminal pair and Modbus TCP on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zsim {

/// What the simulator does with the next matching request instead of a
/// normal reply.
enum class FaultKind {
  kNoReply,          ///< stay silent (the master times out)
  kBadCrc,           ///< reply with a corrupted CRC (RTU) / garbled frame (TCP)
  kException,        ///< reply with a Modbus exception (code in `exception_code`)
  kWrongEcho,        ///< echo a write with a different value (or count)
  kDropConnection,   ///< TCP: close the client's connection instead of replying
};

struct Fault {
  FaultKind kind = FaultKind::kNoReply;
  int address = -1;              ///< only requests touching this address; -1 any
  int count = 1;                 ///< how many matching requests it hits
  std::uint8_t exception_code = 2;
};

struct Options {
  std::vector<int> pages = {0, 1, 2, 3};  ///< register pages served
  std::uint8_t unit = 1;                  ///< slave address answered (RTU and TCP)
  int emulate_baud = 0;       ///< >0: delay each reply by its wire time at this speed,
                              ///< 3.5-character silences included (8N1 framing)
  bool dynamics = true;       ///< temperature drift, water level, state follows switch
  double fault_rate = 0.0;    ///< random faults on this fraction of requests (soak)
  unsigned seed = 1;          ///< for the random faults and dynamics
};

/// The register file and the controller's behaviour. Thread-safe.
class Controller {
 public:
  explicit Controller(Options options = {});

  /// Register value at a Modbus address (paged registers at page*256+N).
  std::uint16_t get(int address) const;
  void set(int address, std::uint16_t value);
  /// Forces a value the controller itself would report (fault code, running
  /// state...) and keeps it there despite the dynamics until cleared.
  void pin(int address, std::uint16_t value);
  void unpin(int address);

  void inject(const Fault& fault);
  void clear_faults();

  /// Counters for tests and the soak.
  struct Stats {
    std::uint64_t requests = 0, replies = 0, faults = 0, reads = 0, writes = 0;
  };
  Stats stats() const;

  const Options& options() const { return options_; }

  // Internal: frame handling, used by the servers.
  // ... (implementation detail)

 private:
  Options options_;
  mutable std::mutex mutex_;
  // register file, pins, faults, rng ...
};

/// A running server; stops and joins its thread on destruction.
class Server {
 public:
  virtual ~Server() = default;
  /// Where a master connects: the pty slave path ("/dev/pts/N") or
  /// "127.0.0.1:PORT".
  virtual std::string endpoint() const = 0;
  virtual void stop() = 0;
};

/// Serves RTU over a new pseudo-terminal pair; the master side is the
/// simulator's, the slave path is what a master opens as its serial port.
std::unique_ptr<Server> serve_pty(Controller& controller);
/// Serves Modbus TCP on 127.0.0.1:`port` (0 picks a free port).
std::unique_ptr<Server> serve_tcp(Controller& controller, int port = 0);

}  // namespace zsim
