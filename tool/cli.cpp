#include "tool/cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "tool/commands.h"
#include "tool/serial_rates.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

namespace {

const char kToolHelp[] =
    "usage: zavroctl [line] [device] COMMAND [args] [options]\n"
    "Drives zavrocontroller.so the way the host does, over a real Modbus line or\n"
    "the built-in controller simulator. The plug-in's diagnostics go to stderr.\n"
    "\n"
    "Commands:\n"
    "  poll                 run polling rounds and show the status\n"
    "  switch NAME          on, off, auto, cool, vent, linkage-off, linkage-forced, linkage-auto\n"
    "  set NAME VALUE       set a set point (see 'zavroctl set --help' for the names)\n"
    "  write ADDRESS VALUE [VALUE...]  raw register write (one value: 206, several: 210)\n"
    "  history              print (or --plot) the records saved by 'poll --history FILE'\n"
    "  scan                 find the controllers on a line: unit, line settings, page\n"
    "  watch                poll continuously and show the status on one screen\n"
    "  simulate             run the controller simulator standalone\n"
    "  demo                 a short tour against the built-in simulator\n"
    "\n"
    "Line (one of; default --simulate):\n"
    "  --serial PATH [--baud N] [--parity N|E|O]   Modbus RTU (9600 8N1 by default;\n"
    "                       rates 1200 to 921600 as a serial port sets them)\n"
    "  --tcp HOST[:PORT]    Modbus TCP server or RS-485 gateway (port 502 by default)\n"
    "  --simulate           the in-process controller simulator, over a pseudo-terminal\n"
    "  --unit N             Modbus unit (slave) address, 1..247 (default 1)\n"
    "  --response-timeout MS  how long to wait for each reply, 1..600000 (default 1000)\n"
    "  --pace-scale F       factor on the plug-in's pacing delay, 0..100 (default 1)\n"
    "  --plugin PATH        the plug-in to load (default: the one built with the tool)\n"
    "\n"
    "Device:\n"
    "  --config FILE        a device configuration object, or an array of them; a\n"
    "                       \"data_id\" key gives the host's data id\n"
    "  --index N --mode N   shorthand for {\"appSetting\":{\"index\":N,\"b_mode\":M}}\n"
    "\n"
    "  --version            the tool's version\n"
    "\n"
    "Exit status: 0 success or confirmed, 1 failed, 2 no reply, 64 usage,\n"
    "65 invalid configuration, 66 missing file, 69 line unavailable,\n"
    "130 interrupted (Ctrl-C), 143 terminated.\n"
    "'zavroctl COMMAND --help' tells more about a command.\n";

const std::map<std::string, std::string> kCommandHelp = {
    {"poll",
     "usage: zavroctl poll [--rounds N] [--interval SECONDS] [--json] [--history FILE]\n"
     "Runs N polling rounds (default 1) for every configured device. A round starts\n"
     "every SECONDS (0..86400, default 0: at once); a round that takes longer than\n"
     "that starts the next at once, and says so once.\n"
     "Without --json: a progress line per round on stderr, then the decoded status\n"
     "and alarm changes on stdout. With --json: one line per round on stdout,\n"
     "  {\"type\":\"round\",\"device\":ID,\"round\":N,\"status\":{...},\"status_text\":\"...\",\n"
     "   \"record\":\"<57 bytes as hex>\",\"alarms\":[{\"id\":..,\"name\":..,\"active\":..}]}\n"
     "or {\"type\":\"error\",\"device\":ID,\"round\":N,\"error\":KIND,\"message\":TEXT,\n"
     "\"offline\":BOOL} for a failed round (\"offline\": the device's state after it), and\n"
     "{\"type\":\"state\",\"device\":ID,\"state\":\"offline\"|\"online\",\"round\":N} when\n"
     "the device goes offline (3 failed rounds in a row) or comes back.\n"
     "--history FILE appends every saved record to a SQLite database.\n"
     "Exit status 0 when every round completed, 1 otherwise.\n"},
    {"switch",
     "usage: zavroctl switch NAME [--timeout SECONDS] [--json] [--device ID]\n"
     "NAME: {switches},\n"
     "or a raw signal identifier. Sends code 320 in the body form the device's mode\n"
     "expects and waits for the controller's echo. Prints confirmed, failed or\n"
     "no reply (--json: {\"type\":\"command\",\"code\":320,\"result\":1|3|-1,...}).\n"
     "Exit status 0 confirmed, 1 failed, 2 no reply.\n"},
    {"set",
     "usage: zavroctl set NAME VALUE [--timeout SECONDS] [--json] [--device ID]\n"
     "NAME: {set points},\n"
     "or a raw signal identifier. VALUE is the raw register value, -32768..65535 (a\n"
     "negative value is written as its 16-bit pattern). Sends code 310 and waits for\n"
     "the echo, as 'switch' does.\n"},
    {"write",
     "usage: zavroctl write ADDRESS VALUE [VALUE...] [--timeout SECONDS] [--json] [--device ID]\n"
     "Raw holding-register write: one VALUE sends code 206 (write single register),\n"
     "several send code 210 (write multiple registers from ADDRESS on). Numbers are\n"
     "decimal or 0x hexadecimal, 0..65535. Waits for the echo, as 'switch' does.\n"},
    {"history",
     "usage: zavroctl history [--history FILE] [--csv | --plot FIELD[,FIELD...] --out FILE]\n"
     "                        [--since TIME] [--until TIME]\n"
     "Prints the records that 'poll --history FILE' saved (default file\n"
     "zavroctl-history.db): data id, update time and the registers, as a table or,\n"
     "with --csv, as CSV with a header line. --plot draws the named registers (record\n"
     "field names, e.g. temperature,humidity) over time into FILE.svg or FILE.png\n"
     "with gnuplot. TIME is 'YYYY-MM-DD HH:MM:SS' (or a prefix of it).\n"},
    {"simulate",
     "usage: zavroctl simulate [--tcp PORT | --pty] [--unit N]\n"
     "Runs the controller simulator standalone (pages 0-3) until interrupted and\n"
     "prints where it listens on stdout: the serial device to open (--pty, the\n"
     "default) or 127.0.0.1:PORT (--tcp; 0 picks a free port).\n"},
    {"scan",
     "usage: zavroctl scan (--serial PATH | --tcp HOST[:PORT]) [--baud LIST] [--parity LIST]\n"
     "                     [--unit N|A-B] [--pages N] [--response-timeout MS] [--json]\n"
     "Finds the controllers on a line. On a serial line it tries each rate of LIST\n"
     "(default 9600,19200,4800,38400,2400,57600,115200) with each parity (default\n"
     "N,E,O) and each unit of the range (default 1-247), reading the first polled\n"
     "register; once a setting brings back a valid frame it finishes that setting's\n"
     "units and stops. Over TCP it tries the units only. For each unit that answers\n"
     "it tells which of pages 0..N (default 3) hold the registers. Each try waits MS\n"
     "for its reply (default 100). Progress goes to stderr; Ctrl-C stops the scan\n"
     "and keeps what it found. --json: {\"type\":\"found\",\"unit\":U,\"baud\":B,\n"
     "\"parity\":P,\"line\":TEXT,\"pages\":[...]} per unit, then {\"type\":\"scan\",...}.\n"
     "Exit status 0 when a controller answered, 1 when none did.\n"},
    {"watch",
     "usage: zavroctl watch [--interval SECONDS] [--rounds N]\n"
     "Polls every configured device until you press q (or Ctrl-C) and keeps one\n"
     "screen up to date, as top does: the status with units, what changed since\n"
     "the previous round (marked *), trends of temperature and humidity, the\n"
     "alarms, and the line's health (good and failed rounds, last error, online\n"
     "or offline, round duration). A round starts every SECONDS (default 1; at\n"
     "once after a longer round). When stdout is no terminal it prints one line\n"
     "per round instead. --rounds N stops after N rounds.\n"},
    {"demo",
     "usage: zavroctl demo [--pace-scale F]\n"
     "Starts the simulator in-process, polls a few rounds with a shortened pacing\n"
     "(default scale 0.05), switches the cooler on, changes a set point, shows the\n"
     "confirmations and the status after the next round.\n"},
};

long parse_long(const std::string& option, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high) {
    throw usage_error(option + " wants a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not '" + text + "'");
  }
  return value;
}

