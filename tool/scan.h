// zavroctl scan: finds the controllers on a line, their unit, the line
// settings they talk at and the register pages that hold their registers.
#pragma once

#include <string>
#include <vector>

#include "tool/cli.h"

namespace zavroctl {

/// Rates a scan tries, most common first.
constexpr int kScanRates[] = {9600, 19200, 4800, 38400, 2400, 57600, 115200};
constexpr char kScanParities[] = {'N', 'E', 'O'};
/// Time a try waits for its reply unless --response-timeout says otherwise.
constexpr int kScanResponseTimeoutMs = 100;

int scan_main(const Options& options);

}  // namespace zavroctl
