// zavroctl history --plot: the chosen registers over time, drawn by gnuplot.
#pragma once

#include <string>
#include <vector>

#include "tool/history.h"

namespace zavroctl {

/// Pixel columns of a plot: its width, and the most points per device a
/// panel draws twice over (the least and the greatest value of a column).
constexpr std::size_t kPlotColumns = 1000;

/// Draws `fields` (record field names, comma-separated) of the records in
/// `range` into `out` (.svg or .png), one panel per field, one line per
/// device; returns how many records it drew.
/// Temperatures in degrees, coded values as their labels on a step axis,
/// and a gap in the rounds (no record for much longer than usual) as a gap
/// in the line. Throws Failure: 64 for an unknown field or file type, 1 when
/// there is nothing to draw or gnuplot fails, 69 when gnuplot is missing.
std::size_t plot_history(const HistoryDb& db, const TimeRange& range, const std::string& fields,
                         const std::string& out);

}  // namespace zavroctl
