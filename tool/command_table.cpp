// The command table: each command whole, in one row. The parser, the help,
// the completion script and the manual page walk it, and main runs the row
// the command line names.
#include <optional>
#include <string>
#include <vector>

#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/completion.h"
#include "tool/demo.h"
#include "tool/help.h"
#include "tool/history_command.h"
#include "tool/output.h"
#include "tool/poll.h"
#include "tool/ports.h"
#include "tool/profile.h"
#include "tool/read.h"
#include "tool/scan.h"
#include "tool/session.h"
#include "tool/watch.h"

namespace zavroctl {

namespace {

/// A command that runs on a session: the plug-in, the devices and the line.
template <int (*Command)(Session&, const Plan&)>
int with_session(const Plan& options) {
  // The session lives on this frame, so it is there for the whole of Command and is destroyed
  // however Command ends, by a return or a throw. If the constructor throws, Command does not run.
  // As Command is a template argument, with_session<poll_main> is an ordinary function taking only
  // the Plan, the shape the row's last field also gets from scan_main or write_main.
  Session session(options);
  return Command(session, options);
}

// Refuses "help nosuch" as a usage error, so the help row's runner hands help_text either an empty
// string or a name find_command knows. No argument at all is fine: that asks for the tool's own
// help.
void check_help(const Plan& o) {
  // The emptiness test has to come first, since args[0] on an empty vector is undefined.
  if (!o.args.empty() && !find_command(o.args[0])) {
    throw usage_error("unknown command '" + o.args[0] + "'");
  }
}

// Once this passes, plot_fields and plot_out are both empty or both filled, and csv is set only
// when both are empty.
void check_history(const Plan& o) {
  if (!o.plot_fields.empty() && o.plot_out.empty()) throw usage_error("--plot wants --out FILE");
  if (o.plot_fields.empty() && !o.plot_out.empty()) throw usage_error("--out goes with --plot");
  // The pairing of --plot and --out is settled by now, so testing plot_fields alone is enough:
  // "--csv --out f.svg" has already been stopped one line up, and "--csv --plot temperature --out
  // f.svg" is stopped here.
  if (o.csv && !o.plot_fields.empty()) throw usage_error("give --csv or --plot, not both");
}

void check_scan(const Plan& o) {
  // Both options below have a meaning only for the file being written, so naming one accepts them.
  // "scan --force --write-config FILE" returns here; "scan --force" goes on and is refused.
  if (!o.write_config_path.empty()) return;
  if (o.force) throw usage_error("--force on scan goes with --write-config FILE");
  if (o.over_config.mode) throw usage_error("--mode on scan goes with --write-config FILE");
}

// The watch row takes its line options from kLine, which includes --trace, so the option list
// alone would let it through. This check takes that one option back out; --trace-file stays usable
// because it leaves the screen alone.
void check_watch(const Plan& o) {
  if (o.trace) throw usage_error("watch draws its screen over stderr: give --trace-file FILE");
}

// Completes the first argument of "help", in table order. The row stores this function's address,
// not its result: calling it while the table is being built would enter command_specs() again
// during the initialisation of its own static, which is undefined.
std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& c : command_specs()) names.push_back(c.name);
  return names;
}

// The options of a line and of the plug-in's devices, for the commands that
// have one; any other command refuses them rather than ignore them.
#define kLine                                                                                 \
  "--serial --baud --parity --stop-bits --local-echo --rs485 --rs485-rts-low --rs485-delays " \
  "--tcp --rtu-over-tcp --unit --response-timeout --trace --trace-file"
// These are macros and not constants because the rows join them with neighbouring string literals
// at compile time, which a const char* cannot do. The " " between kLine and kPlugin must stay, or
// the last option of one and the first of the other would run together as
// "--trace-file--close-after-round".
#define kPlugin "--close-after-round --simulate --pace-scale --plugin --config --index"

// Stands for kExitNotController where rounds are read. The write commands give the same status the
// wording of kWriteNotSent, because there it means that nothing went out.
const char kNotController[] =
    "a unit polled is not this controller (a coded register holds a value outside its "
    "table): its rounds showed that device's registers read as if it were";
const char kPortGone[] =
    "a serial port gone mid-run (an adapter unplugged) that a reopen did not bring back";
// check_before_write returns this status for a unit recognised as kOther or kNotModbus. Both
// refusals are forcible, so with --force it warns on stderr and the write goes ahead.
const char kWriteNotSent[] =
    "not sent: the unit is not this controller, or the peer speaks no Modbus (without "
    "--force)";

