// Whether a unit is this controller, told by its registers: every register
// of the map answers, and each coded one holds a value of its table. Scan
// uses it to tell controllers from other devices, the write commands before
// their first write (a write to another device changes something nobody
// meant to), and poll and watch on every record they get.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/line/line.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

/// A one-register read of `address` (function 3).
hostrt::Request read_of(int address);

/// Whether an exchange that ended `status` had its reply garbled rather than
/// its connection lost: over TCP bytes that make no reply put the stream out
/// of step and the line drops the connection for them (the next exchange
/// reconnects), counting them as noise beyond `noise_before`. The peer did
/// answer, with no Modbus.
bool garbled_not_lost(hostrt::LineStatus status, long noise_before,
                      const hostrt::Line& line);

/// One request on the line, sent once more when its reply came spoilt (a
/// bad checksum, a frame that does not fit, a TCP stream dropped for one):
/// one bad frame on a long bus says nothing of the device.
hostrt::LineStatus careful_exchange(hostrt::Line& line, int unit,
                                    const hostrt::Request& request, hostrt::Reply& reply);

/// Why `value` at `address` cannot be this controller's register `r`: a coded
/// register holding a value its table does not list; empty when it could be.
/// Codes whose table is not exhaustive (the fault code's bits combine) are
/// not judged.
std::string value_mismatch(const zavro::RegisterSpec& r, long long address, std::uint16_t value);

/// What reading a unit's registers found.
struct Recognition {
  enum class Kind {
    kController,  ///< every register answered, every coded one within its table
    kOther,       ///< a Modbus device, but a register refused or holds no value of its table
    kNotModbus,   ///< what came back makes no Modbus reply
    kSilent,      ///< nothing answered
  };
  Kind kind = Kind::kController;
  std::string why;  ///< what was found, for all but a controller
  /// Every register read, by address: what the unit held before anything
  /// was written.
  std::map<int, std::uint16_t> held;
  hostrt::LineStatus status = hostrt::LineStatus::kOk;  ///< of the read that told
};

/// Reads the registers of the map that are paged (`paged`) or shared, for a
/// controller on `page`, and says whether they read as this controller's.
/// Stops at the first that does not.
Recognition recognise_registers(hostrt::Line& line, int unit, int page, bool paged);

/// What `seen` found at `unit` on `line` (its description), in a sentence;
/// empty for a controller.
std::string found_text(const Recognition& seen, const std::string& line, int unit);

/// recognise_registers for the paged registers of `page` and then the shared
/// ones: the whole judgement of a unit before writing to it.
Recognition recognise(hostrt::Line& line, int unit, int page);

/// The same judgement on a record the plug-in published (its registers as
/// read on `page`): empty when it reads as this controller's.
std::string record_mismatch(const std::vector<std::uint8_t>& record, int page);

}  // namespace zavroctl
