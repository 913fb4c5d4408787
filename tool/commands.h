// zavroctl switch / set / write: the friendly names, the command bodies the
// device expects, and the wait for the controller's echo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/names.h"
#include "tool/session.h"
#include "zavrocontroller/io_codes.h"

namespace zavroctl {

/// A number as a user writes a register or a value: decimal (signed when
/// `low` is negative) or 0x hexadecimal, from `low` to `high`. Throws Failure
/// (usage) naming `what`.
long parse_number(const std::string& what, const std::string& text, long low, long high);

/// Body of code 320 for a device in `mode`: the identifier itself in mode 1,
/// else a JSON object with "signal_id".
std::string switch_body(const std::string& signal_id, int mode);
/// Body of code 310: {"signal_id":...,"SetValue":...}.
std::string set_point_body(const std::string& signal_id, long value);
/// Raw body of 206 / 210: 16-bit words in the processor's byte order.
std::vector<std::uint16_t> write_body(int address, const std::vector<std::uint16_t>& values);

/// How a command ended, as the tool reports it.
struct CommandReport {
  int code = 0;
  int start_result = 0;                    ///< the device's DeviceIoControl result
  int result = zavro::io::kResultPending;  ///< the device's result query
  bool sent = false;                       ///< a write went out
  hostrt::LineStatus line = hostrt::LineStatus::kOk;
  std::uint8_t exception_code = 0;
  std::string line_error;  ///< the line's own words for a failure

  /// "confirmed", "failed" or "no reply".
  const char* verdict() const;
  /// 0 confirmed, 1 failed, 2 no reply.
  int exit_status() const;
  /// Why, in a sentence, when not confirmed.
  std::string reason() const;
};

/// Sends `code` with `body` through the device's DeviceIoControl on the bus,
/// waits for the echo and asks the device for the result.
CommandReport run_command(Session& session, Device& device, int code, const void* body,
                          int body_length);

/// A command checked and built from the command line, before any line or
/// device exists (a typo starts nothing).
struct PreparedCommand {
  int code = 0;
  std::string body;       ///< for 206, 210, 310
  std::string switch_id;  ///< for 320: the body depends on the device's mode
};

/// Checks and builds the command that `options` names. Throws Failure
/// (usage) for an unknown name or a bad number.
PreparedCommand prepare_command(const Options& options);

/// Runs a prepared command on `device`.
CommandReport run_prepared(Session& session, Device& device, const PreparedCommand& command);

/// The `switch`, `set` and `write` commands of the tool.
int command_main(Session& session, const Options& options, const PreparedCommand& command);

/// One-line text of a report, or its JSON line with --json.
std::string format_report(const CommandReport& report, bool json);

}  // namespace zavroctl