std::string shown(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

double parse_double(const std::string& option, const std::string& text, double low, double high,
                    const char* unit) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(value) || value < low ||
      value > high) {
    throw usage_error(option + " wants " + unit + " from " + shown(low) + " to " + shown(high) +
                      ", not '" + text + "'");
  }
  return value;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

int parse_baud(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const long baud = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || !find_serial_rate(static_cast<int>(baud))) {
    throw usage_error(option + " wants one of " + serial_rate_list() + ", not '" + text + "'");
  }
  return static_cast<int>(baud);
}

char parse_parity(const std::string& option, const std::string& text) {
  if (text != "N" && text != "E" && text != "O") {
    throw usage_error(option + " wants N, E or O, not '" + text + "'");
  }
  return text[0];
}

/// `names` separated by commas, broken into lines of at most 78 characters
/// after a first line that already holds `indent` characters.
std::string name_list(const std::vector<std::string>& names, std::size_t indent) {
  std::string text;
  std::size_t column = indent;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string item = names[i] + (i + 1 < names.size() ? "," : "");
    if (i > 0 && column + 1 + item.size() > 78) {
      text += "\n";
      column = 0;
    } else if (i > 0) {
      text += " ";
      ++column;
    }
    text += item;
    column += item.size();
  }
  return text;
}

