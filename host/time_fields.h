// Broken-down local time as the host hands it to devices.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/host_api.h"

#pragma pack(push, 1)
/// Seven packed bytes: year, then month, day, hour, minute, second.
struct time_fields {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
#pragma pack(pop)

static_assert(sizeof(time_fields) == 7, "time_fields is 7 packed bytes");

/// Calendar fields of a local time. A not-a-date-time value gives all zeros.
HOST_API time_fields get_ttime(const boost::posix_time::ptime& t);
