// A simulated evaporative air-cooler controller: a Modbus slave with the
// controller's register map, plausible dynamics and scriptable faults.
//
// Usable in-process (tests, the demo, the bench tool) or standalone. Serves
// Modbus RTU over a pseudo-terminal pair or a serial device, Modbus TCP on
// loopback, and RTU frames over TCP as a transparent serial-to-Ethernet
// converter carries them.
//
// Behaviour a master can rely on:
// - Registers: for every served page p the paged registers 17..24, 30 and
//   35..40 at p*256+N, and the shared registers 25, 26, 28, 52..55 and 59.
//   Any other address is answered with exception 2 (illegal data address).
// - Functions: 3 (read holding registers, 1..125), 6 (write single register,
//   echoes address and value), 16 (write multiple, 1..123, echoes address and
//   count). Anything else is answered with exception 1 (illegal function); a
//   bad count or byte count with exception 3 (illegal data value).
// - Unit address: RTU answers only `Options::unit`; other units get silence,
//   broadcast 0 writes are carried out without a reply. TCP answers
//   `Options::unit`, 0 and 255; another unit gets exception 11 (gateway
//   target failed to respond), as an RS-485 gateway would answer. RTU over
//   TCP is RTU: the converter in between answers nothing itself.
// - A written value is stored as it came, or clamped to its register's
//   `Options::clamps` range; the echo is the request's either way.
// - Dynamics (with `Options::dynamics`) advance one tick per request handled
//   and on `step()`, never with wall time, and are deterministic by seed:
//   switching on moves the running state to cooling or ventilation by the
//   running mode (automatic: cooling while the temperature, in tenths, is
//   above ten times the linkage temperature, else ventilation); switching off
//   gives state 1 (off); a non-zero manual cleaning of a running unit gives
//   state 3 (cleaning); the temperature drifts by tenths towards a target of
//   the state; the water level falls while cooling and refills when low.
//   Every other register holds what was written.
// - Faults apply to the request they hit: kNoReply and kException leave the
//   register file untouched (the request is taken as lost or refused);
//   kBadCrc, the wrong echoes, kStoredException and the timing faults carry
//   the request out and spoil only its reply; kDropConnection closes the
//   TCP connection without carrying it out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "modbus/protocol.h"

namespace zsim {

/// What the simulator does with the next matching request instead of a
/// normal reply.
enum class FaultKind {
  kNoReply,         ///< stay silent (the master times out)
  kBadCrc,          ///< reply with a corrupted CRC (RTU) / garbled frame (TCP)
  kException,       ///< reply with a Modbus exception (code in `exception_code`)
  kWrongEcho,       ///< echo a write with a different value (or count)
  kDropConnection,  ///< TCP: close the client's connection instead of replying
  // Faults of timing and addressing, the ones that could make a master take
  // one reply for another's:
  kWrongEchoAddress,  ///< echo a write naming the next register (address + 1)
  kLateReply,         ///< hold the reply back `delay_ms` (past the master's time-out)
  kDuplicateReply,    ///< the previous reply again, then this one `delay_ms` later
  kForeignFirst,      ///< this reply from another unit (ours + 1), then ours `delay_ms` later
  kDrip,              ///< send the reply one byte every `delay_ms`
  // Frames a hostile line adds around a reply (the extra frame goes out at
  // once, the reply `delay_ms` after it or at the controller's response
  // time, whichever is later):
  kDecoyFirst,       ///< a reply with other values (every word + 1) ahead of ours;
                     ///< over TCP it carries this request's transaction id
  kExceptionFirst,   ///< an exception reply (code `exception_code`) ahead of ours
  kRepeatAfter,      ///< our reply, and the same frame again `delay_ms` later
  kFlood,            ///< instead of a reply, copies of the last reply without pause for
                     ///< `delay_ms` (over TCP with the previous transaction id)
  kRetagged,         ///< TCP: a gateway that gave up on the controller hands the reply, held
                     ///< back `delay_ms`, to the request it serves by then on that connection
                     ///< (its transaction id), and drops that request's own reply; RTU: a
                     ///< late reply
  kStoredException,  ///< store a write, then answer it with exception `exception_code`: a
                     ///< gateway that forwarded it and gave up waiting (11), a controller
                     ///< that took it and reports a failure (4)
};

struct Fault {
  FaultKind kind = FaultKind::kNoReply;
  int address = -1;  ///< only requests touching this address; -1 any
  int count = 1;     ///< how many matching requests it hits
  std::uint8_t exception_code = 2;
  int delay_ms = 0;  ///< for the timing faults
};

/// A register whose written values the controller clamps to [min, max].
struct Clamp {
  int address = 0;
  std::uint16_t min = 0, max = 0xffff;
};

/// A Modbus TCP gateway's transaction ids in its replies.
enum class TidQuirk {
  kNone,     ///< the request's, as it should be
  kZero,     ///< always 0
  kPlusOne,  ///< the request's + 1
};

struct Options {
  std::vector<int> pages = {0, 1, 2, 3};  ///< register pages served
  std::uint8_t unit = 1;                  ///< slave address answered (RTU and TCP)
  int emulate_baud = 0;                   ///< >0: delay each reply by its wire time at this speed,
                                          ///< 3.5-character silences included (8N1 framing)
  bool dynamics = true;                   ///< temperature drift, water level, state follows switch
  double fault_rate = 0.0;                ///< random faults on this fraction of requests (soak)
  /// Random timing faults on this fraction of requests: late replies and
  /// drips with a delay drawn from 1..timing_fault_delay_ms, duplicates and
  /// foreign replies ahead of ours by 0..second_frame_gap_ms.
  double timing_fault_rate = 0.0;
  int timing_fault_delay_ms = 0;
  int second_frame_gap_ms = 0;
  unsigned seed = 1;  ///< for the random faults and dynamics
  /// The controller's own turnaround: every reply goes out this much after
  /// the request has been received (and after its wire time, when a line
  /// speed is emulated).
  int response_ms = 0;
  /// RTU: an RS-485 adapter whose receiver stays on while the master sends:
  /// every byte the master sends comes back to it, at its wire time, ahead
  /// of any reply.
  bool adapter_echo = false;
  std::vector<Fault> faults;  ///< scripted faults the controller starts with (`inject`)
  std::vector<Clamp> clamps;  ///< written values of these registers are stored clamped

