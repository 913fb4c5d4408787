// What a serial line learned, kept for the next process that opens it: when
// the last request went out, whether its exchange ended cleanly or a request
// is still unanswered (to which unit, of which function, since when), and
// each unit's recent reply latencies. It lives in the port's lock file
// (port_lock.h), which only this program's processes read; still, the file
// is outside the process, so what is read back is bounded and every field
// checked, and a record that does not apply to this line (another boot, the
// device node replaced, another speed, framing or time-out) is not used: the
// line then starts as a fresh one, guarded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hostrt {

struct LineRecord {
  /// A request still unanswered: its function code names the shape of the
  /// replies it may still draw (its reply and its exception).
  struct Unanswered {
    int function = 0;
    std::int64_t sent_ns = 0;  ///< boot-clock time the request went out
  };
  struct Unit {
    std::vector<std::int64_t> latencies_us;  ///< oldest first, at most kLatencies
    std::vector<Unanswered> unanswered;      ///< at most kUnanswered
  };
  static constexpr std::size_t kLatencies = 8;
  static constexpr std::size_t kUnanswered = 4;

  std::string boot;           ///< the kernel's boot id: the times are of this boot
  std::string device;         ///< the device node's identity (device_identity())
  std::string setting;        ///< speed, framing and time-out, as the line names them
  std::int64_t sent_ns = 0;   ///< when the last request went out
  std::int64_t quiet_ns = 0;  ///< when the line was last busy (a reply or bytes heard)
  bool clean = false;         ///< the last exchange ended cleanly
  std::map<int, Unit> units;
};

/// The record as text: one fact a line, every value a number or a token.
std::string format_record(const LineRecord& record);

/// Reads back a record: false, with `why`, for anything that is not one
/// (unknown or repeated keys, values out of range, too long, times ahead of
/// `now_ns`).
bool parse_record(const std::string& text, std::int64_t now_ns, LineRecord& out, std::string& why);

/// The boot clock (CLOCK_BOOTTIME) in nanoseconds: the same in every process
/// of one boot, and it runs through a suspend.
std::int64_t boot_clock_ns();
/// The kernel's boot id, empty when it cannot be read.
std::string boot_id();
/// Names the device node at `path` as it is now (device number, inode and
/// change time): a node made anew (an adapter plugged in again, another
/// pseudo-terminal) names itself differently. Empty when it cannot be asked.
std::string device_identity(const std::string& path);

}  // namespace hostrt
