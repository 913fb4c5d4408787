// Opening a serial device the simulator serves as a controller's UART.
#pragma once

#include <termios.h>

#include "sim/simulator.h"

namespace zsim {

/// Sets `tio` raw at `line`'s speed, 8 data bits, `line`'s parity (bytes
/// with a parity error dropped) and 1 stop bit; false for a speed or parity
/// no serial driver takes.
bool set_serial_line(termios& tio, const SerialLine& line);

/// Opens `line.path` non-blocking and sets it raw at `line`'s speed, 8 data
/// bits, `line`'s parity and 1 stop bit; returns the descriptor. Throws
/// std::system_error naming the device when it cannot be opened or set, and
/// std::invalid_argument for a speed or parity no serial driver takes.
int open_serial_device(const SerialLine& line);

}  // namespace zsim
