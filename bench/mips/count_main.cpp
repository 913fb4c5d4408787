// The benchmark cases for the instruction-counting qemu plug-in: runs each
// case's operation N times between the counting markers, after one warm-up
// call, and prints a line for each case once it has run, so the plug-in's
// lines (one per case, in the same order) can be told apart:
//
//   case NAME N                   zavro_count
//   case NAME N allocs=K          zavro_count_allocs; K: heap allocations of the N operations
//
//   zavro_count[_allocs] [N [CASE...]]   every case, or the named ones; N default 100
//   zavro_count[_allocs] --list          the cases' names, one a line
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& entry : benchsupport::counted_cases())
      std::printf("%s\n", entry.first.c_str());
    return 0;
  }
  const long n = argc > 1 ? std::atol(argv[1]) : 100;
  const auto& cases = benchsupport::counted_cases();
  auto run = [n](const std::string& name, const std::function<unsigned long long(long)>& counted) {
    const unsigned long long allocations = counted(n);
    if (benchsupport::counting_allocations()) {
      std::printf("case %s %ld allocs=%llu\n", name.c_str(), n, allocations);
    } else {
      std::printf("case %s %ld\n", name.c_str(), n);
    }
    std::fflush(stdout);
  };
  if (argc <= 2) {
    for (const auto& [name, counted] : cases) run(name, counted);
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    const auto it = cases.find(argv[i]);
    if (it == cases.end()) {
      std::fprintf(stderr, "zavro_count: no case %s\n", argv[i]);
      return 2;
    }
    run(it->first, it->second);
  }
  return 0;
}
