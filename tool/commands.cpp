/*
 * Turns a switch, set or write request into a device code with its body, sends it, and reports how
 * the controller answered. The work has two stages: prepare_command() checks names and numbers and
 * builds what it can without a session, then command_main() sets the timeout and passes the result
 * through run_prepared() to run_command(). What comes back is gathered in one CommandReport. Its
 * device result and line status decide the exit status, and the printed verdict is derived from
 * that same status.
 */
#include "tool/commands.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tool/names.h"
#include "tool/output.h"
#include "zavrocontroller/io_codes.h"

namespace zavroctl {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

/// A register number or value: decimal or 0x hexadecimal, 0..65535.
std::uint16_t word(const std::string& what, const std::string& text) {
  // The range check in parse_number() comes first, so the cast cannot cut off bits.
  return static_cast<std::uint16_t>(parse_number(what, text, 0, 0xFFFF));
}

}  // namespace

long parse_number(const std::string& what, const std::string& text, long low, long high) {
  // Hexadecimal only with its 0x: a leading zero is no octal here.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good number.
  errno = 0;
  // The base is fixed here and not left to strtol: "010" gives 10, while "0x10" has its prefix
  // skipped and gives 16.
  const long v = std::strtol(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // strtol alone would skip leading blanks and accept a plus sign; the character set refuses both.
  // It also refuses an x in decimal text, as in "-0x10" or a bare "0x".
  const bool digits_only =
      text.find_first_not_of(hex ? "0123456789abcdefABCDEFxX" : "-0123456789") == std::string::npos;
  // A lone "-" passes the character set, but strtol converts nothing and leaves end at the start,
  // so the test of *end catches it.
  if (text.empty() || !digits_only || errno != 0 || *end != '\0' || v < low || v > high) {
    throw usage_error(what + " must be a number from " + std::to_string(low) + " to " +
                      std::to_string(high) + " (decimal or 0x hexadecimal), not '" + text + "'");
  }
  return v;
}

std::string switch_body(const std::string& signal_id, int mode) {
  if (mode == 1) return signal_id;
  Json::Value body;
  body["signal_id"] = signal_id;
  return json_line(body);
}

std::string set_point_body(const std::string& signal_id, long value) {
  Json::Value body;
  body["signal_id"] = signal_id;
  // The value travels as text, not as a JSON number: -5 becomes the string "-5".
  body["SetValue"] = std::to_string(value);
  return json_line(body);
}

std::vector<std::uint16_t> write_body(int address, const std::vector<std::uint16_t>& values) {
  std::vector<std::uint16_t> body;
  // The address leads and the values follow: address 100 with values 1 and 2 gives the words 100,
  // 1, 2.
  body.push_back(static_cast<std::uint16_t>(address));
  body.insert(body.end(), values.begin(), values.end());
  return body;
}

const char* CommandReport::verdict() const {
  switch (exit_status()) {
    case kExitOk:
      return "confirmed";
    case kExitFailed:
      return "failed";
    default:
      return "no reply";
  }
}

int CommandReport::exit_status() const {
  // The device's own result outranks the line status, which is looked at only while that result is
  // neither confirmed nor failed.
  if (result == zavro::io::kResultConfirmed) return kExitOk;
  if (result == zavro::io::kResultFailed) return kExitFailed;
  // The controller answered, but with a refusal or with an echo of another
  // write (or bytes that make the echo doubtful): that is no silence.
  if (line == hostrt::LineStatus::kException || line == hostrt::LineStatus::kMalformed ||
      line == hostrt::LineStatus::kLate)
    return kExitFailed;
  return kExitNoReply;
}

std::string CommandReport::reason() const {
  if (result == zavro::io::kResultConfirmed) return std::string();
  if (result == zavro::io::kResultFailed)
    return "the controller echoed something else than was written";
  // Has to precede the switch: with nothing sent and a line status of kOk, the switch would claim
  // that an echo came.
  if (!sent) {
    return "the device wrote nothing (it answered " + std::to_string(start_result) +
           "; check the name and the device's mode)";
  }
  switch (line) {
    case hostrt::LineStatus::kException:
      return "the controller refused the write: " + line_error;
    case hostrt::LineStatus::kOk:
      return "the echo came but the device recorded no result";
    default:
      return "the line failed: " + line_error +
             " (check wiring, unit address, line settings or the server)";
  }
}

CommandReport run_command(Session& session, Device& device, int code, const void* body,
                          int body_length) {
  CommandReport report;
  report.code = code;
  // The lambda captures by reference, so it must have run before this function returns; waiting on
  // the future below ensures that. Its output value is dropped, because the result is asked for
  // separately once the outcome is in.
  auto future = session.bus().post(device.slot, [&](SPModbus&) {
    std::int32_t out = 0;
    int out_size = 0;
    return device.io_control(code, body, body_length, &out, sizeof(out), out_size);
  });
  session.bus().serve_commands();
  const hostrt::CommandOutcome outcome = future.get();
  report.start_result = outcome.start_result;
  report.sent = outcome.sent;
  report.line = outcome.status;
  report.exception_code = outcome.exception_code;
  if (outcome.status != hostrt::LineStatus::kOk) report.line_error = session.line().last_error();
  report.result = Session::result_query(device);
  return report;
}

PreparedCommand prepare_command(const Options& options) {
  PreparedCommand c;
  // The positional arguments must have been counted already: a missing one makes at() throw
  // std::out_of_range, not a usage Failure.
  const std::string& name = options.args.at(0);
  if (options.command == "switch") {
    const zavro::SwitchCommand* row = find_switch(name);
    if (!row) {
      throw usage_error("unknown switch '" + name + "' (one of " + joined(switch_names()) +
                        ", or a signal identifier)");
    }
    c.code = zavro::io::kSwitch;
    // The body stays empty here; a filled switch_id tells run_prepared() to build it.
    c.switch_id = std::string(row->signal_id);
    return c;
  }
  if (options.command == "set") {
    const zavro::SetPointCommand* row = find_set_point(name);
    if (!row) {
      throw usage_error("unknown set point '" + name + "' (one of " + joined(set_point_names()) +
                        ", or a signal identifier)");
    }
    // Registers are 16 bits: a negative value is written as its 16-bit pattern.
    const long value = parse_number("set value", options.args.at(1), -32768, 65535);
    c.code = zavro::io::kSetPoint;
    c.body = set_point_body(std::string(row->signal_id), value);
    return c;
  }
  if (options.command != "write") throw usage_error("not a command: " + options.command);
  const std::uint16_t address = word("ADDRESS", options.args.at(0));
  std::vector<std::uint16_t> values;
  for (std::size_t i = 1; i < options.args.size(); ++i) {
    values.push_back(word("VALUE", options.args[i]));
  }
  // The last register written is address + count - 1: one value at 65535 fits, two would reach
  // 65536 and are refused.
  if (static_cast<long>(address) + static_cast<long>(values.size()) - 1 > 0xFFFF) {
    throw usage_error("the values run past register 65535");
  }
  const std::vector<std::uint16_t> words = write_body(address, values);
  c.code = values.size() == 1 ? zavro::io::kRawWriteSingle : zavro::io::kRawWriteMultiple;
  // The string serves as a byte container. The length is given explicitly because the words may
  // hold zero bytes, which would end a C string early.
  c.body.assign(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint16_t));
  return c;
}

