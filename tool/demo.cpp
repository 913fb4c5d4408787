// zavroctl demo and zavroctl simulate: the tool against the controller
// simulator, in-process or standalone.
#include "tool/demo.h"

#include <sstream>
#include <system_error>

#include "sim/standalone.h"
#include "tool/commands.h"
#include "tool/output.h"
#include "tool/profile.h"
#include "tool/round.h"

namespace zavroctl {

namespace {

void heading(const std::string& text) { out("\n== " + text + "\n"); }

// The caller keeps one AlarmWatch across rounds, because it reports changes from round to round. A
// failed round prints its error and returns before the watch sees it, so the next comparison skips
// that round.
void show_round(Session& session, Device& device, int round, AlarmWatch& alarms, bool full) {
  const RoundReport report = run_round(session, device, round);
  if (!report.outcome.completed) {
    out("round " + std::to_string(round) + " failed (" + failure_kind(report.outcome) +
        "): " + report.line_error + "\n");
    return;
  }
  std::string text = full ? status_table(report) : status_summary(report);
  if (report.outcome.restarts) {
    text += "  (a command arrived mid-round: that round ended unpublished, this one restarted)\n";
  }
  for (const auto& line : alarms.changes(report)) text += "  " + line + "\n";
  out(text);
}

void show_command(Session& session, Device& device, const std::string& what,
                  const std::vector<std::string>& words) {
  // Takes the same path as the real command line: the first word is the command, the rest its
  // arguments. `words` must not be empty, as at(0) throws then, and a name that is not known
  // throws Failure from prepare_command.
  Plan o;
  o.command = words.at(0);
  o.args.assign(words.begin() + 1, words.end());
  const CommandReport report = run_prepared(session, device, prepare_command(o));
  std::string line = "zavroctl " + what + "  ->  " + report.verdict();
  // The reason is added only when the registers are not known to hold the value. A write whose
  // echo was lost but which reads back as written shows its verdict alone.
  if (report.exit_status() != kExitOk) line += "  (" + report.reason() + ")";
  out(line + "\n");
}

}  // namespace

int demo_main(const Plan& options) {
  // Works on a copy, so the caller's plan stays as given while line, configuration file, page and
  // mode are set for the demo.
  Plan o = options;
  o.line = LineKind::kSimulate;
  o.config_path.clear();
  o.index = 0;
  o.mode = 2;  // alarms on: the demo shows them too
  Session session(o);
  Device& device = session.device(-1);
  AlarmWatch alarms;

  out("zavroctl demo: zavrocontroller.so driving a simulated cooler controller\n");
  out("line: " + session.line_name() + ", device data id " + std::to_string(device.data_id) +
      ", register page " + std::to_string(device.page()) + ", mode " +
      std::to_string(device.mode()) + ", pacing x" + std::to_string(o.pace_scale).substr(0, 4) +
      "\n");

  heading("two polling rounds (23 registers each)");
  show_round(session, device, 1, alarms, true);
  show_round(session, device, 2, alarms, false);

  heading("commands: the controller echoes each write, the plug-in confirms it");
  show_command(session, device, "switch on", {"switch", "on"});
  show_command(session, device, "set fan-speed 5", {"set", "fan-speed", "5"});
  show_command(session, device, "write 37 4", {"write", "37", "4"});

  heading("a fault: the controller echoes a different value");
  // Injected only now, after the three commands above, so that those run without this fault.
  session.simulator()->inject({zsim::FaultKind::kWrongEcho, 59, 1, 0});
  show_command(session, device, "set season-mode 2", {"set", "season-mode", "2"});
  out("  the echo did not confirm the write, so the tool read the register back: the\n"
      "  controller took the value and spoilt only its reply.\n");

  heading("a command while a round runs: handed over at the next reply");
  // Counts exchanges whatever their status, and the callback acts on the fifth alone: the command
  // is posted once, even if the round restarts and makes many more exchanges.
  int replies = 0;
  session.bus().on_exchange = [&](std::size_t, const hostrt::Request&, hostrt::LineStatus) {
    if (++replies != 5) return;
    const std::string body =
        switch_body(std::string(find_switch("vent")->signal_id), device.mode());
    // The command is queued on the bus rather than run inside the callback. The job may run after
    // the callback has returned, so it holds its own copy of `body`; `device` outlives it and is
    // held by reference.
    session.bus().post(device.slot, [&device, body](SPModbus&) {
      std::int32_t result = 0;
      int size = 0;
      return device.io_control(profile::kSwitch, body.data(), static_cast<int>(body.size()),
                               &result, sizeof(result), size);
    });
  };
  show_round(session, device, 3, alarms, false);
  // The callback refers to the local `replies`, which is destroyed before `session`, so it is
  // taken off the bus as soon as its round is over.
  session.bus().on_exchange = nullptr;
  out("switch vent posted after the 5th reply  ->  result " +
      std::to_string(Session::result_query(device)) + " (1: confirmed)\n");

  heading("the controller reports its protection fault; the status after the next round");
  // Set after round 3, so the rounds before it run without this value and the watch can show what
  // round 4 changed.
  session.simulator()->pin(20, 256);
  show_round(session, device, 4, alarms, true);
  // Failed rounds and unconfirmed commands are only printed; they do not change the exit status.
  return kExitOk;
}

int simulate_main(const Plan& options) {
  zsim::Options sim;
  sim.unit = static_cast<std::uint8_t>(options.unit);
  zsim::Listen listen;
  // The pseudo-terminal is the default, used when neither TCP option is given.
  listen.pty = !options.sim_tcp && !options.sim_rtu_over_tcp;
  listen.rtu_over_tcp = options.sim_rtu_over_tcp;
  listen.tcp_port = options.sim_port;
  try {
    zsim::serve_until_stopped(sim, listen, [&](const std::string& endpoint) {
      // The endpoint alone on stdout, for scripts; the words for people on stderr.
      out(endpoint + "\n");
      err(std::string("simulator listening on ") + endpoint + " (Modbus " +
          (options.sim_rtu_over_tcp ? "RTU over TCP"
           : options.sim_tcp        ? "TCP"
                                    : "RTU") +
          ", unit " + std::to_string(options.unit) + ", pages 0-3); stop it with Ctrl-C\n");
    });
  } catch (const std::system_error& e) {
    // Only system errors are turned into a Failure here; other exceptions pass through. Either way
    // the closing message below is not printed.
    throw Failure(kExitUnavailable, std::string("cannot start the simulator: ") + e.what());
  }
  err("simulator stopped\n");
  return kExitOk;
}

}  // namespace zavroctl
