// zavroctl's command line: what the user asked for, checked once.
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

struct Options {
  std::string command;            ///< a command of the command table
  std::vector<std::string> args;  ///< the command's positional arguments
  bool help = false;
  bool version = false;

  // Line.
  LineKind line = LineKind::kSimulate;
  std::string serial_path;
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  bool local_echo = false;  ///< the serial adapter echoes every request
  /// RS-485 direction control by the serial driver (the unit's own port).
  bool rs485 = false;
  bool rs485_rts_low = false;  ///< RTS low while sending, not high
  int rs485_delay_before_ms = 0, rs485_delay_after_ms = 0;
  /// The TCP connection is closed after every round (a gateway that takes
  /// one client at a time, shared with another master).
  bool close_after_round = false;
  std::string tcp_host;
  int tcp_port = 502;
  int unit = 1;
  bool unit_given = false;
  double pace_scale = 1.0;
  bool pace_scale_given = false;
  int response_timeout_ms = 1000;
  bool response_timeout_given = false;
  std::string plugin;  ///< empty: the plug-in built with the tool

  // Output.
  Color color = Color::kAuto;
  bool quiet = false;      ///< no progress lines
  bool verbose = false;    ///< the plug-in's diagnostics are shown
  bool trace = false;      ///< every frame on the line to standard error
  std::string trace_file;  ///< or appended to this file

  // Devices.
  std::string config_path;
  int index = 0;
  bool index_given = false;  ///< overrides every configured device's page
  int mode = 1;
  bool mode_given = false;  ///< overrides every configured device's mode

  // poll
  int rounds = 1;
  bool rounds_given = false;
  double interval = 0;
  bool interval_given = false;
  bool json = false;
  std::string history_path;  ///< poll: where to record; history: what to read

  // history
  bool csv = false;
  std::string plot_fields;   ///< --plot FIELD[,FIELD...]
  std::string plot_out;      ///< --out FILE.svg|png
  std::string since, until;  ///< "YYYY-MM-DD[ HH:MM[:SS]]"

  // scan
  std::vector<int> scan_bauds;      ///< empty: the default order
  std::vector<char> scan_parities;  ///< empty: N, E, O
  std::vector<int> scan_stop_bits;  ///< empty: 1, and 2 for the likely units
  bool scan_quick = false;          ///< the units past the likely ones at the first setting only
  int unit_low = 1, unit_high = 247;
  int scan_pages = 3;  ///< pages 0..scan_pages are checked for the registers
  std::string write_config_path;  ///< where the configuration of what was found goes

  // commands
  double timeout = 1.0;  ///< seconds to wait for a command's echo
  int device = -1;       ///< data id of the device a command is for (-1: the first)
  bool force = false;    ///< write to a unit that is not recognised, or a value outside its range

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
  const char* commands;  ///< kCommand options: the commands they belong to, space-separated
  const char* help;      ///< one sentence; "{rates}" stands for the rates
};

/// A command: a row of the command line's command table.
struct CommandSpec {
  const char* name;
  const char* args;  ///< its positional arguments, for the usage line
  std::size_t min_args, max_args;
  const char* summary;  ///< one line in the tool's help
  const char* about;    ///< its own help, after the usage line
  bool needs_line;      ///< refused unless a line is named (no silent simulator)
};

const std::vector<CommandSpec>& command_specs();
std::vector<OptionSpec> option_specs();
/// Whether `option` may be given to `command`.
bool belongs_to(const OptionSpec& option, const std::string& command);

/// How long a command waits for its reply, in milliseconds: --timeout or
/// --response-timeout, whichever was given (the parser takes one of them).
inline int command_timeout_ms(const Options& o) {
  return o.response_timeout_given ? o.response_timeout_ms
                                  : static_cast<int>(o.timeout * 1000 + 0.5);
}

/// HOST:PORT as --tcp takes it back: an IPv6 address in brackets.
inline std::string host_port_text(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

/// Parses the command line. Options may come before or after the command.
/// Throws Failure (usage) with a one-line message for anything it cannot use.
Options parse_command_line(int argc, char** argv);

}  // namespace zavroctl
