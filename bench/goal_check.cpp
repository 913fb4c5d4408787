/*
 * Checks measured benchmark counts against a list of limits and reports each judgement as a line
 * of text. read_counts parses the per-case counts first; judge then walks the goals line by line,
 * looks each measure up in a table of functions and applies it to a case and, where needed, its
 * floor. Bad input ends read_counts at once, while judge notes a bad goal, fails the verdict and
 * goes on.
 */
#include "bench/goal_check.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace zavro::goals {

namespace {

/// The case's name without its side: "round/floor" -> "round".
std::string base_of(const std::string& name, bool& is_floor) {
  // A name with neither suffix, or nothing before it, comes back whole and counts as a measured
  // case, so "command_206" is its own base.
  is_floor = false;
  for (const char* side : {"/floor", "/plugin"}) {
    const std::string suffix = side;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      is_floor = suffix == "/floor";
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return name;
}

// The pointer leads into counts, so it holds only while counts is not changed; of duplicate names
// the first wins.
const CaseCounts* find_case(const Counts& counts, const std::string& name) {
  for (const auto& [n, c] : counts)
    if (n == name) return &c;
  return nullptr;
}

std::string format_judgement(bool ok, const std::string& name, const std::string& measure,
                             double value, const std::string& limit) {
  char line[160];
  std::snprintf(line, sizeof line, "%-5s %-28s %-20s %8.2f  (at most %s)", ok ? "ok" : "MISS",
                name.c_str(), measure.c_str(), value, limit.c_str());
  return line;
}

/// A measure of a case from its counts and its floor's; false when the
/// measure needs a floor the case lacks.
using Measure = double (*)(const CaseCounts& plugin, const CaseCounts* floor);
// needs_floor must be true for a row whose function reads the floor: judge tests only this flag
// before passing a pointer that may be null.
struct MeasureRow {
  const char* name;
  bool needs_floor;
  Measure value;
};
constexpr MeasureRow kMeasures[] = {
    {"ratio", true, [](const CaseCounts& p, const CaseCounts* f) { return p.insns / f->insns; }},
    {"fpu", false, [](const CaseCounts& p, const CaseCounts*) { return p.fpu; }},
    {"allocs", false, [](const CaseCounts& p, const CaseCounts*) { return p.allocs; }},
    {"allocs_beyond_floor", true,
     [](const CaseCounts& p, const CaseCounts* f) { return p.allocs - f->allocs; }},
};

const MeasureRow* find_measure(const std::string& name) {
  for (const MeasureRow& row : kMeasures)
    if (name == row.name) return &row;
  return nullptr;
}

/// A limit is a plain non-negative decimal number, and nothing else.
bool parse_limit(const std::string& text, double& limit) {
  if (text.empty()) return false;
  char* end = nullptr;
  limit = std::strtod(text.c_str(), &end);
  // The end check rejects trailing characters, as in "5x"; isfinite rejects the "inf" and "nan"
  // that strtod accepts.
  return end == text.c_str() + text.size() && std::isfinite(limit) && limit >= 0;
}

}  // namespace

bool read_counts(std::istream& in, Counts& counts, std::string& error) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string name;
    CaseCounts c;
    std::string rest;
    // The last read must fail: an eighth field makes the line malformed. Lines parsed before a bad
    // one stay in counts.
    if (!(fields >> name >> c.insns >> c.sync >> c.rdhwr >> c.fpu >> c.syscalls >> c.allocs) ||
        (fields >> rest)) {
      error = "counts line " + std::to_string(number) + " is not NAME and six numbers: " + line;
      return false;
    }
    counts.emplace_back(name, c);
  }
  return true;
}

Verdict judge(std::istream& goals, const Counts& counts, std::optional<double> stripped_bytes) {
  Verdict verdict;
  auto refuse = [&verdict](const std::string& reason) {
    verdict.lines.push_back("bench/goals: " + reason);
    verdict.met = false;
  };
  std::string line;
  int number = 0;
  while (std::getline(goals, line)) {
    ++number;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream fields(line);
    std::string want, measure, limit_text, extra;
    double limit = 0;
    if (!(fields >> want >> measure >> limit_text) || (fields >> extra) ||
        !parse_limit(limit_text, limit)) {
      refuse("line " + std::to_string(number) + " is not CASE MEASURE LIMIT: " + line);
      continue;
    }
    auto judge_one = [&](const std::string& name, double value) {
      // The small tolerance keeps floating-point rounding from failing a value that equals its
      // limit.
      const bool ok = value <= limit + 1e-9;
      verdict.lines.push_back(format_judgement(ok, name, measure, value, limit_text));
      if (!ok) verdict.met = false;
    };
    // This size comes from the caller and not from the counts, so the goal's first field serves
    // only as a label.
    if (measure == "stripped_bytes") {
      if (!stripped_bytes) {
        refuse("no size given for " + want);
      } else {
        judge_one(want, *stripped_bytes);
      }
      continue;
    }
    const MeasureRow* row = find_measure(measure);
    if (row == nullptr) {
      refuse("unknown measure " + measure + " on line " + std::to_string(number));
      continue;
    }
    bool matched = false;
    for (const auto& [name, c] : counts) {
      bool is_floor = false;
      const std::string base = base_of(name, is_floor);
      // "*" takes in each case that is not a floor, including those without a side.
      if ((want != "*" && base != want) || is_floor) continue;
      // Set before the floor check, so a case lacking its floor is not reported as missing too.
      matched = true;
      const CaseCounts* floor = find_case(counts, base + "/floor");
      if (row->needs_floor && floor == nullptr) {
        refuse(base + " has no floor for " + measure);
        continue;
      }
      judge_one(base, row->value(c, floor));
    }
    if (!matched) refuse("no case " + want);
  }
  return verdict;
}

}  // namespace zavro::goals