  // What the box in front of the controller does, over TCP:
  /// Each frame sent in pieces of at most this many bytes, kSegmentGap apart
  /// (0: whole), as a converter whose packing length is shorter than a frame.
  std::size_t segment_split = 0;
  /// Frames held this long after they are due and sent in one write with
  /// whatever falls due meanwhile: a stray, an extra frame, the next reply
  /// (0: at once), as a converter whose idle time is longer than the pause
  /// between two frames.
  int segment_glue_ms = 0;
  /// >0: a client that has sent and been sent nothing for this long is closed.
  int idle_close_ms = 0;
  /// One client at a time: a connection while one is served is accepted and
  /// closed at once.
  bool one_client = false;
  // Modbus TCP only:
  TidQuirk tid_quirk = TidQuirk::kNone;
  /// Non-zero: the gateway answers every request with this exception (10,
  /// path unavailable; 11, target failed to respond); nothing reaches the controller.
  std::uint8_t gateway_exception = 0;
};

/// The line a request came over: decides which faults can apply.
enum class Link { kRtu, kTcp };

/// The controller's answer to one request, before framing.
struct Response {
  enum class Action {
    kReply,   ///< send `pdu`
    kSilent,  ///< send nothing
    kDrop,    ///< close the connection (TCP)
  };
  Action action = Action::kSilent;
  std::vector<std::uint8_t> pdu;  ///< function code and data
  bool corrupt = false;           ///< spoil the frame's integrity check when sending
  // How a reply hit by a timing fault goes out:
  std::chrono::milliseconds hold{0};       ///< this much later
  std::chrono::milliseconds byte_gap{0};   ///< >0: one byte at a time, this far apart
  std::vector<std::uint8_t> first_pdu;     ///< non-empty: a frame that goes first...
  bool first_foreign = false;              ///< ... from another unit (ours + 1)
  bool first_previous = false;             ///< ... (TCP) for the previous transaction
  std::chrono::milliseconds first_gap{0};  ///< ... this long before the reply
  std::chrono::milliseconds repeat{0};     ///< >0: the reply again this much later
  std::chrono::milliseconds flood{0};      ///< >0: no reply, stale frames for this long
  bool retagged = false;                   ///< (TCP) held back, then re-tagged as kRetagged says
  std::chrono::milliseconds response{0};   ///< the controller's turnaround
};

/// The register file and the controller's behaviour. Thread-safe.
class Controller {
 public:
  explicit Controller(Options options = {});

  /// Register value at a Modbus address (paged registers at page*256+N).
  /// An address that is not served reads 0.
  std::uint16_t get(int address) const;
  /// Stores a value as a master's write would (dynamics follow); an address
  /// that is not served is ignored.
  void set(int address, std::uint16_t value);
  /// Forces a value the controller itself would report (fault code, running
  /// state...) and keeps it there despite the dynamics until cleared.
  void pin(int address, std::uint16_t value);
  void unpin(int address);
  // set() and pin() store as given; Options::clamps are the request path's.

  void inject(const Fault& fault);
  void clear_faults();

  /// Whether `address` is one of the served registers.
  bool serves(int address) const;
  /// Advances the dynamics by `ticks` time steps.
  void step(int ticks = 1);

  /// Handles one request PDU (function code and data) addressed to `unit`.
  Response handle(Link link, std::uint8_t unit, const std::uint8_t* pdu, std::size_t len);

  /// Counters for tests and the soak.
  struct Stats {
    std::uint64_t requests = 0, replies = 0, faults = 0, reads = 0, writes = 0;
  };
  Stats stats() const;

  const Options& options() const { return options_; }

