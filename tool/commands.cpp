#include "tool/commands.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tool/output.h"
#include "tool/profile.h"
#include "tool/recognise.h"
#include "tool/trace.h"

namespace zavroctl {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

/// A register number or value: decimal or 0x hexadecimal, 0..65535.
std::uint16_t word(const std::string& what, const std::string& text) {
  return static_cast<std::uint16_t>(parse_whole_number(what, text, 0, 0xFFFF));
}

}  // namespace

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

namespace {

/// What a doubtful echo was, in the verdict's words: by the line's outcome,
/// or "wrong" when an echo came with something else than was written.
const char* echo_words(const CommandReport& report) {
  static const std::pair<hostrt::LineStatus, const char*> kEchoes[] = {
      {hostrt::LineStatus::kTimeout, "lost"},    {hostrt::LineStatus::kDisconnected, "lost"},
      {hostrt::LineStatus::kCrcError, "spoilt"}, {hostrt::LineStatus::kMalformed, "spoilt"},
      {hostrt::LineStatus::kNoise, "spoilt"},    {hostrt::LineStatus::kLate, "doubtful"},
  };
  for (const auto& [status, words] : kEchoes) {
    if (status == report.line) return words;
  }
  return report.result == profile::kResultFailed ? "wrong" : "unconfirmed";
}

std::string hex_address(int address) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(address));
  return text;
}

Json::Value words_json(const std::vector<std::uint16_t>& words) {
  Json::Value array(Json::arrayValue);
  for (std::uint16_t w : words) array.append(w);
  return array;
}

std::string values_text(const std::vector<std::uint16_t>& values) {
  std::string s;
  for (std::uint16_t v : values) s += (s.empty() ? "" : ", ") + std::to_string(v);
  return s;
}

/// The register map's row for a single register written that shows a number
/// (a set point, a reading): null for a code, several registers or a raw
/// address the map does not name.
const profile::Register* shown_number(const char* field, std::size_t count) {
  if (field == nullptr || count != 1) return nullptr;
  const profile::Register* r = profile::find_register(field);
  return r == nullptr || r->presentation == profile::Presentation::kCoded ? nullptr : r;
}

/// The words written, and what the controller shows for them where that is
/// another number: a set point of -5 is the word 65531, "65531 (-5 °C)".
std::string written_text(const char* field, const std::vector<std::uint16_t>& values) {
  const std::string words = values_text(values);
  const profile::Register* r = shown_number(field, values.size());
  if (r == nullptr || value_text(*r, values.front()) == words) return words;
  return words + " (" + shown_text(*r, values.front()) + ")";
}

}  // namespace

CommandReport::Answer CommandReport::answer() const {
  if (!sent) return Answer::kNotSent;
  if (line == hostrt::LineStatus::kException) return Answer::kRefused;
  return result == profile::kResultConfirmed ? Answer::kEchoed : Answer::kDoubtful;
}

bool CommandReport::gateway_refusal() const {
  return answer() == Answer::kRefused && !gateway_words(exception_code).empty();
}

namespace {

std::string refused_with(const CommandReport& report) {
  return "refused with exception " + std::to_string(report.exception_code);
}

/// The refusal in words: a gateway's as the tool words them, else the line's.
std::string refusal_words(const CommandReport& report) {
  const std::string gateway = gateway_words(report.exception_code);
  return gateway.empty() ? report.line_error : gateway;
}

}  // namespace

std::string CommandReport::verdict() const {
  const Answer a = answer();
  if (a == Answer::kNotSent) return "failed";
  switch (readback) {
    case Readback::kHolds:
      return a == Answer::kEchoed    ? "confirmed"
             : a == Answer::kRefused ? "written (" + refused_with(*this) + ")"
                                     : std::string("written (echo ") + echo_words(*this) + ")";
    case Readback::kDiffers:
      return a == Answer::kEchoed ? "not held" : a == Answer::kRefused ? "refused" : "not written";
    case Readback::kUnheard:
    case Readback::kNone:
      break;
  }
  if (a == Answer::kEchoed) return "echoed, not read back";
  return a == Answer::kRefused && !gateway_refusal() ? "refused" : "unknown: nothing heard back";
}

