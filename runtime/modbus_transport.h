// Real lines for the stand-in host: Modbus RTU over a serial device and
// Modbus TCP to a server or an RS-485 gateway. libmodbus opens them (serial
// settings, connection); requests and replies pass here, raw.
//
// libmodbus checks a write's echo itself and would turn a controller that
// echoed another value into a library error, while the device must see such
// an echo (it reports the write as failed). Its reads also restart their
// time-outs with every byte, so a dripping peer could hold an exchange for
// minutes. Frames are therefore read and checked here: unit address,
// function code or its exception form, byte count, length and the echo's
// address and count for the request sent, all within one deadline per
// exchange.
//
// What a line may take for a reply (RTU read replies carry no address, so
// timing is all that ties a reply to its request):
// - Deadline: an exchange ends at the response time-out plus the wire time
//   of the request and of the longest legal frame, counted from the request
//   going out; whatever trickles in after it, the exchange is a time-out.
// - RTU, after a good reply: the line is watched through the inter-frame
//   silence; bytes arriving then make the reply doubtful: it is not
//   delivered (kLate), and the guard below follows.
// - RTU, after an exchange that did not end cleanly (time-out, CRC,
//   malformed or foreign reply, kLate): before the next request everything is
//   discarded until the line has been silent for the guard, one exchange
//   deadline. A late reply within that is discarded and counted, never taken
//   for the next request's. The guard is paid only after failures, and the
//   pacing delay before the next request counts towards it.
// - RTU, bytes waiting before a read although the last exchange ended
//   cleanly: the reply taken then may have been another's, so this read is
//   given up unsent (kLate), the line guarded, and the round fails rather
//   than publish. Before a write the line is guarded and the write goes out:
//   a write's echo is checked on its own.
// - TCP: each request carries a fresh transaction id; frames with another id
//   are discarded and counted, never taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modbus/protocol.h"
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
};

struct TcpSettings {
  std::string host = "127.0.0.1";
  int port = 502;
  int response_timeout_ms = 1000;
};

/// Request PDU (function code and data) for `request`.
std::vector<std::uint8_t> encode_request(const Request& request);

/// Checks a reply PDU (function code onwards, no address, no checksum)
/// against the request that was sent and decodes it into the words the host
/// hands the device. A single write's echo with another value is kOk (the
/// device judges the value); an echo naming another register, or another
/// count for a multiple write, is kMalformed, as is anything else that does
/// not fit the request; an exception reply is kException with its code.
/// `why`, when given, says what did not fit.
LineStatus decode_reply(const Request& request, const std::uint8_t* pdu, std::size_t length,
                        Reply& reply, std::string* why = nullptr);

class ModbusTransport : public Transport {
 public:
  using Clock = std::chrono::steady_clock;

  ~ModbusTransport() override;
  ModbusTransport(const ModbusTransport&) = delete;
  ModbusTransport& operator=(const ModbusTransport&) = delete;

  /// Opens the line now; it is otherwise opened by the first exchange and
  /// reopened by the next exchange after it was lost. False, with
  /// last_error() saying why, when it cannot be opened.
  bool open();
  void close();
  bool is_open() const { return ctx_ != nullptr; }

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
  /// Times the line was (re)opened.
  int opens() const { return opens_; }

 protected:
  explicit ModbusTransport(int timeout_ms) : timeout_ms_(timeout_ms) {}

  /// Checks what libmodbus would report vaguely (an unknown host name);
  /// false with `error_` set when the line cannot be opened.
  virtual bool precheck() { return true; }
  /// A new, unconnected libmodbus context for this line.
  virtual ::_modbus* make_context() = 0;
  /// Readies the line for `request`; kOk to send it, else the exchange ends
  /// unsent with that status (`error_` set).
  virtual LineStatus prepare(const Request& request) = 0;
  /// Sends one request ADU; the framing is the subclass's.
  virtual bool send_request(int unit, const std::vector<std::uint8_t>& pdu) = 0;
  /// Receives the reply to the request just sent until `deadline`; kOk with
  /// the reply's PDU in `pdu`, else the failure with `error_` set.
  virtual LineStatus receive(int unit, Clock::time_point deadline,
                             std::vector<std::uint8_t>& pdu) = 0;
  /// Called with the decoded outcome; returns the exchange's final one.
  virtual LineStatus settle(LineStatus status) { return status; }
  /// Wire time of `bytes` characters (0 where the line has no speed).
  virtual std::chrono::microseconds wire_time(std::size_t bytes) const {
    (void)bytes;
    return std::chrono::microseconds(0);
  }
  /// Forgets what the subclass buffered for the connection just closed.
  virtual void on_close() {}

  /// Reads what arrives until `until` into `into`: the number of bytes
  /// read, 0 when none came by then, -1 when the line is lost (errno set).
  int read_some(std::vector<std::uint8_t>& into, Clock::time_point until);
  /// Counts what was discarded: frames of other exchanges, bursts of bytes
  /// that were no frame.
  void count_discarded(long late_frames, long noise_bursts);
  /// Ends the exchange with `status`, `what` as the error.
  LineStatus fail(LineStatus status, const std::string& what);

  ::_modbus* ctx_ = nullptr;
  std::string error_;
  int timeout_ms_;
  /// Whether a read of 0 bytes after the descriptor polled readable means
  /// the peer is gone (a socket), or nothing yet (a serial line).
  bool eof_is_loss_ = false;

 private:
  int opens_ = 0;
  Discards discards_;
};

std::unique_ptr<ModbusTransport> make_rtu_transport(const SerialSettings& settings);
std::unique_ptr<ModbusTransport> make_tcp_transport(const TcpSettings& settings);

}  // namespace hostrt
