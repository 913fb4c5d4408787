/*
 * Turns the command line into a Plan, or throws usage_error with a message for the person typing.
 * One table pairs each option's help text with a handler. The parser walks the arguments once,
 * looks each up in the table and lets its handler store the value in a Walk, which also remembers
 * what was given. Since the command may come after its options, whatever depends on the command
 * waits until the walk is over. Then the line is settled, the argument count checked, the defaults
 * filled in and the command's own check run, in that order. Help and completion read the same
 * table through option_specs, so they describe the options the parser takes.
 */
#include "tool/cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "tool/profile.h"
#include "tool/serial_rates.h"

namespace zavroctl {

// Answers nullopt for anything it does not take, be it empty, malformed, overflowing or out of
// range, so that callers can word their own message or just test a value. The sign is cut off
// first and the base chosen from what is left: "-0x1F" becomes negative, hexadecimal, digits "1F",
// and so -31.
std::optional<long> whole_number(const std::string& text, long low, long high) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string magnitude = negative ? text.substr(1) : text;
  // More than two characters are asked for, so a bare "0x" is not hexadecimal. It goes on as
  // decimal digits and is refused for its x.
  const bool hex =
      magnitude.size() > 2 && magnitude[0] == '0' && (magnitude[1] == 'x' || magnitude[1] == 'X');
  // Up to 20 digits pass the test below, one more than the largest 64-bit long has in decimal. A
  // number of that length that still does not fit is caught by strtol's range error.
  const std::string digits = hex ? magnitude.substr(2) : magnitude;
  // Digits only: strtol alone would take spaces, a plus sign and, from a
  // leading zero, octal.
  if (digits.empty() || digits.size() > 20 ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
          std::string::npos) {
    return std::nullopt;
  }
  // strtol sets errno on overflow but does not clear it on success, so an error left by an earlier
  // call would make a good number look bad.
  errno = 0;
  const long value = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno != 0) return std::nullopt;
  // The value has no sign of its own here and is zero or more, so negating it cannot overflow.
  const long signed_value = negative ? -value : value;
  if (signed_value < low || signed_value > high) return std::nullopt;
  return signed_value;
}

// The throwing form of whole_number, for options whose range is all there is to say. `what` opens
// the message, so callers pass the option's name as the person typed it.
long parse_whole_number(const std::string& what, const std::string& text, long low, long high) {
  if (const auto value = whole_number(text, low, high)) return *value;
  throw usage_error(what + " wants a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high) + " (decimal, or hexadecimal after 0x), not '" + text +
                    "'");
}

namespace {

/// A Modbus unit address. Unit 0 is the broadcast address: a write to it
/// reaches every controller on the bus and none answers, so no echo could
/// confirm it.
int parse_unit(const std::string& option, const std::string& text) {
  // A range of 0 to 0 matches zero in every spelling whole_number takes, such as "0", "000" or
  // "0x0". They all get this explanation instead of the plain range message below.
  if (whole_number(text, 0, 0)) {
    throw usage_error(option +
                      " 0 is the broadcast address: a write to it (with --force too) would reach "
                      "every controller on the bus; give a unit from 1 to 247");
  }
  // 247 is the highest unit address Modbus gives to a single device. The range also makes the cast
  // to int lossless.
  return static_cast<int>(parse_whole_number(option, text, 1, 247));
}

// Prints a limit for an error message without trailing zeros: 0.001 stays "0.001" and 86400 stays
// "86400", where std::to_string would write six decimals.
std::string shown(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

/// A number of seconds or a factor: decimal, with a fraction or an
/// exponent ("0.25", "1e-3"); no hexadecimal, inf or nan, which strtod would
/// take too.
double parse_double(const std::string& option, const std::string& text, double low, double high,
                    const char* unit) {
  // strtod moves this to the first character it did not use. It stays null when the text is
  // refused before strtod is called.
  char* end = nullptr;
  errno = 0;
  // The character set keeps out what strtod would take but this option does not: "0x10" fails on
  // its x, "inf" on its i. It does not check the shape, so "1-2" or "e5" gets through here and is
  // caught by the test for leftover characters.
  const bool decimal = text.find_first_not_of("0123456789.eE-+") == std::string::npos;
  const double value = decimal ? std::strtod(text.c_str(), &end) : 0;
  // The order matters: `end` is null unless `decimal` holds, so `!decimal` has to come before
  // `*end` is read. The errno test refuses numbers too large for a double, such as "1e999".
  if (!decimal || text.empty() || errno != 0 || *end != '\0' || !std::isfinite(value) ||
      value < low || value > high) {
    throw usage_error(option + " wants " + unit + " from " + shown(low) + " to " + shown(high) +
                      ", not '" + text + "'");
  }
  return value;
}

// Keeps empty items, and empty text gives one empty item. So "9600," yields "9600" and "", and the
// item parsers refuse the second, where dropping it would hide a typing slip. The result has at
// least one element.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // On the last item `at` is npos, and the length npos - start is cut by substr to the end of
    // the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The upper bound is the largest int, so the casts below keep the value. Which rates are accepted
// is left to find_serial_rate, and the message lists them from serial_rate_list.
int parse_baud(const std::string& option, const std::string& text) {
  const auto baud = whole_number(text, 1, 0x7FFFFFFF);
  if (!baud || !find_serial_rate(static_cast<int>(*baud))) {
    throw usage_error(option + " wants one of " + serial_rate_list() + ", not '" + text + "'");
  }
  return static_cast<int>(*baud);
}

// Gives the upper-case letter, so later code, such as the count of 'N' in settle_line, need not
// handle both cases. Text that is not exactly one character becomes 0, which fails the test below
// along with the wrong letters. The cast to unsigned char is needed because toupper is undefined
// for negative char values.
char parse_parity(const std::string& option, const std::string& text) {
  // Either case, as mbpoll and pymodbus take it.
  const char letter =
      text.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))) : 0;
  if (letter != 'N' && letter != 'E' && letter != 'O') {
    throw usage_error(option + " wants N, E or O, not '" + text + "'");
  }
  return letter;
}

