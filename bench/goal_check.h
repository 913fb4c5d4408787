// The gate on the plug-in's cost goals (bench/goals): per-operation counts of
// the benchmark cases on the unit's build, judged against the goals' limits.
// scripts/bench.sh counts; this decides, so the decision has tests of its own.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavro::goals {

/// What one case costs per operation, as the counting driver reports it.
struct CaseCounts {
  double insns = 0;
  double sync = 0;
  double rdhwr = 0;
  double fpu = 0;
  double syscalls = 0;
  double allocs = 0;
};

/// Cases in the order counted: "round/floor", "round/plugin", "report_x" ...
using Counts = std::vector<std::pair<std::string, CaseCounts>>;

/// Reads lines "NAME INSNS SYNC RDHWR FPU SYSCALLS ALLOCS". False, with the
/// reason in `error`, on a line of any other shape.
bool read_counts(std::istream& in, Counts& counts, std::string& error);

struct Verdict {
  std::vector<std::string> lines;  ///< one a goal judged, or a reason it could not be
  bool met = true;                 ///< every goal judged and none missed
};

/// Judges every goal of `goals` (lines "CASE MEASURE LIMIT"; '#' comments and
/// blank lines skipped; CASE "*" is every case with a plug-in side). A goal
/// that names no counted case, a ratio without a floor, an unknown measure or
/// a malformed line fails the verdict like a missed goal: a gate that cannot
/// judge must not pass. `stripped_bytes` is the plug-in's size, for the goal
/// of that name.
Verdict judge(std::istream& goals, const Counts& counts, std::optional<double> stripped_bytes);

}  // namespace zavro::goals
