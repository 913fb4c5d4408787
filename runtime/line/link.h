// A link moves bytes, nothing more: a serial port or a TCP connection,
// opened, written, read until a moment, closed. What the bytes mean is the
// framing's; when to believe them, the line's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/line/settings.h"

namespace hostrt {

class Link {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Link();

  /// Opens the link; false with `error` saying why. `timeout` bounds a
  /// connection's set-up.
  virtual bool open(std::chrono::milliseconds timeout, std::string& error) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  /// The open link's descriptor, -1 when closed.
  virtual int descriptor() const = 0;
  /// "serial /dev/ttyUSB0 9600 8N1", "tcp 127.0.0.1:502".
  virtual std::string describe() const = 0;

  /// Writes all of `bytes` by `until`; false with errno set (ETIMEDOUT
  /// when the far end takes nothing more by then).
  bool write(const std::uint8_t* bytes, std::size_t size, Clock::time_point until);
  /// Reads what arrives until `until` into `into`: the number of bytes
  /// read, 0 when none came by then, -1 when the link is lost (errno set).
  int read_until(std::vector<std::uint8_t>& into, Clock::time_point until);

  /// Time `bytes` characters take on the wire; 0 where no wire clock is
  /// known (a TCP stream, even one a converter puts on a serial line).
  virtual std::chrono::microseconds wire_time(std::size_t /*bytes*/) const { return {}; }
  /// The silence a serial line keeps between frames (3.5 characters).
  virtual std::chrono::microseconds silence() const { return {}; }

  /// A connection the peer closed while idle (a gateway's idle time-out)
  /// is found here, before a request would be lost on it: true when the
  /// link was closed for it.
  virtual bool closed_while_idle() { return false; }
  /// Serial links: moves the open port to another speed and framing in
  /// place, as a scan does between tries. False with `error` otherwise.
  virtual bool change_setting(const SerialSettings& settings, std::string& error);

 protected:
  /// A read of 0 bytes from a readable descriptor: the peer is gone (a
  /// socket), or nothing yet (some serial drivers).
  virtual bool eof_is_loss() const = 0;
  /// One write(2) or send(2) of what is left.
  virtual long write_some(const std::uint8_t* bytes, std::size_t size) = 0;
};

std::unique_ptr<Link> make_serial_link(const SerialSettings& settings);
std::unique_ptr<Link> make_tcp_link(const TcpSettings& settings);

}  // namespace hostrt
