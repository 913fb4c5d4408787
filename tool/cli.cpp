#include "tool/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tool/commands.h"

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
    "  history              print the records saved by 'poll --history FILE'\n"
    "  simulate             run the controller simulator standalone\n"
    "  demo                 a short tour against the built-in simulator\n"
    "\n"
    "Line (one of; default --simulate):\n"
    "  --serial PATH [--baud N] [--parity N|E|O]   Modbus RTU (9600 8N1 by default)\n"
    "  --tcp HOST[:PORT]    Modbus TCP server or RS-485 gateway (port 502 by default)\n"
    "  --simulate           the in-process controller simulator, over a pseudo-terminal\n"
    "  --unit N             Modbus unit (slave) address, 1..247 (default 1)\n"
    "  --response-timeout MS  how long to wait for each reply (default 1000)\n"
    "  --pace-scale F       factor on the plug-in's pacing delay (default 1; 0 for none)\n"
    "  --plugin PATH        the plug-in to load (default: the one built with the tool)\n"
    "\n"
    "Device:\n"
    "  --config FILE        a device configuration object, or an array of them; a\n"
    "                       \"data_id\" key gives the host's data id\n"
    "  --index N --mode N   shorthand for {\"appSetting\":{\"index\":N,\"b_mode\":M}}\n"
    "\n"
    "Exit status: 0 success or confirmed, 1 failed, 2 no reply, 64 usage,\n"
    "65 invalid configuration, 66 missing file, 69 line unavailable.\n"
    "'zavroctl COMMAND --help' tells more about a command.\n";

const std::map<std::string, std::string> kCommandHelp = {
    {"poll",
     "usage: zavroctl poll [--rounds N] [--interval SECONDS] [--json] [--history FILE]\n"
     "Runs N polling rounds (default 1) for every configured device, SECONDS apart.\n"
     "Without --json: a progress line per round on stderr, then the decoded status\n"
     "and alarm changes on stdout. With --json: one line per round on stdout,\n"
     "  {\"type\":\"round\",\"device\":ID,\"round\":N,\"status\":{...},\"status_text\":\"...\",\n"
     "   \"record\":\"<57 bytes as hex>\",\"alarms\":[{\"id\":..,\"name\":..,\"active\":..}]}\n"
     "or {\"type\":\"error\",\"device\":ID,\"round\":N,\"error\":KIND,\"message\":TEXT} for a\n"
     "failed round. --history FILE appends every saved record to a SQLite database.\n"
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
     "or a raw signal identifier. VALUE is the raw register value. Sends code 310\n"
     "and waits for the echo, as 'switch' does.\n"},
    {"write",
     "usage: zavroctl write ADDRESS VALUE [VALUE...] [--timeout SECONDS] [--json]\n"
     "Raw holding-register write: one VALUE sends code 206 (write single register),\n"
     "several send code 210 (write multiple registers from ADDRESS on). Numbers are\n"
     "decimal or 0x hexadecimal, 0..65535. Waits for the echo, as 'switch' does.\n"},
    {"history",
     "usage: zavroctl history [--history FILE] [--csv]\n"
     "Prints the records that 'poll --history FILE' saved (default file\n"
     "zavroctl-history.db): data id, update time and the decoded registers, as a\n"
     "table or, with --csv, as CSV with a header line.\n"},
    {"simulate",
     "usage: zavroctl simulate [--tcp PORT | --pty] [--unit N]\n"
     "Runs the controller simulator standalone (pages 0-3) until interrupted and\n"
     "prints where it listens on stdout: the serial device to open (--pty, the\n"
     "default) or 127.0.0.1:PORT (--tcp; 0 picks a free port).\n"},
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

double parse_double(const std::string& option, const std::string& text, double low) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(value) || value < low) {
    throw usage_error(option + " wants a number of at least " + std::to_string(low).substr(0, 3) +
                      ", not '" + text + "'");
  }
  return value;
}

const std::vector<std::string> kCommands = {"poll",    "switch",   "set", "write",
                                            "history", "simulate", "demo"};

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

}  // namespace

std::string help_text(const std::string& command) {
  auto it = kCommandHelp.find(command);
  return it == kCommandHelp.end() ? kToolHelp : with_names(it->second);
}

