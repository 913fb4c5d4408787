// A wall clock the tests set. It replaces the C library's time(), which the
// Boost second clock reads, for the whole test process, the loaded plug-in
// included, so a test can end rounds in chosen seconds without sleeping.
#pragma once

#include <ctime>

namespace test_clock {

/// Local time (in the process's TZ) as seconds since the epoch.
std::time_t local(int year, int month, int day, int hour, int minute, int second);

/// While alive, the clock stands still at the set time; then it runs again.
class Frozen {
 public:
  explicit Frozen(std::time_t at);
  ~Frozen();
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  void set(std::time_t at);
  void advance(std::time_t seconds);
};

}  // namespace test_clock
