// zavroctl's command line: what the user typed, checked and resolved once into
// a plan, every default in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavroctl {

// Exit statuses (sysexits.h where one fits).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   ///< a round failed / the controller did not confirm
constexpr int kExitNoReply = 2;  ///< a command got no answer
/// The unit is not this controller, or the peer speaks no Modbus: a write
/// was refused (without --force), or poll read such a unit.
constexpr int kExitNotController = 3;
constexpr int kExitUsage = 64;         ///< bad command line, unknown name
constexpr int kExitDataErr = 65;       ///< invalid configuration
constexpr int kExitNoInput = 66;       ///< missing plug-in, configuration or database
constexpr int kExitUnavailable = 69;   ///< serial device or server unreachable
constexpr int kExitCantCreate = 73;    ///< an output file that exists or cannot be written
constexpr int kExitHungUp = 129;       ///< stopped by SIGHUP (terminal closed, SSH dropped)
constexpr int kExitInterrupted = 130;  ///< stopped by SIGINT (Ctrl-C)
constexpr int kExitTerminated = 143;   ///< stopped by SIGTERM

// Bounds of the numeric options: beyond them a value is a typo, and near
// the integer limits of the time calls it would silently mean something else.
constexpr double kMaxTimeoutSeconds = 3600;
constexpr double kMaxIntervalSeconds = 86400;
constexpr double kMaxPaceScale = 100;

