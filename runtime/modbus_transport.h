// Real lines for the stand-in host: Modbus RTU over a serial device and
// Modbus TCP to a server or an RS-485 gateway, both on libmodbus.
//
// libmodbus checks a write's echo itself and would turn a controller that
// echoed something else into a library error. The device must see such an
// echo (it reports the write as failed), so requests go out raw
// (modbus_send_raw_request, or our own MBAP header for TCP) and replies come
// back raw (modbus_receive_confirmation, which reads the frame length that
// the function code implies and, on RTU, checks the CRC). Everything else a
// careful master checks is done here, in decode_reply: unit address,
// function code or its exception form, byte count and length for the request
// sent.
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
/// hands the device. An echo that differs from the request is kOk; an
/// exception reply is kException with its code; anything else that does not
/// fit the request is kMalformed.
LineStatus decode_reply(const Request& request, const std::uint8_t* pdu, std::size_t length,
                        Reply& reply);

class ModbusTransport : public Transport {
 public:
  ~ModbusTransport() override;
  ModbusTransport(const ModbusTransport&) = delete;
  ModbusTransport& operator=(const ModbusTransport&) = delete;

  /// Opens the line now; it is otherwise opened by the first exchange and
  /// reopened by the next exchange after it was lost. False, with
  /// last_error() saying why, when it cannot be opened.
  bool open();
  void close();
  bool is_open() const { return ctx_ != nullptr; }

  /// One request and its reply. Stale input is flushed first; a lost
  /// connection or device is reported as kDisconnected and reopened by the
  /// next call.
  LineStatus exchange(int unit, const Request& request, Reply& reply) override;

  /// What the last failure was, in words (empty after a good exchange).
  const std::string& last_error() const { return error_; }
  /// "serial /dev/ttyUSB0 9600 8N1" or "tcp 127.0.0.1:502".
  virtual std::string describe_line() const = 0;
  /// How long the next exchanges wait for a reply.
  void set_response_timeout_ms(int ms);
  int response_timeout_ms() const { return timeout_ms_; }
  /// Times the line was (re)opened.
  int opens() const { return opens_; }

 protected:
  explicit ModbusTransport(int timeout_ms) : timeout_ms_(timeout_ms) {}

  /// Checks what libmodbus would report vaguely (an unknown host name);
  /// false with `error_` set when the line cannot be opened.
  virtual bool precheck() { return true; }
  /// A new, unconnected libmodbus context for this line.
  virtual ::_modbus* make_context() = 0;
  /// Sends one request ADU; the framing is the subclass's.
  virtual bool send_request(int unit, const std::vector<std::uint8_t>& pdu) = 0;
  /// Receives one reply into `adu`; returns its length, 0 for a frame that
  /// is not ours, -1 on failure with errno set.
  virtual int receive_reply(int unit, std::uint8_t* adu) = 0;
  /// Where the PDU starts in a received ADU and how many trailing bytes
  /// (checksum) follow it.
  virtual int header_length() const = 0;
  virtual int trailer_length() const = 0;
  /// Called before each request goes out (the RTU line keeps its silence).
  virtual void before_send() {}
  virtual void after_receive() {}

  ::_modbus* ctx_ = nullptr;
  std::string error_;
  int timeout_ms_;

 private:
  LineStatus fail(LineStatus status, const std::string& what);
  int opens_ = 0;
};

std::unique_ptr<ModbusTransport> make_rtu_transport(const SerialSettings& settings);
std::unique_ptr<ModbusTransport> make_tcp_transport(const TcpSettings& settings);

}  // namespace hostrt
