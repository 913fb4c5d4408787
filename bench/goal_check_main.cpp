// zavro_goal_check GOALS COUNTS [--stripped-bytes N]
// Prints every goal with its figure; exits 0 when all are met, 1 when one is
// missed or cannot be judged, 64 on a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/goal_check.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--stripped-bytes")) {
    std::cerr << "usage: zavro_goal_check GOALS COUNTS [--stripped-bytes N]\n";
    return 64;
  }
  std::optional<double> size;
  if (argc == 5) {
    char* end = nullptr;
    size = std::strtod(argv[4], &end);
    if (*argv[4] == '\0' || *end != '\0') {
      std::cerr << "zavro_goal_check: --stripped-bytes takes a number, not '" << argv[4] << "'\n";
      return 64;
    }
  }
  std::ifstream goals(argv[1]);
  std::ifstream counts_file(argv[2]);
  if (!goals || !counts_file) {
    std::cerr << "zavro_goal_check: cannot read " << (goals ? argv[2] : argv[1]) << "\n";
    return 1;
  }
  zavro::goals::Counts counts;
  std::string error;
  if (!zavro::goals::read_counts(counts_file, counts, error)) {
    std::cerr << "zavro_goal_check: " << error << "\n";
    return 1;
  }
  const zavro::goals::Verdict verdict = zavro::goals::judge(goals, counts, size);
  for (const std::string& line : verdict.lines) std::cout << line << "\n";
  return verdict.met ? 0 : 1;
}