const std::vector<ExitMeaning> kPollExits = {
    {kExitOk, "every round completed"},
    {kExitFailed, "a round failed"},
    {kExitNotController, kNotController},
    {kExitUnavailable, kPortGone},
};
// A reference and not a copy: an edit to kPollExits changes the watch help too. Give watch a
// vector of its own if the two ever need to differ.
const std::vector<ExitMeaning>& kWatchExits = kPollExits;
// Follows CommandReport::exit_status(), where the read back outranks the echo. A lost echo with
// the asked value read back gives kExitOk, and so does an exception; a clean echo with another
// value held gives kExitFailed. With no read back, a controller's own refusal is kExitFailed,
// while a gateway's refusal, or even a good echo, is kExitNoReply. Keep the texts in step with
// that method.
const std::vector<ExitMeaning> kSwitchExits = {
    {kExitOk, "confirmed, or read back as written"},
    {kExitFailed, "failed (the controller refused), or read back as not written"},
    {kExitNoReply,
     "no reply, nothing heard back when it was read back, or a unit that did not answer the "
     "check before the write (nothing was sent)"},
    {kExitNotController, kWriteNotSent},
};
// set runs through write_main just as switch does, so its statuses come from the same
// exit_status(); only the wording is shorter.
const std::vector<ExitMeaning> kSetExits = {
    {kExitOk, "as switch: confirmed, or read back as written"},
    {kExitFailed, "failed, or read back as not written"},
    {kExitNoReply, "no reply, or nothing heard back"},
    {kExitNotController, kWriteNotSent},
};
const std::vector<ExitMeaning>& kWriteExits = kSetExits;
// An exception counts as failed and not as no reply, since a device that refuses has still
// answered.
const std::vector<ExitMeaning> kReadExits = {
    {kExitOk, "read"},
    {kExitFailed, "refused (an exception) or a malformed reply"},
    {kExitNoReply, "no reply"},
};
// These cover a run that has started; the option clashes check_history finds are thrown as usage
// errors instead.
const std::vector<ExitMeaning> kHistoryExits = {
    {kExitOk, "printed or plotted"},
    {kExitFailed, "a row the tool did not write, or a statement that ran past its time"},
    {kExitNoInput, "no history database at FILE"},
    {kExitUnavailable, "gnuplot is missing (--plot)"},
};
// Finding nothing is a status other than kExitOk, so a script can test for an adapter without
// reading the list.
const std::vector<ExitMeaning> kPortsExits = {
    {kExitOk, "a serial port was found"},
    {kExitUnavailable, "none was found"},
};
// Other devices answering still counts as failure: only a controller gives kExitOk.
const std::vector<ExitMeaning> kScanExits = {
    {kExitOk, "a controller answered"},
    {kExitFailed, "none did (other devices answering or not)"},
    {kExitCantCreate, "the --write-config FILE exists (without --force) or cannot be written"},
};

}  // namespace

