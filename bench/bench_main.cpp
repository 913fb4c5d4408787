// Runs the benchmarks and prints each measured case beside its floor, as a
// ratio of CPU times within this one run. Pairs are named "<case>/floor" and
// "<case>/plugin".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %14s %14s %8s\n", "case", "floor (ns)", "plugin (ns)", "ratio");
    for (const auto& [name, t] : times_) {
      const auto slash = name.rfind("/floor");
      if (slash == std::string::npos) continue;
      const std::string base = name.substr(0, slash);
      const auto it = times_.find(base + "/plugin");
      if (it == times_.end()) continue;
      std::printf("%-34s %14.1f %14.1f %8.2f\n", base.c_str(), t, it->second, it->second / t);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
