// A request as a line carries it, and the reply decoded from it, in the
// line's own terms: the line knows no host class, so it can be driven and
// tested alone.
#pragma once

#include <cstdint>
#include <vector>

namespace hostrt {

enum class RequestKind { kRead, kWriteSingle, kWriteMultiple };

struct Request {
  RequestKind kind = RequestKind::kRead;
  int address = 0;
  int count = 0;                      ///< registers read or written
  std::vector<std::uint16_t> values;  ///< written values
  int delay_ms = 0;                   ///< pacing delay requested before it
};

/// A read of `count` holding registers from `address`.
inline Request read_of(int address, int count = 1) {
  Request read;
  read.kind = RequestKind::kRead;
  read.address = address;
  read.count = count;
  return read;
}

/// A decoded reply, in the words the host hands the device (see
/// device_host.h for which words go where).
struct Reply {
  std::uint16_t value = 0;
  std::uint16_t value2 = 0;
  std::uint8_t exception_code = 0;   ///< for LineStatus::kException
  std::vector<std::uint16_t> words;  ///< every word of a read reply (the bench tool's raw read)
};

}  // namespace hostrt
