// zavroctl history --plot: the chosen registers over time, drawn by gnuplot.
#pragma once

#include <string>
#include <vector>

#include "tool/history.h"

namespace zavroctl {

/// Draws `fields` (record field names, comma-separated) of `rows` into
/// `out` (.svg or .png), one panel per field, one line per device.
/// Temperatures in degrees, coded values as their labels on a step axis,
/// and a gap in the rounds (no record for much longer than usual) as a gap
/// in the line. Throws Failure: 64 for an unknown field or file type, 1 when
/// there is nothing to draw or gnuplot fails, 69 when gnuplot is missing.
void plot_history(const std::vector<HistoryRow>& rows, const std::string& fields,
                  const std::string& out);

}  // namespace zavroctl
