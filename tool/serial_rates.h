// The line speeds the tool opens a serial port at: the Modbus side's table.
#pragma once

#include "modbus/serial_rates.h"

namespace zavroctl {

using modbus::find_serial_rate;
using modbus::kSerialRates;
using modbus::serial_rate_list;
using modbus::SerialRate;

}  // namespace zavroctl