/// A value, not an option: commands whose arguments may be negative numbers.
bool negative_number_argument(const std::string& command, const std::string& arg) {
  // This works only once the command has been read: in "set outdoor-condition-temperature -5" the
  // command is already "set" and -5 is an argument, while a -5 before the command is reported as
  // an unknown option.
  return (command == "write" || command == "set") && arg.size() > 1 &&
         arg.find_first_not_of("-0123456789") == std::string::npos;
}

/// An option name rather than a value: "-" and a letter, or "--" and more.
bool looks_like_option(const std::string& text) {
  // A minus followed by a digit counts as a value, so "--mode -1" and "--since -2h" work without
  // an equals sign. A lone "-" is a value as well.
  return text.size() > 1 && text[0] == '-' &&
         (text[1] == '-' || std::isalpha(static_cast<unsigned char>(text[1])));
}

/// The parser's state while it walks the arguments.
struct Walk {
  // Handlers write straight into the plan when the option needs no default from the command. The
  // others go into the optionals below, where "not given" stays distinct from any value typed,
  // until resolve copies them over.
  Plan o;
  std::set<std::string> given;  ///< options seen, for the checks that relate them
  /// The values that have a default, as typed: resolved once the command is
  /// known.
  /// (A rate, parity or stop bits given is the first of its list; a unit,
  /// the first of its range.)
  std::optional<int> index, mode, response_timeout_ms, rounds, unit_low, unit_high;
  // settle_line sets tcp_port from the text of --tcp or --rtu-over-tcp. It stays empty when no
  // port was written, and resolve then puts in the default.
  std::optional<int> tcp_port, scan_pages;
  std::optional<double> interval, pace_scale, timeout;
  std::optional<std::string> history_path;
  std::string tcp_value;  ///< a line, or the port simulate serves: known once the command is
  std::string rtu_over_tcp_value;  ///< the same for --rtu-over-tcp
};

using Handler = std::function<void(Walk&, const std::string& option, const std::string& value)>;

/// An option: what help and completion say of it, and what it does.
struct OptionRule {
  // A null spec.value marks an option without a value: the parser then hands `apply` an empty
  // string and refuses "--name=something". For the rest, spec.value is the placeholder that stands
  // for the value.
  OptionSpec spec;
  Handler apply;
};

constexpr OptionGroup kLine = OptionGroup::kLine;
constexpr OptionGroup kDevice = OptionGroup::kDevice;
constexpr OptionGroup kCommand = OptionGroup::kCommand;
constexpr OptionGroup kGeneral = OptionGroup::kGeneral;
constexpr ValueKind kText = ValueKind::kText;
constexpr ValueKind kFile = ValueKind::kFile;
constexpr ValueKind kChoices = ValueKind::kChoices;