// A row: name, arguments (usage, least, most), summary, about, whether it
// needs a line named; its options, exit statuses, write outcomes, what
// completes its first argument, its own defaults, its own checks, how a
// write command prepares its request, and what runs it. Its
// `about` says what it does; its usage line, options and exit statuses are
// added from the row.
const std::vector<CommandSpec>& command_specs() {
  // Built once, on the first call. Fields are positional: between the exit statuses and the runner
  // come five slots where nullptr means the command has none, so a new field there must be added
  // to the rows in the same place. A row that runs write_main must fill the prepare slot, because
  // prepare_command calls it without a null test.
  static const std::vector<CommandSpec> table = {
      {"poll", "", 0, 0, "run polling rounds and show the status",
       "Runs N polling rounds (default 1) for every configured device. A round starts\n"
       "every SECONDS (default 0: at once); a round that takes longer than that starts\n"
       "the next at once, and says so once.\n"
       "Without --json: a progress line per round on stderr, then the decoded status\n"
       "and alarm changes on stdout. With --json: one line per round on stdout,\n"
       "  {\"type\":\"round\",\"time\":T,\"device\":ID,\"round\":N,\"status\":{...},\n"
       "   \"status_text\":\"...\",\"readings\":{...},\"record\":\"<57 bytes as hex>\",\n"
       "   \"alarms\":[{\"id\":..,\"name\":..,\"active\":..}],\n"
       "   \"discarded\":{\"late\":N,\"noise\":N,\"disagreed\":N}}\n"
       "or {\"type\":\"error\",\"time\":T,\"device\":ID,\"round\":N,\"error\":KIND,\n"
       "\"message\":TEXT,\"offline\":BOOL,\"discarded\":{...}} for a failed round\n"
       "(\"offline\": the device's state after it), and\n"
       "{\"type\":\"state\",\"time\":T,\"device\":ID,\"state\":\"offline\"|\"online\",\n"
       "\"round\":N} when the device goes offline (3 failed rounds in a row) or comes\n"
       "back. \"time\": when the line was written, ISO 8601 local time with\n"
       "milliseconds and the UTC offset. \"readings\": the registers as the table\n"
       "shows them, under their record field names: {\"value\":-3.5,\"unit\":\"°C\"},\n"
       "a code with its \"label\" (the fault code adds \"faults\", the names of its\n"
       "bits); \"status\" stays the plug-in's own document, what the host sees.\n"
       "\"discarded\": what the line threw away during the round, whole late frames\n"
       "and bursts of noise, and the reads whose two answers disagreed (a late frame\n"
       "or a register that moved: nothing tells which) and were asked a third time.\n",
       true, kLine " " kPlugin " --mode --rounds --interval --json --history", kPollExits, nullptr,
       nullptr, nullptr, nullptr, nullptr, with_session<poll_main>},
      {"switch", "NAME", 1, 1, "switch the cooler: {switches}",
       "NAME: {switches},\n"
       "or a raw signal identifier. Sends code 320 in the body form the device's mode\n"
       "expects and waits for the controller's echo; before it, the unit's registers\n"
       "are read to know that it is this controller. After a doubtful echo the\n"
       "register is read back (--json: {\"type\":\"command\",\"time\":T,\"code\":320,\n"
       "\"result\":1|3|-1,...,\"verdict\":WORDS}).\n",
       true, kLine " " kPlugin " --mode --json --timeout --device --force", kSwitchExits,
       &write_outcomes(), switch_names, nullptr, nullptr, prepare_switch, write_main},
      {"set", "NAME VALUE", 2, 2, "set a set point (see 'zavroctl set --help' for the names)",
       "NAME, and what it takes:\n"
       "{set point rows}"
       "or a raw signal identifier. VALUE is the raw register value, -32768..65535 or\n"
       "0x0000..0xFFFF (a negative value is written as its 16-bit pattern); a value\n"
       "outside what the name takes is refused unless --force. Sends code 310 and\n"
       "waits for the echo, as 'switch' does.\n",
       true, kLine " " kPlugin " --mode --json --timeout --device --force", kSetExits,
       &write_outcomes(), set_point_names, nullptr, nullptr, prepare_set, write_main},
      {"write", "ADDRESS VALUE [VALUE...]", 2, 124,
       "raw register write (one value: 206, several: 210)",
       "Raw holding-register write: one VALUE sends code 206 (write single register),\n"
       "several send code 210 (write multiple registers from ADDRESS on). Numbers are\n"
       "decimal or 0x hexadecimal, 0..65535. ADDRESS is the register's number on the\n"
       "line, whatever the page: --index (or the configuration's page) names only the\n"
       "page whose registers are read first, to know that the unit is this controller.\n"
       "Waits for the echo, as 'switch' does.\n",
       true, kLine " " kPlugin " --json --timeout --device --force", kWriteExits, &write_outcomes(),
       nullptr, nullptr, nullptr, prepare_write, write_main},
      {"read", "ADDRESS [COUNT]", 1, 2, "raw holding-register read (function 3)",
       "Reads COUNT holding registers (1..125, default 1) from ADDRESS on with\n"
       "function 3, straight on the line (the plug-in takes no part), and shows each\n"
       "in decimal, hexadecimal and as a signed 16-bit number. Numbers are decimal\n"
       "or 0x hexadecimal. --json: {\"type\":\"read\",\"time\":T,\"unit\":U,\n"
       "\"address\":A,\"values\":[...]}.\n",
       true, kLine " --simulate --plugin --config --json --timeout --device", kReadExits, nullptr,
       nullptr, nullptr, nullptr, nullptr, with_session<read_main>},
      {"history", "", 0, 0, "print (or --plot) the records saved by 'poll --history FILE'",
       "Prints the records that 'poll --history FILE' saved: data id, update time and\n"
       "the registers, as a table or, with --csv, as CSV with a header line. --plot\n"
       "draws the named registers (record field names, e.g. temperature,humidity) over\n"
       "time into FILE.svg or FILE.png with gnuplot.\n",
       false, "--history --csv --plot --out --since --until", kHistoryExits, nullptr, nullptr,
       [](Defaults& d) { d.history_path = "zavroctl-history.db"; }, check_history, nullptr,
       history_main},
      {"scan", "", 0, 0, "find the controllers on a line: unit, line settings, page",
       "Finds the controllers on a line (--serial PATH or --tcp HOST[:PORT]). On a\n"
       "serial line it tries each rate of --baud (default 9600,19200,4800,38400,2400,\n"
       "57600,115200) with each parity of --parity (default N,E,O) and each unit of\n"
       "--unit (default 1-247), reading the first polled register; once a setting\n"
       "brings back a valid frame it finishes that setting's units and stops. Over TCP\n"
       "it tries the units only. For each unit that answers it tells which of pages\n"
       "0..N hold the registers. Each try waits --response-timeout (default 100 ms).\n"
       "Progress goes to stderr; Ctrl-C stops the scan and keeps what it found.\n"
       "--json: {\"type\":\"found\",\"unit\":U,\"baud\":B,\"parity\":P,\"line\":TEXT,\n"
       "\"pages\":[...]} per unit, then {\"type\":\"scan\",...}.\n",
       true, kLine " --mode --json --quick --pages --write-config --force", kScanExits, nullptr,
       nullptr,
       [](Defaults& d) {
         // With one try per unit, 247 silent units cost about 25 s a setting, and the default 7
         // rates by 3 parities make 21 settings, close to 9 minutes in all. A longer default would
         // stretch that in proportion.
         d.try_timeout_ms = 100;  // a silent unit costs a tenth of a second a try
       },
       check_scan, nullptr, scan_main},
      {"ports", "", 0, 0, "list the serial devices an RS-485 adapter may be on",
       "Lists the serial devices (ttyUSB, ttyACM, ttyS with a UART behind it, ttyAMA,\n"
       "ttymxc, ...) with their names under /dev/serial/by-id, their driver, a USB\n"
       "adapter's vendor and product ids and names, an FTDI adapter's latency timer\n"
       "(and the command that makes it 1 ms), and whether a program holds the port's\n"
       "lock file (its PID and name) or a dead one left it (stale). --json: one\n"
       "{\"type\":\"port\",\"device\":PATH,...} line per port.\n",
       false, "--json", kPortsExits, nullptr, nullptr, nullptr, nullptr, nullptr, ports_main},
      {"watch", "", 0, 0, "poll continuously and show the status on one screen",
       "Polls every configured device until you press q (or Ctrl-C) and keeps one\n"
       "screen up to date, as top does: the status with units, what changed since\n"
       "the previous round (marked *), trends of temperature and humidity, the\n"
       "alarms, and the line's health (good and failed rounds, last error, online\n"
       "or offline, round duration). A round starts every SECONDS (default 1; at\n"
       "once after a longer round). When stdout is no terminal it prints one line\n"
       "per round instead.\n",
       true, kLine " " kPlugin " --mode --rounds --interval", kWatchExits, nullptr, nullptr,
       [](Defaults& d) {
         // No count means no end: watch goes on until it is stopped, where poll does one round by
         // default.
         d.rounds = std::nullopt;
         // In seconds, counted from start to start: a 0.3 s round leaves 0.7 s of waiting, and a
         // 1.4 s round is followed at once by the next.
         d.interval = 1;
       },
       check_watch, nullptr, with_session<watch_main>},
      {"simulate",
       "",
       0,
       0,
       "run the controller simulator standalone",
       "Runs the controller simulator standalone (pages 0-3) until interrupted and\n"
       "prints where it listens on stdout: the serial device to open (--pty, the\n"
       "default) or 127.0.0.1:PORT (--tcp PORT; 0 picks a free port).\n",
       false,
       "--tcp --rtu-over-tcp --unit --pty",
       {},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       simulate_main},
      {"completion",
       "",
       0,
       0,
       "print the bash completion script",
       "Prints a bash completion script for zavroctl, made from the same tables as\n"
       "this help. Load it with: source <(zavroctl completion)\n",
       false,
       "",
       {},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       [](const Plan&) {
         // The script is made when the command runs, not when this row is built, since it walks
         // the same table, which must be complete by then.
         out(bash_completion());
         return kExitOk;
       }},
      {"help",
       "[COMMAND]",
       0,
       1,
       "this help, or a command's: the same as --help",
       "Prints the tool's help, or with COMMAND that command's, as --help and\n"
       "'zavroctl COMMAND --help' do.\n",
       false,
       "",
       {},
       nullptr,
       command_names,
       nullptr,
       check_help,
       nullptr,
       [](const Plan& o) {
         // The empty string selects the tool's own help; "help poll" passes "poll". front() is
         // reached only when there is an argument.
         out(help_text(o.args.empty() ? "" : o.args.front()));
         return kExitOk;
       }},
      {"demo",
       "",
       0,
       0,
       "a short tour against the built-in simulator",
       "Starts the simulator in-process, polls a few rounds with a shortened pacing\n"
       "(default --pace-scale 0.05), switches the cooler on, changes a set point,\n"
       "shows the confirmations and the status after the next round.\n",
       false,
       "--pace-scale --plugin",
       {},
       nullptr,
       nullptr,
       [](Defaults& d) {
         // The factor multiplies the pacing, so --pace-scale 1 on the command line brings the full
         // 200 ms back.
         d.pace_scale = 0.05;  // 200 ms pacing -> 10 ms: a round in a quarter second
       },
       nullptr,
       nullptr,
       demo_main},
  };
  // The table is const and lives until the program exits, so a pointer to a row, such as the one
  // find_command gives prepare_command, does not go stale through the vector growing.
  return table;
}

}  // namespace zavroctl
