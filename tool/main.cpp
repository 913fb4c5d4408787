// zavroctl: the bench tool. Loads zavrocontroller.so as the host does and
// drives it over a real Modbus line or the controller simulator.
#include <exception>
#include <string>

#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/demo.h"
#include "tool/help.h"
#include "tool/history.h"
#include "tool/output.h"
#include "tool/poll.h"
#include "tool/scan.h"
#include "tool/session.h"
#include "tool/stop.h"
#include "tool/watch.h"

namespace {

int run(const zavroctl::Options& options) {
  using namespace zavroctl;
  if (options.command == "simulate") return simulate_main(options);
  if (options.command == "demo") return demo_main(options);
  if (options.command == "history") return history_main(options);
  if (options.command == "scan") return scan_main(options);
  if (options.command == "watch") {
    Options o = options;
    if (!o.interval_given) o.interval = 1;
    Session session(o);
    return watch_main(session, o);
  }
  if (options.command == "poll") {
    Session session(options);
    return poll_main(session, options);
  }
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
    if (options.help) {
      zavroctl::out(zavroctl::help_text(options.command));
      return zavroctl::kExitOk;
    }
    if (options.version) {
      zavroctl::out(zavroctl::version_text());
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
