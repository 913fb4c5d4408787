// zavroctl: the bench tool. Loads zavrocontroller.so as the host does and
// drives it over a real Modbus line or the controller simulator.
#include <exception>
#include <string>

#include "tool/cli.h"
#include "tool/help.h"
#include "tool/output.h"
#include "tool/stop.h"

int main(int argc, char** argv) {
  zavroctl::take_standard_output();
  zavroctl::stop_on_signals();
  zavroctl::Plan options;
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
    return zavroctl::find_command(options.command)->run(options);
  } catch (const zavroctl::Failure& f) {
    zavroctl::err(std::string("zavroctl: ") + f.what() + "\n");
    if (f.status() == zavroctl::kExitUsage) {
      // A refusal by the parser comes before the plan: the command is the
      // first word that names one.
      for (int i = 1; i < argc && options.command.empty(); ++i) {
        if (zavroctl::find_command(argv[i])) options.command = argv[i];
      }
      zavroctl::err("Try 'zavroctl " + (options.command.empty() ? "" : options.command + " ") +
                    "--help'.\n");
    }
    return f.status();
  } catch (const std::exception& e) {
    zavroctl::err(std::string("zavroctl: ") + e.what() + "\n");
    return zavroctl::kExitFailed;
  }
}
