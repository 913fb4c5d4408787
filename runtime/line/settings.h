// What a line is opened with: the serial port and its framing of
// characters, or the TCP peer, and the response time-out both wait for.
#pragma once

#include <string>

namespace hostrt {

/// RS-485 direction control by the serial driver (TIOCSRS485): the driver
/// raises RTS while it sends, with the delays around it, for a transceiver
/// that does not switch by itself.
struct Rs485Settings {
  bool enabled = false;
  bool rts_on_send = true;  ///< RTS high while sending (else low while sending)
  int delay_before_ms = 0;  ///< RTS set this long before the first byte
  int delay_after_ms = 0;   ///< and kept this long after the last
};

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
  Rs485Settings rs485;
};

struct TcpSettings {
  std::string host = "127.0.0.1";
  int port = 502;
  int response_timeout_ms = 1000;
};

}  // namespace hostrt