/// The option table. Help and completion are made from it, and a test holds
/// the reference page's tables (docs/zavroctl.md) against it.
const std::vector<OptionRule>& option_rules() {
  // Built on the first call and kept for the whole run, so references into it stay valid. Lookup
  // is by the exact name, which is why -q, -h and -V have rows of their own. They are also
  // recorded under those names in Walk::given, so a check that must cover both spellings has to
  // read the plan's flag instead.
  static const std::vector<OptionRule> rules = {
      // Line.
      {{"--serial", "PATH", kFile, kLine,
        "Modbus RTU on the serial device PATH (9600 baud 8N1 unless --baud and --parity say "
        "otherwise)"},
       [](Walk& w, const std::string&, const std::string& v) {
         w.o.line = LineKind::kSerial;
         w.o.serial_path = v;
       }},
      {{"--baud", "N", ValueKind::kRate, kLine,
        "the serial line's rate: {rates} (default 9600; scan: a comma-separated list)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         // The list is cleared first so that a repeated option replaces the earlier one: "--baud
         // 9600 --baud 19200" leaves 19200 alone. Parity and stop bits do the same. A list is
         // stored for any command, and settle_line later refuses more than one entry outside scan.
         w.o.scan_bauds.clear();
         for (const auto& item : split(v, ',')) w.o.scan_bauds.push_back(parse_baud(n, item));
       }},
      {{"--parity", "N|E|O", kChoices, kLine,
        "the serial line's parity (default N; scan: a comma-separated list, default N,E,O)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.scan_parities.clear();
         for (const auto& item : split(v, ',')) w.o.scan_parities.push_back(parse_parity(n, item));
       }},
      {{"--stop-bits", "1|2", kChoices, kLine,
        "the serial line's stop bits (default 1; 2 with parity N only; scan: a comma-separated "
        "list, default 1 and 2 for units 1-16)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.scan_stop_bits.clear();
         for (const auto& item : split(v, ',')) {
           const auto bits = whole_number(item, 1, 2);
           if (!bits) throw usage_error(n + " wants 1 or 2, not '" + item + "'");
           w.o.scan_stop_bits.push_back(static_cast<int>(*bits));
         }
       }},
      {{"--local-echo", nullptr, kText, kLine,
        "the serial adapter echoes every request (its receiver stays on while it sends): "
        "expect the echo and strip it"},
       [](Walk& w, const std::string&, const std::string&) { w.o.local_echo = true; }},
      {{"--rs485", nullptr, kText, kLine,
        "RS-485 direction control by the serial driver (TIOCSRS485): RTS high while sending, for "
        "a port whose transceiver does not switch by itself (the unit's own RS-485 port); a USB "
        "adapter switches by itself and has none"},
       [](Walk& w, const std::string&, const std::string&) { w.o.rs485 = true; }},
      {{"--rs485-rts-low", nullptr, kText, kLine,
        "with --rs485: RTS low while sending, for a transceiver wired the other way"},
       [](Walk& w, const std::string&, const std::string&) { w.o.rs485_rts_low = true; }},
      {{"--rs485-delays", "BEFORE,AFTER", kText, kLine,
        "with --rs485: RTS set this many ms before the first byte and kept this many after the "
        "last (default 0,0)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         // Exactly two parts are wanted, so neither delay is filled in silently: "5,10" is 5 ms
         // before and 10 ms after, while "5" and "1,2,3" are refused.
         const auto parts = split(v, ',');
         if (parts.size() != 2) throw usage_error(n + " wants BEFORE,AFTER in ms, not '" + v + "'");
         w.o.rs485_delay_before_ms = static_cast<int>(parse_whole_number(n, parts[0], 0, 1000));
         w.o.rs485_delay_after_ms = static_cast<int>(parse_whole_number(n, parts[1], 0, 1000));
       }},
      {{"--close-after-round", nullptr, kText, kLine,
        "close the TCP connection after every round and open it again for the next: for a "
        "gateway that takes one client at a time, shared with another master"},
       [](Walk& w, const std::string&, const std::string&) { w.o.close_after_round = true; }},
      {{"--tcp", "HOST[:PORT]", kText, kLine,
        "Modbus TCP server or RS-485 gateway, port 502 by default (simulate: the PORT it "
        "serves)"},
       [](Walk& w, const std::string&, const std::string& v) { w.tcp_value = v; }},
      {{"--rtu-over-tcp", "HOST:PORT", kText, kLine,
        "RTU frames (address and CRC) in a TCP stream: a serial-to-Ethernet converter in its "
        "transparent mode, most cheap serial servers' default (simulate: the PORT it serves so, "
        "0 picks a free port)"},
       [](Walk& w, const std::string&, const std::string& v) { w.rtu_over_tcp_value = v; }},
      {{"--simulate", nullptr, kText, kLine,
        "the built-in controller simulator, in-process over a pseudo-terminal (it is "
        "never used unless named)"},
       [](Walk& w, const std::string&, const std::string&) { w.o.line = LineKind::kSimulate; }},
      {{"--unit", "N", kText, kLine,
        "Modbus unit (slave) address, 1..247 (default 1; scan: a range A-B, default 1-247)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         // The search starts at the second character, so a leading minus stays with the number and
         // is refused by parse_unit. "1-16" splits at position 1 into 1 and 16. A single "5" has
         // no dash and sets both ends to 5, which settle_line relies on to tell a unit from a
         // range.
         const std::size_t dash = v.find('-', 1);
         w.unit_low = parse_unit(n, v.substr(0, dash));
         w.unit_high = dash == std::string::npos ? *w.unit_low : parse_unit(n, v.substr(dash + 1));
         if (*w.unit_high < *w.unit_low) throw usage_error(n + ": empty range '" + v + "'");
       }},
      {{"--response-timeout", "MS", kText, kLine,
        "how long to wait for each reply, 1..600000 ms (default 1000; scan: 100)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.response_timeout_ms = static_cast<int>(parse_whole_number(n, v, 1, 600000));
       }},
      {{"--pace-scale", "F", kText, kLine,
        "factor on the plug-in's pacing delay, 0..100 (default 1; demo: 0.05)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.pace_scale = parse_double(n, v, 0, kMaxPaceScale, "a factor");
       }},
      {{"--trace", nullptr, kText, kLine,
        "every frame sent and received on stderr, with its time, direction and bytes, and what "
        "the line made of each exchange (ok, echo stripped, late frames, noise)"},
       [](Walk& w, const std::string&, const std::string&) { w.o.trace = true; }},
      {{"--trace-file", "FILE", kFile, kLine,
        "the same trace appended to FILE (watch, whose screen stderr would spoil)"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.trace_file = v; }},
      {{"--plugin", "PATH", kFile, kLine,
        "the plug-in to load (default: the one built with the tool)"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.plugin = v; }},
      // Devices.
      {{"--config", "FILE", kFile, kDevice,
        "a device configuration object, or an array of them; a \"data_id\" key gives the "
        "host's data id"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.config_path = v; }},
      {{"--index", "N", kText, kDevice,
        "the register page (appSetting.index), 0..255, default 0; with --config, every "
        "device's"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.index = static_cast<int>(parse_whole_number(n, v, 0, profile::kLastPage));
       }},
      {{"--mode", "N", kText, kDevice,
        "the device mode (appSetting.b_mode), default 1; with --config, every device's (scan: "
        "the mode --write-config writes)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.mode = static_cast<int>(parse_whole_number(n, v, -2147483647L, 2147483647L));
       }},
      // Output.
      {{"--color", "auto|always|never", kChoices, OptionGroup::kOutput,
        "colours and video attributes: auto (default) uses them on a terminal unless "
        "NO_COLOR is set"},
       [](Walk& w, const std::string& n, const std::string& v) {
         static const std::pair<const char*, Color> kWhen[] = {
             {"auto", Color::kAuto}, {"always", Color::kAlways}, {"never", Color::kNever}};
         for (const auto& [word, color] : kWhen) {
           if (v == word) {
             w.o.color = color;
             return;
           }
         }
         throw usage_error(n + " wants auto, always or never, not '" + v + "'");
       }},
      {{"--quiet", nullptr, kText, OptionGroup::kOutput,
        "results and errors only: no progress lines on stderr"},
       [](Walk& w, const std::string&, const std::string&) { w.o.quiet = true; }},
      {{"-q", nullptr, kText, OptionGroup::kOutput, "the same as --quiet"},
       [](Walk& w, const std::string&, const std::string&) { w.o.quiet = true; }},
      {{"--verbose", nullptr, kText, OptionGroup::kOutput,
        "also the plug-in's own diagnostic lines, on stderr (they are left out otherwise)"},
       [](Walk& w, const std::string&, const std::string&) { w.o.verbose = true; }},
      // Commands.
      {{"--rounds", "N", kText, kCommand, "stop after N rounds (poll: default 1; watch: until q)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.rounds = static_cast<int>(parse_whole_number(n, v, 1, 100000000));
       }},
      {{"--interval", "SECONDS", kText, kCommand,
        "start a round every SECONDS, 0..86400 (poll: default 0, at once; watch: 1)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.interval = parse_double(n, v, 0, kMaxIntervalSeconds, "seconds");
       }},
      {{"--json", nullptr, kText, kCommand, "one JSON object per line on stdout instead of text"},
       [](Walk& w, const std::string&, const std::string&) { w.o.json = true; }},
      {{"--history", "FILE", kFile, kCommand,
        "the SQLite history database: poll appends every saved record to it, history reads "
        "it (default zavroctl-history.db)"},
       [](Walk& w, const std::string&, const std::string& v) { w.history_path = v; }},
      {{"--csv", nullptr, kText, kCommand, "CSV with a header line instead of a table"},
       [](Walk& w, const std::string&, const std::string&) { w.o.csv = true; }},
      {{"--plot", "FIELD[,FIELD...]", ValueKind::kField, kCommand,
        "draw these registers (record field names) over time with gnuplot, into --out"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.plot_fields = v; }},
      {{"--out", "FILE", kFile, kCommand, "where --plot draws: FILE.svg or FILE.png"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.plot_out = v; }},
      {{"--since", "TIME", kText, kCommand,
        "records from TIME on: 'YYYY-MM-DD HH:MM:SS' or a prefix of it (a T for the space "
        "will do), local time unless it ends with Z or an offset as in the JSON (+08:00), "
        "today, yesterday, now, or -N followed by s, m, h or d"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.since = v; }},
      {{"--until", "TIME", kText, kCommand,
        "records up to TIME, as --since (a day given holds the whole day)"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.until = v; }},
      {{"--quick", nullptr, kText, kCommand,
        "units past 16 at the first rate and framing only: minutes instead of a quarter hour "
        "on a silent line"},
       [](Walk& w, const std::string&, const std::string&) { w.o.scan_quick = true; }},
      {{"--pages", "N", kText, kCommand,
        "look for the registers on pages 0..N, 0..255 (default 3)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.scan_pages = static_cast<int>(parse_whole_number(n, v, 0, profile::kLastPage));
       }},
      {{"--write-config", "FILE", kFile, kCommand,
        "write the controllers found to FILE as a device configuration for --config (a new "
        "file; --force replaces one)"},
       [](Walk& w, const std::string&, const std::string& v) { w.o.write_config_path = v; }},
      {{"--timeout", "SECONDS", kText, kCommand,
        "how long to wait for the echo (read: the reply), 0.001..3600 (default 1); "
        "--response-timeout MS is the same wait in milliseconds"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.timeout = parse_double(n, v, 0.001, kMaxTimeoutSeconds, "seconds");
       }},
      {{"--device", "ID", kText, kCommand,
        "the configured device to command, by data id (default: the first)"},
       [](Walk& w, const std::string& n, const std::string& v) {
         w.o.device = static_cast<int>(parse_whole_number(n, v, 0, 2147483647L));
       }},
      {{"--force", nullptr, kText, kCommand,
        "write even to a unit whose registers do not read as this controller's, or a value "
        "outside the register's codes or range (scan: replace the --write-config FILE)"},
       [](Walk& w, const std::string&, const std::string&) { w.o.force = true; }},
      {{"--pty", nullptr, kText, kCommand, "serve on a pseudo-terminal (the default)"},
       [](Walk&, const std::string&, const std::string&) {}},
      // General.
      {{"--help", nullptr, kText, kGeneral, "this help; after a command, the command's"},
       [](Walk& w, const std::string&, const std::string&) { w.o.help = true; }},
      {{"-h", nullptr, kText, kGeneral, "the same as --help"},
       [](Walk& w, const std::string&, const std::string&) { w.o.help = true; }},
      {{"--version", nullptr, kText, kGeneral, "the tool's version and build id"},
       [](Walk& w, const std::string&, const std::string&) { w.o.version = true; }},
      {{"-V", nullptr, kText, kGeneral, "the same as --version"},
       [](Walk& w, const std::string&, const std::string&) { w.o.version = true; }},
  };
  return rules;
}

