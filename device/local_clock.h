// The local time at one-second resolution, as the round end stamps it.
//
// The same ptime as Boost's second_clock::local_time(): the C library's local
// time, its date as a day number and its time of day as ticks. Boost builds
// it through its range-checked calendar types, whose error paths (an
// exception class and its wrappers for each field) are most of what Boost
// would add to the plug-in; the C library never hands back a field out of
// their ranges, so the checks can never fire and the value is built directly.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace zavro {

/// The ptime of a broken-down time as the C library fills one in.
inline boost::posix_time::ptime ptime_of(const std::tm& local) {
  // The Gregorian calendar's day number, counted as Boost counts it. Its
  // terms fit 32 bits up to the year five million, and a 32-bit division is
  // one instruction on the unit where a 64-bit one is a library call.
  const int month = local.tm_mon + 1;
  const int a = (14 - month) / 12;
  const int y = local.tm_year + 1900 + 4800 - a;
  const int m = month + 12 * a - 3;
  const std::int64_t day =
      local.tm_mday + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
  const std::int64_t seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;

  using Rep = boost::posix_time::ptime::time_rep_type;
  return boost::posix_time::ptime(
      Rep(day * Rep::frac_sec_per_day() +
          seconds * boost::posix_time::time_duration::ticks_per_second()));
}

inline boost::posix_time::ptime local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  if (localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return ptime_of(local);
}

}  // namespace zavro
