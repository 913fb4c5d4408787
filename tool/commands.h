// zavroctl switch / set / write: the friendly names, the command bodies the
// device expects, and the wait for the controller's echo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/profile.h"
#include "tool/session.h"

namespace zavroctl {

/// Body of code 320 for a device in `mode`: the identifier itself in mode 1,
/// else a JSON object with "signal_id".
std::string switch_body(const std::string& signal_id, int mode);
/// Body of code 310: {"signal_id":...,"SetValue":...}.
std::string set_point_body(const std::string& signal_id, long value);
/// Raw body of 206 / 210: 16-bit words in the processor's byte order.
std::vector<std::uint16_t> write_body(int address, const std::vector<std::uint16_t>& values);

/// Where a command writes: the device and the registers, as reports name them.
struct Target {
  std::uint32_t data_id = 0;
  int unit = 0;
  int page = 0;
  /// The address was given as it goes on the line (write): no page of the
  /// device's made it, so none is named.
  bool absolute = false;
  int address = 0;                    ///< the first register written
  const char* field = nullptr;        ///< its record field, when the register map has it
  std::vector<std::uint16_t> values;  ///< written from `address` on
};

/// What reading the written registers back after the write found.
enum class Readback {
  kNone,     ///< nothing was written: not read back
  kHolds,    ///< the registers hold what was written
  kDiffers,  ///< they hold something else
  kUnheard,  ///< the read failed
};

/// How a command ended, as the tool reports it.
struct CommandReport {
  int code = 0;
  Target target;
  int start_result = 0;                  ///< the device's DeviceIoControl result
  int result = profile::kResultPending;  ///< the device's result query
  bool sent = false;                     ///< a write went out
  hostrt::LineStatus line = hostrt::LineStatus::kOk;
  std::uint8_t exception_code = 0;
  std::string line_error;  ///< the line's own words for a failure
  Readback readback = Readback::kNone;
  std::vector<std::uint16_t> held;  ///< what the read back found
  hostrt::LineStatus readback_line = hostrt::LineStatus::kOk;
  std::uint8_t readback_exception = 0;  ///< of a read back refused

  /// What answered the write: nothing went out, a confirming echo, a refusal
  /// (an exception), or an echo that leaves the write in doubt.
  enum class Answer { kNotSent, kEchoed, kRefused, kDoubtful };
  Answer answer() const;
  /// Whether the refusal came from a gateway (exception 10, 11) rather than
  /// the controller: the write may have reached it.
  bool gateway_refusal() const;
  /// "confirmed" (echoed and read back as written), "written (echo lost)",
  /// "written (refused with exception 4)", "not held", "not written",
  /// "refused", "failed", "echoed, not read back", "unknown: nothing heard
  /// back".
  std::string verdict() const;
  /// 0 when the controller holds what was written, 1 when it does not or
  /// nothing was sent, 2 when the read back failed and nothing says which.
  int exit_status() const;
  /// Why, in a sentence, when the write is not simply confirmed.
  std::string reason() const;
};

/// Sends `code` with `body` through the device's DeviceIoControl on the bus,
/// waits for the echo and asks the device for the result.
CommandReport run_command(Session& session, Device& device, int code, const void* body,
                          int body_length);

/// Reads the target's registers on the line after the write and records
/// what they hold in `report`.
void read_back(hostrt::Line& line, CommandReport& report);

/// A command checked and built from the command line, before any line or
/// device exists (a typo starts nothing).
struct PreparedCommand {
  int code = 0;
  std::string body;       ///< for 206, 210, 310
  std::string switch_id;  ///< for 320: the body depends on the device's mode
  /// switch and set: the register written, whose address depends on the
  /// device's page; null for a raw write.
  const profile::Register* reg = nullptr;
  int address = 0;                    ///< write: the first register
  std::vector<std::uint16_t> values;  ///< what is written

  /// Where this command writes on `device`.
  Target target_on(const Device& device) const;
};

/// Check and build the command that `options` names, one per command.
/// Throw Failure (usage) for an unknown name or a bad number.
PreparedCommand prepare_switch(const Plan& options);
PreparedCommand prepare_set(const Plan& options);
PreparedCommand prepare_write(const Plan& options);
/// The command `options` names, as its row prepares it.
PreparedCommand prepare_command(const Plan& options);

/// Runs a prepared command on `device`, and reads its registers back.
CommandReport run_prepared(Session& session, Device& device, const PreparedCommand& command);

/// The `switch`, `set` and `write` commands of the tool, on a session.
int command_main(Session& session, const Plan& options, const PreparedCommand& command);

/// `switch`, `set` and `write` whole: the command checked before anything
/// is started, then run on a session of its own.
int write_main(const Plan& options);

/// How switch, set and write end: the words their line starts with.
const std::vector<WriteOutcome>& write_outcomes();

/// One-line text of a report, or its JSON line with --json.
std::string format_report(const CommandReport& report, bool json);

}  // namespace zavroctl