Options parse_command_line(int argc, char** argv) {
  Options o;
  int lines_given = 0;
  std::string tcp_value;  // a line, or the port simulate serves: known once the command is
  bool pty_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw usage_error(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--serial") {
      o.line = LineKind::kSerial;
      o.serial_path = value();
      ++lines_given;
    } else if (arg == "--baud") {
      o.baud = static_cast<int>(parse_long(arg, value(), 50, 4000000));
    } else if (arg == "--parity") {
      const std::string p = value();
      if (p != "N" && p != "E" && p != "O") throw usage_error("--parity wants N, E or O");
      o.parity = p[0];
    } else if (arg == "--tcp") {
      tcp_value = value();
      ++lines_given;
    } else if (arg == "--pty") {
      pty_given = true;
    } else if (arg == "--simulate") {
      o.line = LineKind::kSimulate;
      ++lines_given;
    } else if (arg == "--unit") {
      o.unit = static_cast<int>(parse_long(arg, value(), 1, 247));
      o.unit_given = true;
    } else if (arg == "--response-timeout") {
      o.response_timeout_ms = static_cast<int>(parse_long(arg, value(), 1, 600000));
    } else if (arg == "--pace-scale") {
      o.pace_scale = parse_double(arg, value(), 0);
      o.pace_scale_given = true;
    } else if (arg == "--plugin") {
      o.plugin = value();
    } else if (arg == "--config") {
      o.config_path = value();
    } else if (arg == "--index") {
      o.index = static_cast<int>(parse_long(arg, value(), 0, 255));
    } else if (arg == "--mode") {
      o.mode = static_cast<int>(parse_long(arg, value(), -2147483647L, 2147483647L));
    } else if (arg == "--rounds") {
      o.rounds = static_cast<int>(parse_long(arg, value(), 1, 100000000));
    } else if (arg == "--interval") {
      o.interval = parse_double(arg, value(), 0);
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--history") {
      o.history_path = value();
    } else if (arg == "--csv") {
      o.csv = true;
    } else if (arg == "--timeout") {
      o.timeout = parse_double(arg, value(), 0.001);
    } else if (arg == "--device") {
      o.device = static_cast<int>(parse_long(arg, value(), 0, 2147483647L));
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      // Negative numbers are values, not options.
      if (!(o.command == "write" && arg.find_first_not_of("-0123456789") == std::string::npos)) {
        throw usage_error("unknown option " + arg);
      }
      o.args.push_back(arg);
    } else if (o.command.empty()) {
      bool known = false;
      for (const auto& c : kCommands) known = known || c == arg;
      if (!known) throw usage_error("unknown command '" + arg + "'");
      o.command = arg;
    } else {
      o.args.push_back(arg);
    }
  }
  if (o.help) return o;
  if (!tcp_value.empty() && o.command == "simulate") {
    o.sim_tcp = true;
    o.sim_port = static_cast<int>(parse_long("--tcp", tcp_value, 0, 65535));
    --lines_given;
  } else if (!tcp_value.empty()) {
    o.line = LineKind::kTcp;
    const std::size_t colon = tcp_value.rfind(':');
    o.tcp_host = tcp_value.substr(0, colon);
    if (colon != std::string::npos) {
      o.tcp_port =
          static_cast<int>(parse_long("--tcp port", tcp_value.substr(colon + 1), 1, 65535));
    }
    if (o.tcp_host.empty()) throw usage_error("--tcp wants HOST[:PORT]");
  }
  if (o.command.empty()) throw usage_error("no command given");
  if (lines_given > 1) throw usage_error("give one line: --serial, --tcp or --simulate");
  if (pty_given && o.sim_tcp) throw usage_error("simulate serves --tcp PORT or --pty, not both");
  if (pty_given && o.command != "simulate") throw usage_error("--pty is an option of simulate");

  auto want_args = [&](std::size_t low, std::size_t high, const char* what) {
    if (o.args.size() < low || o.args.size() > high) {
      throw usage_error(o.command + " wants " + what);
    }
  };
  if (o.command == "switch") want_args(1, 1, "one NAME");
  if (o.command == "set") want_args(2, 2, "NAME VALUE");
  if (o.command == "write") want_args(2, 124, "ADDRESS and 1 to 123 VALUEs");
  if (o.command == "poll" || o.command == "history" || o.command == "simulate" ||
      o.command == "demo") {
    want_args(0, 0, "no arguments");
  }
  return o;
}

}  // namespace zavroctl