void take_argument(Walk& w, const std::string& arg) {
  // The first word that is no option is the command, and every later one is its argument. An
  // unknown command is refused at once, so code that runs after the walk may dereference
  // find_command(o.command) once it has seen that the command is not empty.
  if (w.o.command.empty()) {
    if (!find_command(arg)) throw usage_error("unknown command '" + arg + "'");
    w.o.command = arg;
  } else {
    w.o.args.push_back(arg);
  }
}

/// HOST[:PORT] of --tcp; an IPv6 address in brackets, "[::1]:502", as URLs
/// write it (without them its colons would read as a port).
void split_host_port(const std::string& value, Walk& w, const std::string& option) {
  // Both branches leave the host in the plan and the port, with its colon, in `rest`. "[::1]:502"
  // gives "::1" and ":502", "gateway:1502" gives "gateway" and ":1502". Without a port `rest` is
  // empty and tcp_port stays unset for resolve.
  Plan& o = w.o;
  std::string rest;
  if (!value.empty() && value[0] == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string::npos) throw usage_error(option + ": no ']' after the IPv6 address");
    o.tcp_host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':')
      throw usage_error(option + " wants [IPV6]:PORT, not '" + value + "'");
  } else {
    const std::size_t colon = value.find(':');
    // A second colon can only mean an IPv6 address without brackets. Splitting "::1" at its first
    // colon would give an empty host and nonsense for a port.
    if (colon != std::string::npos && value.find(':', colon + 1) != std::string::npos) {
      throw usage_error(option + ": write an IPv6 address in brackets, [" + value +
                        "] or [ADDRESS]:PORT");
    }
    o.tcp_host = value.substr(0, colon);
    if (colon != std::string::npos) rest = value.substr(colon);
  }
  // The colon is dropped before the number is parsed, so "gateway:" leaves empty text and is
  // refused, not given the default port. Port 0 is refused too, as nothing can be reached there.
  if (!rest.empty())
    w.tcp_port = static_cast<int>(parse_whole_number(option + " port", rest.substr(1), 1, 65535));
  // Comes last because either form can leave the host empty: "[]:502", ":502" or an empty value.
  if (o.tcp_host.empty()) throw usage_error(option + " wants HOST[:PORT]");
}