 private:
  struct PageState {
    bool refilling = false;
  };
  /// The register range a request touches, when its function names one.
  struct Range {
    int first = -1, count = 0;
    bool write = false;
  };
  static Range range_of(const std::uint8_t* pdu, std::size_t len);

  bool answers_locked(Link link, std::uint8_t unit) const;
  Response handle_locked(Link link, std::uint8_t unit, const std::uint8_t* pdu, std::size_t len);
  /// Carries out a request and makes its reply (an exception when refused).
  Response carry_out_locked(const std::uint8_t* pdu, std::size_t len, const Range& range);
  Response read_locked(std::size_t len, const Range& range);
  Response write_single_locked(const std::uint8_t* pdu, std::size_t len, const Range& range);
  Response write_multiple_locked(const std::uint8_t* pdu, std::size_t len, const Range& range);
  /// Spoils a reply as `fault` says; `previous` is the reply sent before.
  static void spoil(Response& reply, const Fault& fault, const Range& range,
                    const std::vector<std::uint8_t>& previous);

  bool serves_locked(int first, int count = 1) const;
  void store_locked(int address, std::uint16_t value);
  /// A master's write: `value` stored clamped as Options::clamps say.
  void store_written_locked(int address, std::uint16_t value);
  void tick_locked();
  void settle_locked(int page);
  std::uint16_t value_locked(int address) const;
  bool take_fault_locked(Link link, bool is_write, int first, int count, Fault& out);
  bool random_fault_locked(Link link, bool is_write, Fault& out);
  std::vector<std::uint8_t> last_reply_;  ///< the last reply PDU, for kDuplicateReply

  Options options_;
  mutable std::mutex mutex_;
  std::map<int, std::uint16_t> registers_;
  std::map<int, std::uint16_t> pins_;
  std::map<int, PageState> pages_;
  std::deque<Fault> faults_;
  std::mt19937 dynamics_rng_;
  std::mt19937 fault_rng_;
  Stats stats_;
};

/// A running server; stops and joins its thread on destruction.
class Server {
 public:
  virtual ~Server() = default;
  /// Where a master connects: the pty slave path ("/dev/pts/N"), the
  /// serial device served, or "127.0.0.1:PORT".
  virtual std::string endpoint() const = 0;
  virtual void stop() = 0;
};

/// Serves RTU over a new pseudo-terminal pair; the master side is the
/// simulator's, the slave path is what a master opens as its serial port.
/// Masters may close and reopen the slave path at will. A reply never comes
/// sooner than a real line would carry it: without an emulated speed of its
/// own, replies take their wire time at the speed the master set on the
/// pseudo-terminal (11-bit characters, since a pty does not carry the
/// parity). Replies a master does not read pile up to `kMaxPtyBacklog`
/// bytes; beyond that the oldest are dropped, and stderr says so. Throws
/// std::system_error when no pseudo-terminal can be made.
std::unique_ptr<Server> serve_pty(Controller& controller);
constexpr std::size_t kMaxPtyBacklog = 16 * modbus::kMaxRtuFrame;
/// A serial device the simulator serves, driven as a controller's UART is:
/// raw, 8 data bits, the parity given, 1 stop bit.
struct SerialLine {
  std::string path;
  int baud = 9600;    ///< one of modbus::kSerialRates
  char parity = 'N';  ///< 'N', 'E' or 'O'
};
/// Serves RTU on an existing serial device: a USB RS-485 adapter, or the
/// host's end of an emulated machine's UART (a pseudo-terminal another
/// program made). The device is set to `line`'s speed and parity; its peer's
/// settings are not compared, since a real line can only garble a mismatch.
/// Throws std::system_error when the device cannot be opened or set.
std::unique_ptr<Server> serve_serial(Controller& controller, const SerialLine& line);
/// Serves Modbus TCP on 127.0.0.1:`port` (0 picks a free port). Clients are
/// served side by side: one that stops reading its replies is closed once
/// they have waited `kSendTimeout`, without holding up the others; beyond
/// `kMaxClients` connections one is closed to make room: the oldest that
/// never sent a valid request, else the one idle longest. Throws std::system_error when the port
/// cannot be bound.
std::unique_ptr<Server> serve_tcp(Controller& controller, int port = 0);
/// Serves RTU frames over TCP on 127.0.0.1:`port` (0 picks a free port), as
/// a serial-to-Ethernet converter in its transparent mode carries them:
/// address, PDU and CRC, no MBAP header. Requests are framed by their
/// function's length and their CRC wherever the stream cuts them, and
/// answered as over the pseudo-terminal (faults, timing, wire time at
/// `Options::emulate_baud`). Each connection has its own framing and gets
/// its own replies; clients are served and bounded as by serve_tcp. Throws
/// std::system_error when the port cannot be bound.
std::unique_ptr<Server> serve_rtu_over_tcp(Controller& controller, int port = 0);
constexpr int kMaxClients = 16;
constexpr std::chrono::seconds kSendTimeout{2};
/// The pause between the pieces of a frame `Options::segment_split` cuts.
constexpr std::chrono::milliseconds kSegmentGap{2};

}  // namespace zsim
