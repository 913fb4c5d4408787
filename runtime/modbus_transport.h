// Real lines for the stand-in host: Modbus RTU over a serial device and
// Modbus TCP to a server or an RS-485 gateway. libmodbus opens them (serial
// settings, connection); requests and replies pass here, raw, and are checked
// here, because libmodbus would turn an echo of another value into a library
// error (the device must see it) and restarts its time-outs with every byte.
//
// What a line may take for a reply, and what it throws away, are the line
// rules in docs/line.md ("How the line is driven"); that list is their one
// statement, and the code names each rule where it applies. Each family of
// rules has a room of its own, which the exchange here only asks:
//   modbus_pdu.*       the bytes of a request and the check of its reply
//   rtu_line.*         RTU framing and timing, listening behind a reply
//   rtu_guard.cpp      what a serial line waits out before it sends
//   rtu_echo.*         the RS-485 adapter's echo of each request
//   tcp_line.cpp       MBAP framing and transaction ids
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modbus/protocol.h"
#include "runtime/modbus_pdu.h"
#include "runtime/transport.h"

struct _modbus;  // libmodbus' context (modbus_t)

namespace hostrt {

struct SerialSettings {
  std::string path;
  int baud = 9600;
  char parity = 'N';  ///< 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
  int response_timeout_ms = 1000;
  /// The adapter is known to echo every request (its receiver stays on while
  /// it sends): the echo is expected and stripped from the start. Without
  /// it the line learns it from its first read (or multiple write), and
  /// reads the register first when that is a single write.
  bool local_echo = false;
};

struct TcpSettings {
  std::string host = "127.0.0.1";
  int port = 502;
  int response_timeout_ms = 1000;
};

/// What a trace sees of a line: the bytes that went out, those that came
/// in, and the end of each exchange with what the line made of it.
struct LineEvent {
  enum class Kind : std::uint8_t { kSent, kReceived, kEnded };
  Kind kind = Kind::kSent;
  std::chrono::steady_clock::time_point at;
  int unit = 0;
  const std::uint8_t* bytes = nullptr;  ///< kSent, kReceived: the bytes as on the wire
  std::size_t size = 0;
  LineStatus status = LineStatus::kOk;  ///< kEnded: the exchange's outcome
  Discards discarded;                   ///< kEnded: what the exchange threw away
};

class ModbusTransport : public Transport {
 public:
  using Clock = std::chrono::steady_clock;
  using Observer = std::function<void(const LineEvent&)>;

  ~ModbusTransport() override;
  ModbusTransport(const ModbusTransport&) = delete;
  ModbusTransport& operator=(const ModbusTransport&) = delete;

  /// Opens the line now; it is otherwise opened by the first exchange and
  /// reopened by the next exchange after it was lost. False, with
  /// last_error() saying why, when it cannot be opened.
  bool open();
  void close();
  bool is_open() const { return ctx_ != nullptr; }
  /// The open line's file descriptor, -1 when closed (to ask the device
  /// what it was set to without opening it again).
  int descriptor() const;

  /// One request and its reply, by the rules above. A lost connection or
  /// device is reported as kDisconnected and reopened by the next call.
  LineStatus exchange(int unit, const Request& request, Reply& reply) override;
  Discards discarded() const override { return discards_; }

  /// What the last failure was, in words (empty after a good exchange).
  const std::string& last_error() const { return error_; }
  /// "serial /dev/ttyUSB0 9600 8N1" or "tcp 127.0.0.1:502".
  virtual std::string describe_line() const = 0;
  /// How long the next exchanges wait for a reply.
  void set_response_timeout_ms(int ms);
  int response_timeout_ms() const { return timeout_ms_; }
  /// The longest an exchange of `request` waits, from the request going out.
  std::chrono::microseconds deadline_for(const Request& request) const;
  /// How long an exchange of `request` waits when nothing at all arrives:
  /// the response time-out plus the wire time of the request and of its
  /// reply.
  std::chrono::microseconds silent_wait_for(const Request& request) const;
  /// Times the line was (re)opened.
  int opens() const { return opens_; }
  /// Whether the adapter echoes the requests (declared or learnt).
  virtual bool adapter_echoes() const { return false; }
  /// How the line opened after the last process on it, in words (a serial
  /// line: the record found and what it spared); empty where nothing is kept.
  virtual std::string opening_note() const { return std::string(); }
  /// Serial lines: moves the open line to another speed and framing in
  /// place, as a scan does between tries. That is no fresh line: it keeps
  /// no opening guard, and a guard owed to a unit that stayed silent at the
  /// old setting is dropped (a late frame sent at another setting cannot
  /// pass as a frame at this one, and one from that unit is refused by its
  /// address), while a guard owed because bytes were heard is still paid.
  /// False, with last_error(), when the line cannot be reopened or is no
  /// serial line.
  virtual bool change_setting(const SerialSettings& settings);
  /// Watches every byte of the line (a trace); unset, the line only tests
  /// that it is.
  void set_observer(Observer observer) { observer_ = std::move(observer); }