/// The help with its name lists filled in from the driver's command tables.
std::string with_names(std::string help) {
  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {"{switches}", switch_names()}, {"{set points}", set_point_names()}};
  for (const auto& list : lists) {
    const std::size_t at = help.find(list.first);
    if (at == std::string::npos) continue;
    const std::size_t line_start = help.rfind('\n', at) + 1;
    help.replace(at, std::strlen(list.first), name_list(list.second, at - line_start));
  }
  return help;
}

const std::vector<std::string> kCommands = {"poll", "switch", "set",      "write", "history",
                                            "scan", "watch",  "simulate", "demo"};

/// A value, not an option: commands whose arguments may be negative numbers.
bool negative_number_argument(const std::string& command, const std::string& arg) {
  return (command == "write" || command == "set") && arg.size() > 1 &&
         arg.find_first_not_of("-0123456789") == std::string::npos;
}

/// The parser's state while it walks the arguments.
struct Walk {
  Options o;
  std::set<std::string> given;  ///< options seen, for the checks that relate them
  std::string tcp_value;        ///< a line, or the port simulate serves: known once the command is
};

using Handler = std::function<void(Walk&, const std::string& option, const std::string& value)>;

struct OptionRule {
  const char* name;
  bool takes_value;
  Handler apply;
};

