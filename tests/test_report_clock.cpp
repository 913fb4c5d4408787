#include "test_report_clock.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<bool> frozen{false};
std::atomic<std::time_t> frozen_at{0};

}  // namespace

// Exported from the executable (see the link options), so the plug-in's
// reference binds here rather than to the C library.
extern "C" time_t time(time_t* out) noexcept {
  time_t now;
  if (frozen.load()) {
    now = frozen_at.load();
  } else {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out != nullptr) *out = now;
  return now;
}

namespace test_clock {

std::time_t local(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

Frozen::Frozen(std::time_t at) {
  frozen_at.store(at);
  frozen.store(true);
}

Frozen::~Frozen() { frozen.store(false); }

void Frozen::set(std::time_t at) { frozen_at.store(at); }

void Frozen::advance(std::time_t seconds) { frozen_at.fetch_add(seconds); }

}  // namespace test_clock