 protected:
  explicit ModbusTransport(int timeout_ms) : timeout_ms_(timeout_ms) {}

  /// Checks what libmodbus would report vaguely (an unknown host name);
  /// false with `error_` set when the line cannot be opened.
  virtual bool precheck() { return true; }
  /// A new, unconnected libmodbus context for this line.
  virtual ::_modbus* make_context() = 0;
  /// One exchange as the line sees it.
  struct Exchange {
    int unit = 0;
    const Request* request = nullptr;
    Clock::time_point sent_at;       ///< just before the request was handed to the line
    Clock::time_point silent_until;  ///< nothing at all by then: a time-out
    Clock::time_point deadline;      ///< the exchange ends by then whatever arrives
    Clock::time_point replied_at;    ///< when the reply taken was complete
    bool heard = false;              ///< bytes of this exchange arrived (the adapter's echo aside)
  };

  /// Readies the line for `request` to `unit`; kOk to send it, else the
  /// exchange ends unsent with that status (`error_` set).
  virtual LineStatus prepare(int unit, const Request& request) = 0;
  /// Sends one request ADU; the framing is the subclass's.
  virtual bool send_request(int unit, const std::vector<std::uint8_t>& pdu) = 0;
  /// Receives the reply to the request just sent; kOk with the reply's PDU
  /// in `pdu` and `x.replied_at` set, else the failure with `error_` set.
  virtual LineStatus receive(Exchange& x, std::vector<std::uint8_t>& pdu) = 0;
  /// Called with the decoded outcome (or the unsent one, `x.request` then
  /// null); returns the exchange's final one. A good reply is listened
  /// behind until `listen_until` (and the line's own margin).
  virtual LineStatus settle(LineStatus status, const Exchange& /*x*/,
                            Clock::time_point /*listen_until*/) {
    return status;
  }
  /// Called when the line has just been opened.
  virtual void on_open() {}
  /// Called just before the open line is closed.
  virtual void on_closing() {}
  /// Called with the final outcome of an exchange whose request went out.
  virtual void settled(LineStatus /*status*/, const Exchange& /*x*/) {}
  /// Takes `latency` as a reply latency of `unit` learnt elsewhere (an
  /// earlier process on the line).
  void learn_latency(int unit, Clock::duration latency);
  /// Wire time of `bytes` characters (0 where the line has no speed).
  virtual std::chrono::microseconds wire_time(std::size_t bytes) const {
    (void)bytes;
    return std::chrono::microseconds(0);
  }
  /// Forgets what the subclass buffered for the connection just closed.
  virtual void on_close() {}
  /// Until when a good reply to a unit's first read (no latency known yet)
  /// is listened behind: by default to the end of its time-out.
  virtual Clock::time_point first_read_listen_until(const Exchange& x) const {
    return x.silent_until;
  }

  /// Reads what arrives until `until` into `into`: the number of bytes
  /// read, 0 when none came by then, -1 when the line is lost (errno set).
  int read_some(std::vector<std::uint8_t>& into, Clock::time_point until);
  /// Counts what was discarded: frames of other exchanges, bursts of bytes
  /// that were no frame.
  void count_discarded(long late_frames, long noise_bursts);
  /// Ends the exchange with `status`, `what` as the error.
  LineStatus fail(LineStatus status, const std::string& what);
  /// exchange() without telling the observer its end.
  LineStatus exchange_unobserved(int unit, const Request& request, Reply& reply);
  /// Opens the line without calling on_open() (a change of setting).
  bool reopen_quietly();
  /// Tells the observer, if any, what went out or came in.
  void observe(LineEvent::Kind kind, const std::uint8_t* bytes, std::size_t size) {
    if (observer_) observer_({kind, Clock::now(), unit_, bytes, size, LineStatus::kOk, {}});
  }

  ::_modbus* ctx_ = nullptr;
  std::string error_;
  int timeout_ms_;
  /// Whether a read of 0 bytes after the descriptor polled readable means
  /// the peer is gone (a socket), or nothing yet (a serial line).
  bool eof_is_loss_ = false;

 private:
  /// The latest reply latencies of one unit (request handed over to reply
  /// complete), of replies that were delivered.
  struct Latencies {
    static constexpr int kKept = 8;
    Clock::duration samples[kKept] = {};
    int count = 0, next = 0;
    void add(Clock::duration d);
    Clock::duration longest() const;
  };
  /// Until when a good reply of `x` is listened behind: this unit's longest
  /// recent latency after the request, or for a read of a unit with none
  /// yet, the line's first_read_listen_until().
  Clock::time_point listen_until(const Exchange& x) const;

  int opens_ = 0;
  int unit_ = 0;  ///< of the exchange under way, for the observer
  Observer observer_;
  bool quiet_open_ = false;
  Discards discards_;
  std::map<int, Latencies> latencies_;
};

std::unique_ptr<ModbusTransport> make_rtu_transport(const SerialSettings& settings);
std::unique_ptr<ModbusTransport> make_tcp_transport(const TcpSettings& settings);

}  // namespace hostrt