const std::vector<OptionRule>& option_rules() {
  static const std::vector<OptionRule> rules = {
      // Line.
      {"--serial", true,
       [](Walk& w, const std::string&, const std::string& v) {
         w.o.line = LineKind::kSerial;
         w.o.serial_path = v;
       }},
      {"--baud", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.scan_bauds.clear();
         for (const auto& item : split(v, ',')) w.o.scan_bauds.push_back(parse_baud(n, item));
         w.o.baud = w.o.scan_bauds.front();
       }},
      {"--parity", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.scan_parities.clear();
         for (const auto& item : split(v, ',')) w.o.scan_parities.push_back(parse_parity(n, item));
         w.o.parity = w.o.scan_parities.front();
       }},
      {"--tcp", true, [](Walk& w, const std::string&, const std::string& v) { w.tcp_value = v; }},
      {"--pty", false, [](Walk&, const std::string&, const std::string&) {}},
      {"--simulate", false,
       [](Walk& w, const std::string&, const std::string&) { w.o.line = LineKind::kSimulate; }},
      {"--unit", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         const std::size_t dash = v.find('-', 1);
         w.o.unit_low = static_cast<int>(parse_long(n, v.substr(0, dash), 1, 247));
         w.o.unit_high = dash == std::string::npos
                             ? w.o.unit_low
                             : static_cast<int>(parse_long(n, v.substr(dash + 1), 1, 247));
         if (w.o.unit_high < w.o.unit_low) throw usage_error(n + ": empty range '" + v + "'");
         w.o.unit = w.o.unit_low;
         w.o.unit_given = true;
       }},
      {"--response-timeout", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.response_timeout_ms = static_cast<int>(parse_long(n, v, 1, 600000));
         w.o.response_timeout_given = true;
       }},
      {"--pace-scale", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.pace_scale = parse_double(n, v, 0, kMaxPaceScale, "a factor");
         w.o.pace_scale_given = true;
       }},
      {"--plugin", true, [](Walk& w, const std::string&, const std::string& v) { w.o.plugin = v; }},
      // Devices.
      {"--config", true,
       [](Walk& w, const std::string&, const std::string& v) { w.o.config_path = v; }},
      {"--index", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.index = static_cast<int>(parse_long(n, v, 0, zavro::kLastPage));
       }},
      {"--mode", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.mode = static_cast<int>(parse_long(n, v, -2147483647L, 2147483647L));
       }},
      // Commands.
      {"--rounds", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.rounds = static_cast<int>(parse_long(n, v, 1, 100000000));
         w.o.rounds_given = true;
       }},
      {"--interval", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.interval = parse_double(n, v, 0, kMaxIntervalSeconds, "seconds");
         w.o.interval_given = true;
       }},
      {"--json", false, [](Walk& w, const std::string&, const std::string&) { w.o.json = true; }},
      {"--history", true,
       [](Walk& w, const std::string&, const std::string& v) { w.o.history_path = v; }},
      {"--csv", false, [](Walk& w, const std::string&, const std::string&) { w.o.csv = true; }},
      {"--plot", true,
       [](Walk& w, const std::string&, const std::string& v) { w.o.plot_fields = v; }},
      {"--out", true, [](Walk& w, const std::string&, const std::string& v) { w.o.plot_out = v; }},
      {"--since", true, [](Walk& w, const std::string&, const std::string& v) { w.o.since = v; }},
      {"--until", true, [](Walk& w, const std::string&, const std::string& v) { w.o.until = v; }},
      {"--pages", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.scan_pages = static_cast<int>(parse_long(n, v, 0, zavro::kLastPage));
       }},
      {"--timeout", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.timeout = parse_double(n, v, 0.001, kMaxTimeoutSeconds, "seconds");
       }},
      {"--device", true,
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.device = static_cast<int>(parse_long(n, v, 0, 2147483647L));
       }},
      {"--help", false, [](Walk& w, const std::string&, const std::string&) { w.o.help = true; }},
      {"-h", false, [](Walk& w, const std::string&, const std::string&) { w.o.help = true; }},
      {"--version", false,
       [](Walk& w, const std::string&, const std::string&) { w.o.version = true; }},
  };
  return rules;
}

/// Which command each option that belongs to some commands only belongs to.
const std::map<std::string, std::set<std::string>> kOptionCommands = {
    {"--rounds", {"poll", "watch"}},
    {"--interval", {"poll", "watch"}},
    {"--json", {"poll", "switch", "set", "write", "scan"}},
    {"--history", {"poll", "history"}},
    {"--csv", {"history"}},
    {"--plot", {"history"}},
    {"--out", {"history"}},
    {"--since", {"history"}},
    {"--until", {"history"}},
    {"--pages", {"scan"}},
    {"--timeout", {"switch", "set", "write"}},
    {"--device", {"switch", "set", "write"}},
    {"--pty", {"simulate"}},
};

void take_argument(Walk& w, const std::string& arg) {
  if (w.o.command.empty()) {
    if (std::find(kCommands.begin(), kCommands.end(), arg) == kCommands.end()) {
      throw usage_error("unknown command '" + arg + "'");
    }
    w.o.command = arg;
  } else {
    w.o.args.push_back(arg);
  }
}

