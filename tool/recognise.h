// Whether a unit is this controller, told by its registers: every register
// of the map answers where the map puts it (the paged ones at the page, the
// shared ones too), and its coded registers mostly hold values of their
// tables. Scan uses it to tell controllers from other devices, the write
// commands before their first write (a write to another device changes
// something nobody meant to), and poll and watch on every record they get.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/line/line.h"
#include "tool/profile.h"

namespace zavroctl {

using hostrt::read_of;

/// One request on the line, sent once more when its reply was lost, came
/// spoilt (a bad checksum, a frame that does not fit, a TCP stream dropped
/// for one) or out of step, or said the device was busy or that a gateway
/// could not reach it: one bad exchange on a long bus says nothing of the
/// device.
hostrt::LineStatus careful_exchange(hostrt::Line& line, int unit, const hostrt::Request& request,
                                    hostrt::Reply& reply);

/// What reading a run of registers found.
struct RegisterRead {
  hostrt::LineStatus status = hostrt::LineStatus::kOk;
  std::vector<std::uint16_t> words;  ///< every register, when status is kOk
  int failed_at = -1;                ///< the first register of the read that failed
  int failed_count = 0;              ///< and how many it asked for
  std::uint8_t exception_code = 0;   ///< of that read, for kException
};

/// Reads `count` registers from `first` at `unit` in one exchange, or one
/// register at a time once the unit refused a read of several (exception 2
/// or 3, as a controller that serves no block does): that is remembered for
/// the unit for the rest of the process.
RegisterRead read_registers(hostrt::Line& line, int unit, int first, int count);

/// The words of an exception that a gateway sends about the device behind
/// it (10, 11); empty for a device's own exception.
std::string gateway_words(std::uint8_t exception_code);

/// Why `value` at `address` cannot be this controller's register `r`: a coded
/// register holding a value its table does not list; empty when it could be.
/// Codes whose table is not exhaustive (the fault code's bits combine) are
/// not judged.
std::string value_mismatch(const profile::Register& r, long long address, std::uint16_t value);

/// What reading a unit's registers found.
struct Recognition {
  enum class Kind {
    kController,  ///< every register answered, its coded ones mostly within their tables
    kOther,       ///< a Modbus device without the map's registers, or with other values
    kNotModbus,   ///< what came back makes no Modbus reply
    kBusy,        ///< the unit answered that it could not serve a read, twice
    kSilent,      ///< nothing answered, or a gateway could not reach the unit
  };
  Kind kind = Kind::kController;
  /// What tells it is not this controller; for recognise_registers also the
  /// first coded value outside its table.
  std::string why;
  /// Coded values outside their tables, each in words ("register 59
  /// (season_mode) holds 0, no 季节模式 value"): a controller set wrong.
  std::vector<std::string> strays;
  int judged = 0;  ///< coded registers whose value was judged
  /// Every register read, by address: what the unit held before anything
  /// was written.
  std::map<int, std::uint16_t> held;
  hostrt::LineStatus status = hostrt::LineStatus::kOk;  ///< of the read that told
};

/// Reads the registers of the map that are paged (`paged`) or shared, for a
/// controller on `page`, a run of consecutive registers at a time, and says
/// whether they all read as this controller's: a register that does not
/// answer stops it; every coded value outside its table is a stray, and the
/// first is `why`.
Recognition recognise_registers(hostrt::Line& line, int unit, int page, bool paged);

/// What `seen` found at `unit` on `line` (its description), in a sentence;
/// empty for a controller.
std::string found_text(const Recognition& seen, const std::string& line, int unit);

/// The whole judgement of a unit before writing to it: the paged registers
/// of `page` and the shared ones must all answer; stray coded values are
/// kept for a warning, unless most of the coded registers hold one (then
/// the registers are another device's).
Recognition recognise(hostrt::Line& line, int unit, int page);

/// The same judgement on a record the plug-in published (its registers as
/// read on `page`): empty when it reads as this controller's.
std::string record_mismatch(const std::vector<std::uint8_t>& record, int page);

/// Request frames heard on a serial line that this process did not send:
/// another master polling the unit (a host left running). Fed the line's
/// trace events; an exchange's bytes are taken apart at its end, replies
/// skipped, and a request to `unit` counted unless it is the adapter's echo
/// of ours (the same bytes, ahead of the answer).
class RequestWatch {
 public:
  explicit RequestWatch(int unit) : unit_(unit) {}
  void see(const hostrt::LineEvent& event);
  /// Request frames to the unit heard so far that were not ours.
  int foreign() const { return foreign_; }

 private:
  void take_apart();

  int unit_;
  int foreign_ = 0;
  std::vector<std::uint8_t> heard_;
  std::vector<std::uint8_t> sent_;  ///< the request of the exchange under way
};

}  // namespace zavroctl