int CommandReport::exit_status() const {
  if (answer() == Answer::kNotSent) return kExitFailed;
  switch (readback) {
    case Readback::kHolds:
      return kExitOk;
    case Readback::kDiffers:
      return kExitFailed;
    case Readback::kUnheard:
    case Readback::kNone:
      break;
  }
  // A controller's refusal is an answer: the write most likely did not take.
  return answer() == Answer::kRefused && !gateway_refusal() ? kExitFailed : kExitNoReply;
}

std::string CommandReport::reason() const {
  const Answer a = answer();
  if (a == Answer::kNotSent) {
    return "the device wrote nothing (it answered " + std::to_string(start_result) +
           "; check the name and the device's mode)";
  }
  const std::string asked = values_text(target.values), holds = values_text(held);
  // A read refused is an answer about the register, not the line.
  const std::string unheard =
      readback_line == hostrt::LineStatus::kException
          ? "reading the register back was refused (exception " +
                std::to_string(readback_exception) + ")"
          : "reading the register back failed (" + std::string(hostrt::status_key(readback_line)) +
                "): check wiring, unit address, line settings or the server, then read it";
  if (a == Answer::kRefused) {
    const std::string refused = refused_with(*this);
    switch (readback) {
      case Readback::kHolds:
        return refused + ", but the controller holds " + holds + " as asked (" +
               refusal_words(*this) + ")";
      case Readback::kDiffers:
        return refused + ": " + refusal_words(*this) + "; the controller holds " + holds +
               ", not " + asked;
      default:
        return refused + ": " + refusal_words(*this) + "; " + unheard;
    }
  }
  if (a == Answer::kEchoed) {
    switch (readback) {
      case Readback::kHolds:
        return std::string();
      case Readback::kDiffers:
        return "the controller echoed " + asked + " but holds " + holds +
               " (a controller that keeps a value to a range of its own echoes the request)";
      default:
        return "the controller echoed the write, but " + unheard;
    }
  }
  const std::string echo = std::string("the echo was ") + echo_words(*this) +
                           (line_error.empty() ? "" : " (" + line_error + ")");
  switch (readback) {
    case Readback::kHolds:
      return echo + "; the controller holds what was written";
    case Readback::kDiffers:
      return echo + "; the controller holds " + holds + ", not " + asked;
    default:
      return echo + ", and " + unheard;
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

void read_back(hostrt::Line& line, CommandReport& report) {
  const RegisterRead read = read_registers(line, report.target.unit, report.target.address,
                                           static_cast<int>(report.target.values.size()));
  report.readback_line = read.status;
  report.readback_exception = read.exception_code;
  if (read.status != hostrt::LineStatus::kOk) {
    report.readback = Readback::kUnheard;
    return;
  }
  report.held = read.words;
  report.readback = report.held == report.target.values ? Readback::kHolds : Readback::kDiffers;
}

Target PreparedCommand::target_on(const Device& device) const {
  Target t;
  t.data_id = device.data_id;
  t.unit = device.config.unit;
  t.page = device.page();
  t.absolute = reg == nullptr;
  t.address = reg ? static_cast<int>(profile::register_address(*reg, device.page())) : address;
  t.values = values;
  // A raw write of one register the map knows on the device's page is named
  // too: "write 0x25 4" is the temperature hysteresis on page 0.
  for (const profile::Register& r : profile::kRegisters) {
    if (values.size() == 1 && profile::register_address(r, device.page()) == t.address) {
      t.field = r.field;
    }
  }
  return t;
}

PreparedCommand prepare_switch(const Plan& options) {
  PreparedCommand c;
  const std::string& name = options.args.at(0);
  const profile::Switch* row = find_switch(name);
  if (!row) {
    throw usage_error("unknown switch '" + name + "' (one of " + joined(switch_names()) +
                      ", or a signal identifier)");
  }
  c.code = profile::kSwitch;
  c.switch_id = std::string(row->signal_id);
  c.reg = row->reg;
  c.values = {row->value};
  return c;
}

PreparedCommand prepare_set(const Plan& options) {
  PreparedCommand c;
  const std::string& name = options.args.at(0);
  const profile::SetPoint* row = find_set_point(name);
  if (const std::string now = renamed_set_point(name); !row && !now.empty()) {
    throw usage_error("set " + name + " is now set " + now +
                      " (set names are the register map's field names)");
  }
  if (!row) {
    throw usage_error("unknown set point '" + name + "' (one of " + joined(set_point_names()) +
                      ", or a signal identifier)");
  }
  // Registers are 16 bits: a negative value is written as its 16-bit pattern.
  const long value = parse_whole_number("set value", options.args.at(1), -32768, 65535);
  // A value the controller has no meaning for is refused before the line
  // is opened: "set season 0" would leave a unit scan no longer knows.
  if (!options.force && !zavroctl::set_point_takes(*row, value)) {
    throw usage_error("set " + name + " takes " + set_point_values(*row) + ", not " +
                      options.args.at(1) + " (--force writes it anyway)");
  }
  c.code = profile::kSetPoint;
  c.body = set_point_body(std::string(row->signal_id), value);
  c.reg = row->reg;
  c.values = {static_cast<std::uint16_t>(value)};
  return c;
}

PreparedCommand prepare_write(const Plan& options) {
  PreparedCommand c;
  const std::uint16_t address = word("ADDRESS", options.args.at(0));
  std::vector<std::uint16_t> values;
  for (std::size_t i = 1; i < options.args.size(); ++i) {
    values.push_back(word("VALUE", options.args[i]));
  }
  if (static_cast<long>(address) + static_cast<long>(values.size()) - 1 > 0xFFFF) {
    throw usage_error("the values run past register 65535");
  }
  const std::vector<std::uint16_t> words = write_body(address, values);
  c.code = values.size() == 1 ? profile::kRawWriteSingle : profile::kRawWriteMultiple;
  c.address = address;
  c.values = values;
  c.body.assign(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint16_t));
  return c;
}

PreparedCommand prepare_command(const Plan& options) {
  return find_command(options.command)->prepare(options);
}

CommandReport run_prepared(Session& session, Device& device, const PreparedCommand& command) {
  // The switch body's form depends on the device's mode, known once configured.
  const std::string body =
      command.switch_id.empty() ? command.body : switch_body(command.switch_id, device.mode());
  CommandReport report =
      run_command(session, device, command.code, body.data(), static_cast<int>(body.size()));
  report.target = command.target_on(device);
  // The plug-in judges by the echo alone; whether the controller holds the
  // value is what the person at the command line needs, so ask it: a
  // controller that keeps a value to its own range echoes the request, and
  // one that answers with an exception may have stored it all the same.
  if (report.sent) read_back(session.line(), report);
  return report;
}

namespace {

std::string target_text(const Target& t) {
  const std::size_t n = t.values.size();
  std::string s = "device " + std::to_string(t.data_id) + " (unit " + std::to_string(t.unit) +
                  (t.absolute ? "" : ", page " + std::to_string(t.page)) + "), register" +
                  (n > 1 ? "s " : " ") + hex_address(t.address);
  if (n > 1) s += "-" + hex_address(t.address + static_cast<int>(n) - 1);
  if (t.field) s += std::string(" (") + t.field + ")";
  return s;
}

/// The members that say where a command writes.
void add_target(OrderedObject& o, const Target& t) {
  o.add("device", t.data_id).add("unit", t.unit);
  if (!t.absolute) o.add("page", t.page);
  o.add("register", t.address);
  if (t.field) o.add("field", t.field);
  o.add("values", words_json(t.values));
  // As poll's readings show it: the signed number with its unit.
  if (const profile::Register* r = shown_number(t.field, t.values.size())) {
    std::string reading = "{\"value\":" + value_text(*r, t.values.front());
    const std::string unit = profile::unit_symbol(r->unit);
    if (!unit.empty()) reading += ",\"unit\":" + json_line(Json::Value(unit));
    o.add_json("reading", reading + "}");
  }
}

}  // namespace

std::string format_report(const CommandReport& report, bool json) {
  const bool read = report.readback == Readback::kHolds || report.readback == Readback::kDiffers;
  if (!json) {
    const std::string line = report.verdict() + ": " + target_text(report.target);
    // Echoed as asked but held otherwise: both numbers, the request's first.
    const bool echoed = report.answer() == CommandReport::Answer::kEchoed;
    if (echoed && report.readback == Readback::kDiffers) {
      return line + ": written " + written_text(report.target.field, report.target.values) +
             ", the controller holds " + written_text(report.target.field, report.held) + "\n";
    }
    // Confirmed shows what was written; any other read back what is held.
    const bool shown_held = read && !echoed;
    const std::vector<std::uint16_t>& shown = shown_held ? report.held : report.target.values;
    const char* verb = !shown_held ? " = " : shown.size() > 1 ? " hold " : " holds ";
    return line + verb + written_text(report.target.field, shown) + "\n";
  }
  OrderedObject o("command");
  o.add("code", report.code).add("result", report.result);
  o.add("line", hostrt::status_key(report.line));
  if (report.line == hostrt::LineStatus::kException) o.add("exception", report.exception_code);
  add_target(o, report.target);
  o.add("verdict", report.verdict());
  // The words read back after the write; null when the read failed (and why)
  // or nothing went out.
  o.add("readback", read ? words_json(report.held) : Json::Value());
  if (report.readback == Readback::kUnheard) {
    o.add("readback_error", hostrt::status_key(report.readback_line));
  }
  return o.line() + "\n";
}

namespace {

/// Why a unit gets no write, by what the check before it found.
struct Refusal {
  Recognition::Kind kind;
  const char* found;   ///< the JSON line's "found"
  int status;          ///< the exit status
  bool forcible;       ///< --force writes all the same
  const char* advice;  ///< after "nothing was written"
};
constexpr Refusal kRefusals[] = {
    {Recognition::Kind::kOther, "other device", kExitNotController, true,
     "; --force writes anyway"},
    {Recognition::Kind::kNotModbus, "not modbus", kExitNotController, true,
     "; --force writes anyway"},
    {Recognition::Kind::kBusy, "busy", kExitNoReply, false,
     " (try again once it serves its registers)"},
    {Recognition::Kind::kSilent, "no reply", kExitNoReply, false,
     " (check wiring, unit address, line settings or the server)"},
};
/// Request frames that were not ours heard during the check: the line has
/// another master, whose polling would collide with the write and whose
/// own writes would undo it.
constexpr Refusal kOtherMaster = {Recognition::Kind::kController, "another master",
                                  kExitUnavailable, true, "; --force writes anyway"};
constexpr char kOtherMasterWords[] =
    "another master is polling this line (stop the host before commissioning)";

/// The line "not sent: …" (or its JSON line) for a write the check stopped.
void say_not_sent(const Plan& options, const Device& device, const PreparedCommand& command,
                  const Refusal& refusal, const std::string& why) {
  const Target target = command.target_on(device);
  if (options.json) {
    OrderedObject o("command");
    o.add("code", command.code);
    add_target(o, target);
    o.add("verdict", "not sent").add("found", refusal.found);
    out(o.add("why", why).line() + "\n");
  } else {
    out("not sent: " + target_text(target) + " = " + written_text(target.field, target.values) +
        "\n");
  }
}

/// Reads the unit before the first write to it: a write to a device that is
/// not this controller changes something nobody meant to, and an echo from
/// a peer that sends every byte back would read as a confirmation. On a
/// serial line it also listens for another master's requests. Returns the
/// exit status when nothing may be written, or -1 to go on.
int check_before_write(Session& session, const Plan& options, const Device& device,
                       const PreparedCommand& command) {
  hostrt::Line& line = session.line();
  const int unit = device.config.unit;
  RequestWatch watch(unit);
  const bool serial = options.line != LineKind::kTcp;
  const hostrt::Line::Observer trace = trace_observer(line, options);
  if (serial) {
    line.set_observer([&watch, &trace](const hostrt::LineEvent& e) {
      watch.see(e);
      if (trace) trace(e);
    });
  }
  const Recognition seen = recognise(line, unit, device.page());
  if (serial) line.set_observer(trace);
  const std::string where = "unit " + std::to_string(unit) + " on " + session.line_name();
  // A controller set wrong is still this controller: its stray values are
  // said, and the write goes (it may be the one that mends them).
  if (seen.kind == Recognition::Kind::kController) {
    for (const std::string& stray : seen.strays) {
      err("zavroctl: warning: " + where + ": " + stray + "\n");
    }
  }
  const Refusal* refusal = nullptr;
  std::string found = found_text(seen, session.line_name(), unit), why = seen.why;
  for (const Refusal& r : kRefusals) {
    if (r.kind == seen.kind) refusal = &r;
  }
  // Another master's frames explain whatever else the check met: its
  // requests and the controller's answers to them crowd the line.
  if (watch.foreign() > 0) {
    refusal = &kOtherMaster;
    why = std::to_string(watch.foreign()) + " request" + (watch.foreign() > 1 ? "s" : "") +
          " to unit " + std::to_string(unit) + " heard that this tool did not send";
    found = std::string(kOtherMasterWords) + " (" + why + ")";
  }
  if (refusal == nullptr) return -1;
  if (options.force && refusal->forcible) {
    err("zavroctl: --force: writing although " + found + "\n");
    return -1;
  }
  say_not_sent(options, device, command, *refusal, why);
  err("zavroctl: " + found + ": nothing was written" + refusal->advice + "\n");
  return refusal->status;
}

}  // namespace

int command_main(Session& session, const Plan& options, const PreparedCommand& command) {
  if (options.device < 0 && session.devices().size() > 1) {
    std::string ids;
    for (const Device& d : session.devices()) {
      ids += (ids.empty() ? "" : ", ") + std::to_string(d.data_id);
    }
    throw usage_error("the configuration has " + std::to_string(session.devices().size()) +
                      " devices: name the one to command with --device ID (" + ids + ")");
  }
  Device& device = session.device(options.device);
  const int refused = check_before_write(session, options, device, command);
  if (refused >= 0) return refused;
  const CommandReport report = run_prepared(session, device, command);
  out(format_report(report, options.json));
  const std::string reason = report.reason();
  if (!reason.empty()) err("zavroctl: " + reason + "\n");
  return report.exit_status();
}

int write_main(const Plan& options) {
  const PreparedCommand command = prepare_command(options);
  Session session(options);
  return command_main(session, options, command);
}

const std::vector<WriteOutcome>& write_outcomes() {
  static const std::vector<WriteOutcome> rows = {
      {"confirmed", "the controller's echo is what was written", kExitOk},
      {"failed", "the controller refused the write (its exception on stderr)", kExitFailed},
      {"no reply", "no echo came, and the register was not read back", kExitNoReply},
      {"written (echo lost)",
       "the echo left the write in doubt, lost (or spoilt, doubtful, wrong, unconfirmed), and "
       "the register read back holds what was written",
       kExitOk},
      {"not written", "after a doubtful echo the register read back holds something else",
       kExitFailed},
      {"unknown: nothing heard back", "after a doubtful echo the read back failed too",
       kExitNoReply},
      {"not sent",
       "the check before the write found another device or a peer that speaks no Modbus, or "
       "nobody answered it (then exit 2): nothing was written; --force writes anyway",
       kExitNotController},
  };
  return rows;
}

}  // namespace zavroctl
