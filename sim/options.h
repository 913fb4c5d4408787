// zavrosim's command line: one table of options, from which the program's
// --help, its manual page and its parser are all made, so none can name an
// option the others do not know.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace zsim {

/// What zavrosim's command line asks for.
struct StandaloneArgs {
  Options options;
  bool pty = false;
  int tcp_port = -1;           ///< -1: not Modbus TCP
  int rtu_over_tcp_port = -1;  ///< -1: not RTU over TCP
  SerialLine serial;
  bool help = false;
  bool version = false;
};

/// zavrosim's exit statuses beside 0 (stopped by SIGINT or SIGTERM).
constexpr int kSimExitCannotServe = 1;  ///< cannot listen, or open the serial device
constexpr int kSimExitUsage = 64;       ///< a command line it cannot use

/// A command line zavrosim cannot use; the message is one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A row of the option table.
struct SimOption {
  const char* name;
  const char* value;  ///< the value's name ("PORT"); null for a flag
  const char* help;   ///< what it does, one or two sentences
  void (*apply)(StandaloneArgs& args, const std::string& name, const char* value);
};

const std::vector<SimOption>& sim_options();

/// The usage line and what the program does, ahead of the options.
extern const char kSimSynopsis[];
extern const char kSimDescription[];

/// The --help text, made from the table.
std::string sim_usage_text();

/// "zavrosim VERSION" and a newline: what --version prints, and what the
/// manual page names.
std::string sim_version_text();

/// Parses argv; throws UsageError for anything it cannot use.
StandaloneArgs parse_sim_arguments(int argc, char** argv);

}  // namespace zsim
