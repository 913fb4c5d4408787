// zavroctl: the bench tool. Loads zavrocontroller.so as the host does and
// drives it over a real Modbus line or the controller simulator.
#include <exception>
#include <map>
#include <string>

#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/completion.h"
#include "tool/demo.h"
#include "tool/help.h"
#include "tool/history.h"
#include "tool/output.h"
#include "tool/poll.h"
#include "tool/ports.h"
#include "tool/read.h"
#include "tool/scan.h"
#include "tool/session.h"
#include "tool/stop.h"
#include "tool/watch.h"

namespace {

using zavroctl::Options;
using zavroctl::Session;

/// Commands that run on a session: the plug-in, the devices and the line.
const std::map<std::string, int (*)(Session&, const Options&)> kSessionCommands = {
    {"poll", zavroctl::poll_main},
    {"watch", zavroctl::watch_main},
    {"read", zavroctl::read_main},
};

/// Commands that make what they need themselves.
const std::map<std::string, int (*)(const Options&)> kOwnCommands = {
    {"simulate", zavroctl::simulate_main},
    {"demo", zavroctl::demo_main},
    {"history", zavroctl::history_main},
    {"scan", zavroctl::scan_main},
    {"ports", zavroctl::ports_main},
    {"completion",
     [](const Options&) {
       zavroctl::out(zavroctl::bash_completion());
       return zavroctl::kExitOk;
     }},
    {"help",
     [](const Options& o) {
       zavroctl::out(zavroctl::help_text(o.args.empty() ? "" : o.args.front()));
       return zavroctl::kExitOk;
     }},
};

int run(const Options& given) {
  using namespace zavroctl;
  Options options = given;
  if (options.command == "watch" && !options.interval_given) options.interval = 1;
  if (auto own = kOwnCommands.find(options.command); own != kOwnCommands.end()) {
    return own->second(options);
  }
  if (auto command = kSessionCommands.find(options.command); command != kSessionCommands.end()) {
    Session session(options);
    return command->second(session, options);
  }
  // switch, set and write: checked before anything is started.
  const PreparedCommand command = prepare_command(options);
  Session session(options);
  return command_main(session, options, command);
}

}  // namespace

int main(int argc, char** argv) {
  zavroctl::take_standard_output();
  zavroctl::stop_on_signals();
  zavroctl::Options options;
  try {
    options = zavroctl::parse_command_line(argc, argv);
    // The plug-in's diagnostics are its developers' (InitSetting …, rvSize
    // is 0): a person commissioning a line sees them only when asking.
    if (!options.verbose) zavroctl::drop_plugin_output();
    zavroctl::choose_color(options.color);
    if (options.help) {
      zavroctl::out(zavroctl::help_text(options.command));
      return zavroctl::kExitOk;
    }
    if (options.version) {
      zavroctl::out(zavroctl::version_and_build_text());
      return zavroctl::kExitOk;
    }
    return run(options);
  } catch (const zavroctl::Failure& f) {
    zavroctl::err(std::string("zavroctl: ") + f.what() + "\n");
    if (f.status() == zavroctl::kExitUsage) {
      zavroctl::err("Try 'zavroctl " + (options.command.empty() ? "" : options.command + " ") +
                    "--help'.\n");
    }
    return f.status();
  } catch (const std::exception& e) {
    zavroctl::err(std::string("zavroctl: ") + e.what() + "\n");
    return zavroctl::kExitFailed;
  }
}