/// The line: --tcp is simulate's port or a server; one line at most, and
/// serial settings only on a serial line.
void settle_line(Walk& w) {
  Plan& o = w.o;
  // `given` is a set, so each option counts once however often it was typed: "--serial A --serial
  // B" is one line, and the later path stands.
  const int lines_given =
      static_cast<int>(w.given.count("--serial") + w.given.count("--tcp") +
                       w.given.count("--rtu-over-tcp") + w.given.count("--simulate"));
  // Checked before the branch for simulate, which returns early, so the rule holds for that
  // command as well.
  if (w.given.count("--trace") && w.given.count("--trace-file")) {
    throw usage_error("give --trace or --trace-file FILE, not both");
  }
  // For simulate these options name what to serve, not what to reach, so their values are plain
  // port numbers without a host, and 0 is allowed. The return at the end of the branch skips the
  // checks for a client's line. With neither port option given, both flags keep the plan's initial
  // value.
  if (o.command == "simulate") {
    if (w.given.count("--rtu-over-tcp") && (w.given.count("--tcp") || w.given.count("--pty")))
      throw usage_error("simulate serves one of --tcp PORT, --rtu-over-tcp PORT and --pty");
    if (w.given.count("--rtu-over-tcp")) {
      o.sim_rtu_over_tcp = true;
      o.sim_port =
          static_cast<int>(parse_whole_number("--rtu-over-tcp", w.rtu_over_tcp_value, 0, 65535));
    }
    if (w.given.count("--tcp")) {
      o.sim_tcp = true;
      o.sim_port = static_cast<int>(parse_whole_number("--tcp", w.tcp_value, 0, 65535));
      if (w.given.count("--pty"))
        throw usage_error("simulate serves --tcp PORT or --pty, not both");
    }
    return;
  }
  if (lines_given > 1) {
    throw usage_error("give one line: --serial, --tcp, --rtu-over-tcp or --simulate");
  }
  // Without a line named, a command would talk to the simulator and report
  // its confirmations as if a controller had sent them.
  if (lines_given == 0 && find_command(o.command)->needs_line) {
    throw usage_error(o.command +
                      " needs a line: --serial PATH, --tcp HOST[:PORT], --rtu-over-tcp "
                      "HOST:PORT or --simulate (the built-in simulator)");
  }
  // The count above leaves at most one of the two, so the body runs once at most. The host and
  // port are parsed only here because until the command was known the text could have been
  // simulate's port.
  for (const char* tcp : {"--tcp", "--rtu-over-tcp"}) {
    if (!w.given.count(tcp)) continue;
    const bool rtu = std::string(tcp) == "--rtu-over-tcp";
    o.line = rtu ? LineKind::kRtuOverTcp : LineKind::kTcp;
    split_host_port(rtu ? w.rtu_over_tcp_value : w.tcp_value, w, tcp);
    // A converter's own serial side is set in the converter, not here.
    for (const char* serial_only : {"--baud", "--parity", "--stop-bits", "--local-echo", "--rs485",
                                    "--rs485-rts-low", "--rs485-delays"}) {
      if (w.given.count(serial_only)) {
        throw usage_error(std::string(serial_only) + " is a serial line's setting, not " + tcp +
                          "'s");
      }
    }
  }
  // Has to follow the loop above, which is where o.line becomes one of the TCP kinds.
  if (w.given.count("--close-after-round") && !over_tcp(o.line)) {
    throw usage_error("--close-after-round is a TCP line's setting: give --tcp or --rtu-over-tcp");
  }
  // The flag was set by its handler during the walk, so --rs485 may stand before or after the
  // options that need it.
  for (const char* with_rs485 : {"--rs485-rts-low", "--rs485-delays"}) {
    if (w.given.count(with_rs485) && !o.rs485) {
      throw usage_error(std::string(with_rs485) + " goes with --rs485");
    }
  }
  // The lists hold only what was typed so far, and the checks from here on depend on that. After
  // resolve they may contain a command's default lists, which would look like lists given by the
  // person.
  const bool lists =
      o.scan_bauds.size() > 1 || o.scan_parities.size() > 1 || o.scan_stop_bits.size() > 1;
  // Two stop bits take the parity bit's place: 8E2 is no Modbus framing.
  const bool two_only =
      !o.scan_stop_bits.empty() && std::all_of(o.scan_stop_bits.begin(), o.scan_stop_bits.end(),
                                               [](int bits) { return bits == 2; });
  // No parity given counts as N. Only a request that leaves no valid framing is refused:
  // "--stop-bits 2 --parity E" fails, while "--stop-bits 1,2 --parity E" or "--stop-bits 2
  // --parity N,E" still has one valid combination.
  const bool parity_none = o.scan_parities.empty() ||
                           std::count(o.scan_parities.begin(), o.scan_parities.end(), 'N') > 0;
  if (two_only && !parity_none) {
    throw usage_error("--stop-bits 2 goes with --parity N (two stop bits stand in for parity)");
  }
  // When --unit was not given both ends are empty optionals, which compare equal, so only a real
  // range such as 1-16 is caught.
  if (o.command != "scan" && (lists || (w.unit_low != w.unit_high))) {
    throw usage_error("lists and ranges of --baud, --parity, --stop-bits and --unit are for scan");
  }
}