CommandReport run_prepared(Session& session, Device& device, const PreparedCommand& command) {
  // The switch body's form depends on the device's mode, known once configured.
  const std::string body =
      command.switch_id.empty() ? command.body : switch_body(command.switch_id, device.mode());
  return run_command(session, device, command.code, body.data(), static_cast<int>(body.size()));
}

std::string format_report(const CommandReport& report, bool json) {
  if (!json) return std::string(report.verdict()) + "\n";
  OrderedObject o("command");
  o.add("code", report.code).add("result", report.result);
  o.add("line", hostrt::status_key(report.line));
  if (report.line == hostrt::LineStatus::kException) o.add("exception", report.exception_code);
  return o.line() + "\n";
}

int command_main(Session& session, const Options& options, const PreparedCommand& command) {
  Device& device = session.device(options.device);
  // Seconds become milliseconds rounded to the nearest: 0.2506 gives 250.6 + 0.5, cut to 251. It
  // is set before the command runs because it bounds the wait for the echo.
  session.line().set_response_timeout_ms(static_cast<int>(options.timeout * 1000 + 0.5));
  const CommandReport report = run_prepared(session, device, command);
  out(format_report(report, options.json));
  // The reason goes out separately from the report, so with --json the report stays a single JSON
  // line.
  if (report.exit_status() != kExitOk) err("zavroctl: " + report.reason() + "\n");
  return report.exit_status();
}

}  // namespace zavroctl
