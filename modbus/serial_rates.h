// The line speeds a serial port is driven at: those the serial driver can
// set (libmodbus turns any other rate into 9600 without a word). The bench
// tool opens its port at one of them and the simulator serves a serial device
// at one of them, so both ends name the same rates.
#pragma once

#include <termios.h>

#include <string>

namespace modbus {

struct SerialRate {
  int baud;
  speed_t code;  ///< the termios constant the port reports back
};

constexpr SerialRate kSerialRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

inline const SerialRate* find_serial_rate(int baud) {
  for (const auto& r : kSerialRates) {
    if (r.baud == baud) return &r;
  }
  return nullptr;
}

/// The rate a termios speed constant stands for; 0 for none of ours.
inline int serial_rate_of(speed_t code) {
  for (const auto& r : kSerialRates) {
    if (r.code == code) return r.baud;
  }
  return 0;
}

inline std::string serial_rate_list() {
  std::string s;
  for (const auto& r : kSerialRates) s += (s.empty() ? "" : ", ") + std::to_string(r.baud);
  return s;
}

}  // namespace modbus