void check_arguments(const Walk& w) {
  const Plan& o = w.o;
  const CommandSpec& c = *find_command(o.command);
  // The message subtracts one from max_args because the first argument is not one of the VALUEs: a
  // limit of 9 arguments reads "at most 8 VALUEs".
  if (o.args.size() < c.min_args || o.args.size() > c.max_args) {
    throw usage_error(o.command + " wants " + (*c.args ? c.args : "no arguments") +
                      (c.max_args > 2 ? " (at most " + std::to_string(c.max_args - 1) + " VALUEs)"
                                      : std::string()));
  }
}

/// Every value that has a default: as given, or the command's default.
void resolve(Walk& w) {
  // Runs after settle_line, which supplies the TCP port. A command's own_defaults function, where
  // it has one, changes the general defaults in place before any is used.
  Plan& o = w.o;
  Defaults d;
  if (const auto own = find_command(o.command)->own_defaults) own(d);
  // The single settings are taken before the lists receive their defaults, because the default
  // rate need not be the first of the default scan list. The list of stop bits is not filled in
  // below: it stays empty when the option was not given.
  o.baud = o.scan_bauds.empty() ? d.baud : o.scan_bauds.front();
  o.parity = o.scan_parities.empty() ? d.parity : o.scan_parities.front();
  o.stop_bits = o.scan_stop_bits.empty() ? d.stop_bits : o.scan_stop_bits.front();
  if (o.scan_bauds.empty()) o.scan_bauds = d.scan_bauds;
  if (o.scan_parities.empty()) o.scan_parities = d.scan_parities;
  o.tcp_port = w.tcp_port.value_or(d.tcp_port);
  // --timeout is --response-timeout in seconds (the parser takes one of them).
  if (w.timeout) w.response_timeout_ms = static_cast<int>(*w.timeout * 1000 + 0.5);
  o.response_timeout_ms = w.response_timeout_ms.value_or(d.response_timeout_ms);
  // One value given sets both timeouts. They differ only in the default used when none was given.
  o.try_timeout_ms = w.response_timeout_ms.value_or(d.try_timeout_ms);
  o.pace_scale = w.pace_scale.value_or(d.pace_scale);
  // Holds the optionals as they are, without defaults, so that whoever applies them to a
  // configuration can tell an option that was given from one that was not.
  o.over_config = DeviceChoice{w.unit_low, w.index, w.mode};
  o.unit = w.unit_low.value_or(d.unit);
  o.index = w.index.value_or(d.index);
  o.mode = w.mode.value_or(d.mode);
  // A unit given fills both o.unit and the low end of the range, but the two fall back to separate
  // defaults: one unit for ordinary commands, a whole range for scan.
  o.unit_low = w.unit_low.value_or(d.unit_low);
  o.unit_high = w.unit_high.value_or(d.unit_high);
  o.scan_pages = w.scan_pages.value_or(d.scan_pages);
  o.rounds = w.rounds ? w.rounds : d.rounds;
  o.interval = w.interval.value_or(d.interval);
  o.history_path = w.history_path.value_or(d.history_path);
}

}  // namespace