/// Something the user must fix; the message is one line.
class Failure : public std::runtime_error {
 public:
  Failure(int exit_status, const std::string& message)
      : std::runtime_error(message), status_(exit_status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline Failure usage_error(const std::string& message) { return Failure(kExitUsage, message); }

/// A whole number as the tool reads every number it is given (options,
/// addresses, values, counts): decimal, or hexadecimal after 0x, with a minus
/// sign where `low` is negative. A leading zero is no octal: "010" is ten,
/// "08" is eight. Empty when `text` is no such number or lies outside
/// low..high.
std::optional<long> whole_number(const std::string& text, long low, long high);

/// whole_number, or a usage error naming `what` and the range.
long parse_whole_number(const std::string& what, const std::string& text, long low, long high);

enum class LineKind { kSimulate, kSerial, kTcp, kRtuOverTcp };

/// The line runs over a TCP connection (Modbus TCP, or RTU frames through a
/// serial-to-Ethernet converter): no serial settings, a connection to open.
inline bool over_tcp(LineKind line) {
  return line == LineKind::kTcp || line == LineKind::kRtuOverTcp;
}
enum class Color { kAuto, kAlways, kNever };

/// Every default of the command line, in one place: what a command takes for
/// an option that was not given. A command's row may change some for that
/// command (watch's interval, scan's time-out for a try).
struct Defaults {
  int unit = 1;   ///< and, over --config, each device's own
  int index = 0;  ///< the register page
  int mode = 1;   ///< appSetting.b_mode
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  int tcp_port = 502;
  int unit_low = 1, unit_high = 247;  ///< scan's units
  /// The rates and parities a scan tries, most common first.
  std::vector<int> scan_bauds = {9600, 19200, 4800, 38400, 2400, 57600, 115200};
  std::vector<char> scan_parities = {'N', 'E', 'O'};
  int scan_pages = 3;
  int response_timeout_ms = 1000;  ///< for each reply; scan's recognition too
  int try_timeout_ms = 1000;       ///< scan: for each try of a unit at a setting
  double pace_scale = 1.0;
  std::optional<int> rounds = 1;  ///< empty: until stopped
  double interval = 0;
  std::string history_path;  ///< empty: none kept
};

/// A device as the command line names it: over --config, each given value
/// replaces every configured device's own.
struct DeviceChoice {
  std::optional<int> unit, index, mode;
};

/// The plan: what was typed, checked and resolved once, every default
/// filled in (Defaults). The commands read it and decide nothing of their own
/// about a value that was not given.
struct Plan {
  std::string command;            ///< a command of the command table
  std::vector<std::string> args;  ///< the command's positional arguments
  bool help = false;
  bool version = false;

  // Line.
  LineKind line = LineKind::kSimulate;
  std::string serial_path;
  int baud = 0;
  char parity = 0;
  int stop_bits = 0;
  bool local_echo = false;  ///< the serial adapter echoes every request
  /// RS-485 direction control by the serial driver (the unit's own port).
  bool rs485 = false;
  bool rs485_rts_low = false;  ///< RTS low while sending, not high
  int rs485_delay_before_ms = 0, rs485_delay_after_ms = 0;
  /// The TCP connection is closed after every round (a gateway that takes
  /// one client at a time, shared with another master).
  bool close_after_round = false;
  std::string tcp_host;
  int tcp_port = 0;
  int response_timeout_ms = 0;  ///< for each reply (--response-timeout, or --timeout)
  double pace_scale = 0;
  std::string plugin;  ///< empty: the plug-in built with the tool

  // Output.
  Color color = Color::kAuto;
  bool quiet = false;      ///< no progress lines
  bool verbose = false;    ///< the plug-in's diagnostics are shown
  bool trace = false;      ///< every frame on the line to standard error
  std::string trace_file;  ///< or appended to this file

  // Devices.
  std::string config_path;
  /// The device without --config: the defaults, with what was given.
  int unit = 0, index = 0, mode = 0;
  /// What was given, to replace each configured device's own.
  DeviceChoice over_config;

  // poll, watch
  std::optional<int> rounds;  ///< empty: until stopped
  double interval = 0;
  bool json = false;
  std::string history_path;  ///< poll: where to record (empty: nowhere); history: what to read

  // history
  bool csv = false;
  std::string plot_fields;   ///< --plot FIELD[,FIELD...]
  std::string plot_out;      ///< --out FILE.svg|png
  std::string since, until;  ///< "YYYY-MM-DD[ HH:MM[:SS]]"

  // scan
  std::vector<int> scan_bauds;      ///< in the order tried
  std::vector<char> scan_parities;  ///< in the order tried
  std::vector<int> scan_stop_bits;  ///< empty: 1, and 2 for the likely units
  bool scan_quick = false;          ///< the units past the likely ones at the first setting only
  int unit_low = 0, unit_high = 0;
  int scan_pages = 0;  ///< pages 0..scan_pages are checked for the registers
  int try_timeout_ms = 0;
  std::string write_config_path;  ///< where the configuration of what was found goes

  // commands
  int device = -1;     ///< data id of the device a command is for (-1: the first)
  bool force = false;  ///< write to a unit that is not recognised, or a value outside its range

  // simulate
  bool sim_tcp = false;
  bool sim_rtu_over_tcp = false;
  int sim_port = 0;
};

/// Where an option shows in the help.
enum class OptionGroup : std::uint8_t { kLine, kDevice, kOutput, kCommand, kGeneral };

/// What an option's value is, for completion.
enum class ValueKind : std::uint8_t {
  kText,     ///< anything: nothing to offer
  kFile,     ///< a file name
  kChoices,  ///< one of the words of its name, "A|B|C"
  kRate,     ///< a serial rate
  kField,    ///< a record field name
};

/// An option as the help and the completion describe it: a row of the
/// command line's option table.
struct OptionSpec {
  const char* name;
  const char* value;  ///< the value's name in help ("PATH"); null for a flag
  ValueKind kind;
  OptionGroup group;
  const char* help;  ///< one sentence; "{rates}" stands for the rates
};

/// What an exit status means for one command.
struct ExitMeaning {
  int status;
  const char* meaning;
};

/// How a write command ends, as its line on stdout starts (the words before
/// the colon; "written (echo lost)" names what the echo was), what that
/// means and the exit status it comes with.
struct WriteOutcome {
  const char* words;
  const char* meaning;
  int status;
};

struct PreparedCommand;

/// A command, whole: its name and arguments, its help, the options it
/// takes, what its exit statuses mean, what completes its arguments, its
/// own defaults and checks, and what runs it. The parser, the help, the
/// completion script, the manual page and main walk these rows.
struct CommandSpec {
  const char* name;
  const char* args;  ///< its positional arguments, for the usage line
  std::size_t min_args, max_args;
  const char* summary;  ///< one line in the tool's help
  const char* about;    ///< its own help, after the usage line
  bool needs_line;      ///< refused unless a line is named (no silent simulator)
  /// The options of the line, the device and its own that it takes,
  /// space-separated (the output and general options go with every command).
  const char* options;
  std::vector<ExitMeaning> exits;             ///< in order of status; the tool's statuses besides
  const std::vector<WriteOutcome>* outcomes;  ///< a write's line on stdout; null for others
  std::vector<std::string> (*argument_words)();  ///< what its first argument completes to
  void (*own_defaults)(Defaults&);               ///< its defaults where not the tool's
  /// Its own checks of the plan (options that go together); throws Failure
  /// (usage).
  void (*check)(const Plan&);
  /// A write command's request, checked and built before a line is opened.
  PreparedCommand (*prepare)(const Plan&);
  int (*run)(const Plan&);
};

/// The command table, in the order the help lists it.
const std::vector<CommandSpec>& command_specs();
/// The row of `name`; null for no command.
const CommandSpec* find_command(const std::string& name);
std::vector<OptionSpec> option_specs();
/// Whether `option` may be given to `command`.
bool belongs_to(const OptionSpec& option, const std::string& command);

/// HOST:PORT as --tcp takes it back: an IPv6 address in brackets.
inline std::string host_port_text(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

/// Parses the command line. Options may come before or after the command.
/// Throws Failure (usage) with a one-line message for anything it cannot use.
Plan parse_command_line(int argc, char** argv);

}  // namespace zavroctl
