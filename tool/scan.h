// zavroctl scan: finds the controllers on a line, their unit, the line
// settings they talk at and the register pages that hold their registers,
// and tells a controller from another Modbus device by its registers.
#pragma once

#include <string>
#include <vector>

#include "tool/cli.h"

namespace zavroctl {

/// Units tried at every setting before the others: where controllers are
/// usually set.
constexpr int kLikelyUnits = 16;
/// A setting whose tries brought noise this often (a share of at least this
/// many tries) has a line that is noisy whatever the unit: its rate's other
/// parities would see the same, and are skipped.
constexpr int kNoisyTries = 4;

/// Bytes a try puts on the wire on a silent line: the read request and the
/// shortest reply it waits for.
constexpr int kTryBytes = 8 + 7;
/// Seconds between two progress lines when standard error is no terminal.
constexpr int kProgressSeconds = 5;
/// A search longer than this on a silent line says why, and what is quicker.
constexpr double kLongScanSeconds = 180;

int scan_main(const Plan& options);

}  // namespace zavroctl