/// The line: --tcp is simulate's port or a server; one line at most, and
/// serial settings only on a serial line.
void settle_line(Walk& w) {
  Options& o = w.o;
  const int lines_given = static_cast<int>(w.given.count("--serial") + w.given.count("--tcp") +
                                           w.given.count("--simulate"));
  if (o.command == "simulate") {
    if (w.given.count("--tcp")) {
      o.sim_tcp = true;
      o.sim_port = static_cast<int>(parse_long("--tcp", w.tcp_value, 0, 65535));
      if (w.given.count("--pty"))
        throw usage_error("simulate serves --tcp PORT or --pty, not both");
    }
    return;
  }
  if (lines_given > 1) throw usage_error("give one line: --serial, --tcp or --simulate");
  if (w.given.count("--tcp")) {
    o.line = LineKind::kTcp;
    const std::size_t colon = w.tcp_value.rfind(':');
    o.tcp_host = w.tcp_value.substr(0, colon);
    if (colon != std::string::npos) {
      o.tcp_port =
          static_cast<int>(parse_long("--tcp port", w.tcp_value.substr(colon + 1), 1, 65535));
    }
    if (o.tcp_host.empty()) throw usage_error("--tcp wants HOST[:PORT]");
    for (const char* serial_only : {"--baud", "--parity"}) {
      if (w.given.count(serial_only)) {
        throw usage_error(std::string(serial_only) + " is a serial line's setting, not --tcp's");
      }
    }
  }
  const bool lists = o.scan_bauds.size() > 1 || o.scan_parities.size() > 1;
  if (o.command != "scan" && (lists || (w.given.count("--unit") && o.unit_low != o.unit_high))) {
    throw usage_error("lists and ranges of --baud, --parity and --unit are for scan");
  }
}

void check_arguments(const Options& o) {
  auto want_args = [&](std::size_t low, std::size_t high, const char* what) {
    if (o.args.size() < low || o.args.size() > high) {
      throw usage_error(o.command + " wants " + what);
    }
  };
  if (o.command == "switch") {
    want_args(1, 1, "one NAME");
  } else if (o.command == "set") {
    want_args(2, 2, "NAME VALUE");
  } else if (o.command == "write") {
    want_args(2, 124, "ADDRESS and 1 to 123 VALUEs");
  } else {
    want_args(0, 0, "no arguments");
  }
  if (o.command == "history") {
    if (!o.plot_fields.empty() && o.plot_out.empty()) throw usage_error("--plot wants --out FILE");
    if (o.plot_fields.empty() && !o.plot_out.empty()) throw usage_error("--out goes with --plot");
    if (o.csv && !o.plot_fields.empty()) throw usage_error("give --csv or --plot, not both");
  }
}

}  // namespace

std::string help_text(const std::string& command) {
  auto it = kCommandHelp.find(command);
  return it == kCommandHelp.end() ? kToolHelp : with_names(it->second);
}

std::string version_text() { return std::string("zavroctl ") + ZAVRO_VERSION + "\n"; }

Options parse_command_line(int argc, char** argv) {
  Walk w;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto& rules = option_rules();
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const OptionRule& r) { return arg == r.name; });
    if (rule == rules.end()) {
      if (arg.size() > 1 && arg[0] == '-' && !negative_number_argument(w.o.command, arg)) {
        throw usage_error("unknown option " + arg);
      }
      take_argument(w, arg);
      continue;
    }
    std::string value;
    if (rule->takes_value) {
      if (i + 1 >= argc) throw usage_error(arg + " wants a value");
      value = argv[++i];
    }
    rule->apply(w, arg, value);
    w.given.insert(arg);
  }
  Options& o = w.o;
  if (o.help || o.version) return o;
  if (o.command.empty()) throw usage_error("no command given");
  for (const auto& option : w.given) {
    auto it = kOptionCommands.find(option);
    if (it != kOptionCommands.end() && !it->second.count(o.command)) {
      throw usage_error(option + " is not an option of " + o.command);
    }
  }
  settle_line(w);
  check_arguments(o);
  return o;
}

}  // namespace zavroctl