// Returns null for an unknown name. That is the test take_argument makes before it accepts a
// command.
const CommandSpec* find_command(const std::string& name) {
  for (const auto& c : command_specs()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Copies the descriptions in table order and leaves the handlers behind, so callers outside the
// parser never see a Walk.
std::vector<OptionSpec> option_specs() {
  std::vector<OptionSpec> specs;
  for (const auto& rule : option_rules()) specs.push_back(rule.spec);
  return specs;
}

// Output and general options go with every command, even an unknown one. For the rest the
// command's own list decides.
bool belongs_to(const OptionSpec& option, const std::string& command) {
  if (option.group == OptionGroup::kOutput || option.group == OptionGroup::kGeneral) return true;
  const CommandSpec* c = find_command(command);
  if (c == nullptr) return false;
  // The list is one string of names separated by spaces. It is split and compared name by name
  // because a plain substring search would find "--trace" inside "--trace-file".
  for (const auto& name : split(c->options, ' ')) {
    if (name == option.name) return true;
  }
  return false;
}

// Throws usage_error at the first thing wrong and otherwise returns a complete plan, except that a
// request for help or the version comes back early, without defaults. Options may stand before or
// after the command, and when one is repeated its handler runs again.
Plan parse_command_line(int argc, char** argv) {
  Walk w;
  for (int i = 1; i < argc; ++i) {
    // A copy, because a joined value is cut off it below. For "--baud=9600" the name becomes
    // "--baud" and the value "9600". Only words that begin with "--" are split, so an equals sign
    // in an ordinary argument is left alone.
    std::string arg = argv[i];
    // --name=value, as getopt_long takes it.
    const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    const bool joined = equals != std::string::npos;
    const std::string joined_value = joined ? arg.substr(equals + 1) : std::string();
    if (joined) arg.resize(equals);
    const auto& rules = option_rules();
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const OptionRule& r) { return arg == r.spec.name; });
    if (rule == rules.end()) {
      // A lone "-" is passed on as an argument. A word starting with a minus is an error unless
      // the command takes negative numbers and the word looks like one.
      if (arg.size() > 1 && arg[0] == '-' && !negative_number_argument(w.o.command, arg)) {
        throw usage_error("unknown option " + arg);
      }
      take_argument(w, arg);
      continue;
    }
    std::string value;
    if (rule->spec.value == nullptr) {
      if (joined) throw usage_error(arg + " takes no value");
    } else if (joined) {
      value = joined_value;
    } else {
      if (i + 1 >= argc) throw usage_error(arg + " wants a value");
      // Moves the loop past the value, so that it is not read again as an argument.
      value = argv[++i];
      // "poll --history --json" forgot the file name: a value that reads as
      // an option is one (a negative number is no option; --opt=-x gives one).
      if (looks_like_option(value)) {
        throw usage_error(arg + " wants a value, not the option " + value + " (give " + arg + "=" +
                          value + " if that is the value)");
      }
    }
    rule->apply(w, arg, value);
    // Recorded without any "=value", so the later checks can look the option up by its table name.
    w.given.insert(arg);
  }
  Plan& o = w.o;
  // Returning here lets "--help" work without a command or a line, and beside options that do not
  // go together. A malformed value or an unknown option has already thrown during the walk.
  if (o.help || o.version) return o;
  if (o.command.empty()) throw usage_error("no command given");
  // Goes through the table, not the typed words, so with several misplaced options the one
  // reported is the first in table order.
  for (const auto& rule : option_rules()) {
    if (w.given.count(rule.spec.name) && !belongs_to(rule.spec, o.command)) {
      throw usage_error(std::string(rule.spec.name) + " is not an option of " + o.command);
    }
  }
  // Reads the flags and not `given`, because -q is recorded there under its own name.
  if (o.quiet && o.verbose) throw usage_error("give --quiet or --verbose, not both");
  if (w.given.count("--timeout") && w.given.count("--response-timeout")) {
    throw usage_error(
        "give --timeout SECONDS or --response-timeout MS, not both: they are the "
        "same wait");
  }
  // The order is fixed: settle_line must see the lists before resolve adds default ones, and
  // resolve needs the port that settle_line parsed. The command's own check comes last so that it
  // judges the final values, defaults included.
  settle_line(w);
  check_arguments(w);
  resolve(w);
  if (const auto check = find_command(o.command)->check) check(o);
  return o;
}

}  // namespace zavroctl
