// Runs the benchmarks and prints each measured case beside its floor, as a
// ratio of CPU times within this one run. Pairs are named "<case>/floor" and
// "<case>/plugin".
//
//   zavro_bench [google benchmark flags]   the timed run and the ratio table
//   zavro_bench --count NAME N             runs case NAME N times, untimed
//                                          (for callgrind instruction counts)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the case; otherwise the run.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      times_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    char line[160];
    std::snprintf(line, sizeof line, "\n%-28s %14s %14s %8s\n", "case", "floor (ns)", "plugin (ns)",
                  "ratio");
    out << line;
    for (const auto& [name, t] : times_) {
      const auto slash = name.rfind("/floor");
      if (slash == std::string::npos) continue;
      const std::string base = name.substr(0, slash);
      const auto it = times_.find(base + "/plugin");
      if (it == times_.end()) continue;
      std::snprintf(line, sizeof line, "%-28s %14.1f %14.1f %8.2f\n", base.c_str(), t, it->second,
                    it->second / t);
      out << line;
    }
    out.flush();
  }

 private:
  std::map<std::string, double> times_;
};

int count_case(const char* name, const char* times) {
  const auto& cases = benchsupport::counted_cases();
  const auto it = cases.find(name);
  if (it == cases.end()) {
    std::cerr << "no case " << name << "; the cases are:";
    for (const auto& [case_name, run] : cases) std::cerr << ' ' << case_name;
    std::cerr << '\n';
    return 2;
  }
  it->second(std::atol(times));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--count") == 0) return count_case(argv[2], argv[3]);

  // The plug-in's diagnostics are silenced on std::cout once the plug-in is
  // loaded; the reports keep the real standard output.
  static std::ostream report_out(std::cout.rdbuf());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  reporter.SetOutputStream(&report_out);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
