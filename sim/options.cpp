/*
 * Turns argv into StandaloneArgs, and renders the help text, from the single table that
 * sim_options() returns. parse_sim_arguments looks each word up in the table and calls the row's
 * apply, which converts the value with helpers such as number, pages or fault and stores it.
 * Checks that involve several options wait until all words are read, because options may come in
 * any order. Bad input leaves as a UsageError from whichever step finds it.
 */
#include "sim/options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "modbus/serial_rates.h"

namespace zsim {

const char kSimSynopsis[] =
    "zavrosim (--pty|--tcp PORT|--rtu-over-tcp PORT|--serial PATH) [options]";

const char kSimDescription[] =
    "Runs the simulated evaporative air-cooler controller as a Modbus slave until "
    "interrupted, and prints where it listens: the serial device to open (--pty), "
    "host:port (--tcp, --rtu-over-tcp; PORT 0 picks a free one) or the device it serves "
    "(--serial: an RS-485 adapter, or the host end of an emulated machine's serial port).";

namespace {

// Accepts the text only if strtol consumed all of it: "12x" stops at the x and is refused, and an
// empty text leaves end at its start. Both bounds are inclusive.
long number(const std::string& option, const char* text, long low, long high) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would make a good number fail.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
    throw UsageError(option + " wants a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
  return value;
}

/// A decimal number from `low` to `high`; `wanted` names it in the error
/// ("a fraction from 0 to 1").
double decimal(const std::string& option, const char* text, double low, double high,
               const char* wanted) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The range test is written as a negated "inside" test because strtod accepts "nan", for which
  // both comparisons are false; testing for "outside" instead would let it through.
  if (end == text || *end != '\0' || !(value >= low && value <= high))
    throw UsageError(option + " wants " + wanted + ", not '" + text + "'");
  return value;
}

/// The scripted faults --fault names.
constexpr std::pair<const char*, FaultKind> kFaultNames[] = {
    {"no-reply", FaultKind::kNoReply},
    {"bad-crc", FaultKind::kBadCrc},
    {"exception", FaultKind::kException},
    {"wrong-echo", FaultKind::kWrongEcho},
    {"wrong-echo-address", FaultKind::kWrongEchoAddress},
    {"stored-exception", FaultKind::kStoredException},
};

/// The transaction ids --tid-quirk names.
constexpr std::pair<const char*, TidQuirk> kTidQuirks[] = {
    {"zero", TidQuirk::kZero},
    {"plus-one", TidQuirk::kPlusOne},
};

/// ADDRESS:MIN:MAX of --clamp.
Clamp clamp(const std::string& text) {
  std::stringstream fields(text);
  std::string field[3];
  // A missing field makes getline fail, as in "5:1". An empty one in the middle, as in "5::9",
  // passes here and is refused by number below.
  for (std::string& f : field)
    if (!std::getline(fields, f, ':')) throw UsageError("--clamp wants ADDRESS:MIN:MAX");
  std::string rest;
  // A fourth field is still in the stream after three reads, so for "5:1:9:2" this read yields "2"
  // and the text is refused.
  if (std::getline(fields, rest)) throw UsageError("--clamp wants ADDRESS:MIN:MAX");
  Clamp out;
  out.address = static_cast<int>(number("--clamp", field[0].c_str(), 0, modbus::kMaxAddress));
  out.min = static_cast<std::uint16_t>(number("--clamp", field[1].c_str(), 0, 65535));
  out.max = static_cast<std::uint16_t>(number("--clamp", field[2].c_str(), 0, 65535));
  // MIN equal to MAX is allowed and gives a range of one value.
  if (out.max < out.min) throw UsageError("--clamp: MAX below MIN in '" + text + "'");
  return out;
}

// Splits KIND[@ADDRESS]: "bad-crc@40" gives address 40 and kind "bad-crc". Without an '@' the
// address keeps the default of Fault. The exception code is not chosen here, since it depends on
// the transport; parse_sim_arguments fills it in at the end.
Fault fault(const std::string& text) {
  const std::size_t at = text.find('@');
  Fault out;
  if (at != std::string::npos)
    out.address = static_cast<int>(number("--fault", text.c_str() + at + 1, 0, 65535));
  // With no '@', at is npos and substr takes the whole text.
  const std::string kind = text.substr(0, at);
  for (const auto& [name, value] : kFaultNames) {
    if (kind == name) {
      out.kind = value;
      return out;
    }
  }
  throw UsageError("--fault: no fault '" + kind + "'");
}

// Expands a list such as "0,2-4" to 0, 2, 3, 4, in the order given; a page named twice is stored
// twice. An empty item between commas reaches number as an empty text and is refused there.
std::vector<int> pages(const char* text) {
  std::vector<int> out;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    // The search skips the first character so that a leading minus stays with the number: "-3" is
    // then refused as out of range, not split into an empty start and 3.
    const std::size_t dash = item.find('-', 1);
    const int first = static_cast<int>(number("--pages", item.substr(0, dash).c_str(), 0, 255));
    const int last =
        dash == std::string::npos
            ? first
            : static_cast<int>(number("--pages", item.substr(dash + 1).c_str(), 0, 255));
    if (last < first) throw UsageError(std::string("--pages: empty range '") + item + "'");
    for (int p = first; p <= last; ++p) out.push_back(p);
  }
  // Reached with nothing stored only when the text itself is empty, since an item that is read
  // either adds a page or throws.
  if (out.empty()) throw UsageError("--pages wants at least one page");
  return out;
}

/// Where the words of an option's help begin in --help, and where lines end.
constexpr std::size_t kHelpColumn = 21;
constexpr std::size_t kHelpWidth = 79;

/// `words` filled into lines of at most kHelpWidth columns: the first word
/// where the line has reached `column`, later lines from column `indent`.
std::string filled(const std::string& words, std::size_t column, std::size_t indent) {
  // column counts what the current line already holds, including text the caller wrote before this
  // call, so help_row can pass the column its name and padding end at.
  std::string text;
  std::istringstream in(words);
  for (std::string word; in >> word;) {
    // The 1 is the space before the word. At column 70 an 8-letter word ends at 79 and stays; a
    // 9-letter one would end at 80 and moves down. The first word never breaks, and a word too
    // long for any line gets one of its own.
    if (!text.empty() && column + 1 + word.size() > kHelpWidth) {
      text += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!text.empty()) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
  }
  return text;
}

/// One option of --help: its name and value, then its words from
/// kHelpColumn (from the next line when the name reaches that far).
std::string help_row(const SimOption& o) {
  std::string text = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
  // The + 1 keeps at least one space between name and words. "  --pty" is 7 long and gets 14
  // spaces; "  --rtu-over-tcp PORT" is 21 long, so its words start on the next line. The test also
  // keeps the unsigned subtraction from wrapping.
  text += text.size() + 1 > kHelpColumn ? "\n" + std::string(kHelpColumn, ' ')
                                        : std::string(kHelpColumn - text.size(), ' ');
  return text + filled(o.help, kHelpColumn, kHelpColumn) + "\n";
}

}  // namespace

// The table is built on the first call and lives until the program ends, so pointers to its rows
// stay valid. The lambdas capture nothing, which lets them convert to the plain function pointer
// in SimOption. A null value field tells the parser not to consume the next word.
const std::vector<SimOption>& sim_options() {
  static const std::vector<SimOption> table = {
      {"--pty", nullptr, "serve a new pseudo-terminal pair (Modbus RTU) and print its device",
       [](StandaloneArgs& a, const std::string&, const char*) { a.pty = true; }},
      {"--tcp", "PORT", "serve Modbus TCP on 127.0.0.1:PORT (0 picks a free port) and print it",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         // Port 0 is a real choice here; only -1 means the option was not given.
         a.tcp_port = static_cast<int>(number(n, v, 0, 65535));
       }},
      {"--rtu-over-tcp", "PORT",
       "serve RTU frames over TCP on 127.0.0.1:PORT (0 picks a free port) and print it, as a "
       "transparent serial-to-Ethernet converter carries them: no MBAP header",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         a.rtu_over_tcp_port = static_cast<int>(number(n, v, 0, 65535));
       }},
      {"--serial", "PATH",
       "serve an existing serial device (Modbus RTU): a USB RS-485 adapter, or the host's end "
       "of an emulated machine's UART; raw, 8 data bits, 1 stop bit",
       [](StandaloneArgs& a, const std::string&, const char* v) { a.serial.path = v; }},
      {"--pages", "LIST", "register pages served, e.g. 0,2 or 0-3 (default 0-3)",
       [](StandaloneArgs& a, const std::string&, const char* v) { a.options.pages = pages(v); }},
      {"--unit", "N", "slave address answered, 1..247 (default 1)",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         a.options.unit = static_cast<std::uint8_t>(number(n, v, 1, 247));
       }},
      {"--baud", "N",
       "emulate a line at N baud: hold every reply for its wire time (--serial: the device's "
       "speed, default 9600, always emulated)",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         // This range is only a first limit. Whether a serial device supports the rate is checked
         // after the loop, when it is known if --serial was given too.
         a.options.emulate_baud = static_cast<int>(number(n, v, 1, 4000000));
       }},
      {"--parity", "N|E|O",
       "--serial: the device's parity (default N); bytes with a parity error are dropped",
       [](StandaloneArgs& a, const std::string&, const char* v) {
         const std::string parity = v;
         if (parity != "N" && parity != "E" && parity != "O")
           throw UsageError("--parity wants N, E or O, not '" + parity + "'");
         // The whole string was compared above, so an empty or longer value has already been
         // refused and the first letter is N, E or O.
         a.serial.parity = parity[0];
       }},
      {"--fault-rate", "F", "random faults on this fraction of requests, 0..1 (default 0)",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         a.options.fault_rate = decimal(n, v, 0, 1, "a fraction from 0 to 1");
       }},
      {"--seed", "N", "seed of the dynamics and random faults (default 1)",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         a.options.seed = static_cast<unsigned>(number(n, v, 0, 4294967295L));
       }},
      {"--fault", "KIND[@ADDRESS]",
       "one scripted fault on the next request it fits (on ADDRESS only, if given): no-reply, "
       "bad-crc, exception, wrong-echo, wrong-echo-address or stored-exception (writes; the "
       "value is stored, the reply is exception 11 over --tcp, else 4); repeatable",
       [](StandaloneArgs& a, const std::string&, const char* v) {
         a.options.faults.push_back(fault(v));
       }},
      {"--clamp", "ADDRESS:MIN:MAX",
       "a write of ADDRESS is stored clamped to MIN..MAX and echoed as it came; repeatable",
       [](StandaloneArgs& a, const std::string&, const char* v) {
         a.options.clamps.push_back(clamp(v));
       }},
      {"--no-dynamics", nullptr, "registers hold what was written, nothing moves by itself",
       [](StandaloneArgs& a, const std::string&, const char*) { a.options.dynamics = false; }},
      {"--response-ms", "N", "the controller answers N ms after a request, 0..60000 (default 0)",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         a.options.response_ms = static_cast<int>(number(n, v, 0, 60000));
       }},
      {"--adapter-echo", nullptr,
       "RTU: the master's own requests come back to it, as from an RS-485 adapter whose "
       "receiver stays on while it sends",
       [](StandaloneArgs& a, const std::string&, const char*) { a.options.adapter_echo = true; }},
      {"--segment-split", "N",
       "TCP: every frame in pieces of N bytes, 2 ms apart, as from a converter whose packing "
       "length is shorter than a frame, 1..256",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         // The lower bound of 1 keeps 0 free to mean "not splitting", which the transport check in
         // parse_sim_arguments relies on.
         a.options.segment_split =
             static_cast<std::size_t>(number(n, v, 1, static_cast<long>(modbus::kMaxRtuFrame)));
       }},
      {"--segment-glue", "MS",
       "TCP: every frame held MS ms and sent in one write with whatever falls due meanwhile (a "
       "stray, a fault's extra frame, the next reply), as from a converter whose idle time is "
       "longer than the pause between frames, 1..60000",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         a.options.segment_glue_ms = static_cast<int>(number(n, v, 1, 60000));
       }},
      {"--idle-close", "SECONDS",
       "TCP: close a connection nothing has crossed for SECONDS, 0.01..86400, as gateways do",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         // The cast drops fractions of a millisecond. The lower bound of 0.01 gives 10 ms, so no
         // accepted value is cut to 0, which would read as "off"; the upper one gives 86400000,
         // which fits a 32-bit int.
         a.options.idle_close_ms =
             static_cast<int>(decimal(n, v, 0.01, 86400, "seconds from 0.01 to 86400") * 1000);
       }},
      {"--one-client", nullptr,
       "TCP: one client at a time; a connection while one is served is accepted and closed "
       "at once",
       [](StandaloneArgs& a, const std::string&, const char*) { a.options.one_client = true; }},
      {"--tid-quirk", "zero|plus-one",
       "--tcp: replies carry transaction id 0, or the request's id plus one, as from a faulty "
       "gateway",
       [](StandaloneArgs& a, const std::string&, const char* v) {
         for (const auto& [name, value] : kTidQuirks) {
           // Wrapping v in a string compares the characters; two char pointers would compare
           // addresses.
           if (std::string(v) == name) {
             a.options.tid_quirk = value;
             return;
           }
         }
         throw UsageError(std::string("--tid-quirk wants zero or plus-one, not '") + v + "'");
       }},
      {"--gateway-exception", "10|11",
       "--tcp: every request answered with this exception by a gateway whose path (10) or "
       "target (11) is unavailable; nothing reaches the controller",
       [](StandaloneArgs& a, const std::string& n, const char* v) {
         const long code = number(n, v, 10, 11);
         a.options.gateway_exception = static_cast<std::uint8_t>(code);
       }},
      {"--help", nullptr, "this text",
       [](StandaloneArgs& a, const std::string&, const char*) { a.help = true; }},
      {"-h", nullptr, "the same as --help",
       [](StandaloneArgs& a, const std::string&, const char*) { a.help = true; }},
      {"--version", nullptr, "the program's version",
       [](StandaloneArgs& a, const std::string&, const char*) { a.version = true; }},
      {"-V", nullptr, "the same as --version",
       [](StandaloneArgs& a, const std::string&, const char*) { a.version = true; }},
  };
  return table;
}

std::string sim_usage_text() {
  std::string text =
      std::string("usage: ") + kSimSynopsis + "\n" + filled(kSimDescription, 0, 0) + "\n";
  // Help lists the rows in table order, so moving a row moves its entry.
  for (const auto& o : sim_options()) text += help_row(o);
  return text;
}

std::string sim_version_text() { return std::string("zavrosim ") + ZAVRO_VERSION + "\n"; }

// Names must match a whole word, so "--tcp=502" is an unknown option. A value is whatever word
// follows, even one that starts with a dash: "--serial --pty" takes "--pty" as the path. When a
// single-valued option is repeated, the last one wins; --fault and --clamp add to their lists.
StandaloneArgs parse_sim_arguments(int argc, char** argv) {
  StandaloneArgs a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const SimOption* row = nullptr;
    for (const auto& o : sim_options()) {
      if (arg == o.name) row = &o;
    }
    if (row == nullptr) throw UsageError("unknown option '" + arg + "'");
    const char* value = nullptr;
    if (row->value != nullptr) {
      if (i + 1 >= argc) throw UsageError(arg + " wants a value");
      value = argv[++i];
    }
    row->apply(a, arg, value);
    // Returning here lets --help or --version work without a transport and leaves later words
    // unread. A bad word before it still throws.
    if (a.help || a.version) return a;
  }
  const bool tcp = a.tcp_port >= 0, rtu_over_tcp = a.rtu_over_tcp_port >= 0;
  // The bools add up as 0 or 1 each, so "--pty --tcp 0" sums to 2 and is refused, as is a sum of
  // 0. An empty --serial path counts as not given.
  if (a.pty + tcp + rtu_over_tcp + !a.serial.path.empty() != 1)
    throw UsageError(
        "give exactly one of --pty, --tcp PORT, --rtu-over-tcp PORT and --serial PATH");
  const Options& o = a.options;
  if (!tcp && !rtu_over_tcp &&
      (o.segment_split > 0 || o.segment_glue_ms > 0 || o.idle_close_ms > 0 || o.one_client))
    throw UsageError(
        "--segment-split, --segment-glue, --idle-close and --one-client go with --tcp or "
        "--rtu-over-tcp");
  // Both options act on Modbus TCP framing or its gateway, so --rtu-over-tcp is refused as well.
  if (!tcp && (o.tid_quirk != TidQuirk::kNone || o.gateway_exception != 0))
    throw UsageError("--tid-quirk and --gateway-exception go with --tcp");
  // A gateway forwarded the write and gave up on the reply; a controller
  // took it and reports a failure.
  for (Fault& f : a.options.faults) {
    // Done after the loop because --fault may come before --tcp on the command line. RTU over TCP
    // gets the controller's code, like the serial transports.
    if (f.kind == FaultKind::kStoredException)
      f.exception_code = tcp ? modbus::kGatewayTargetFailed : modbus::kSlaveDeviceFailure;
  }
  if (!a.serial.path.empty() && a.options.emulate_baud > 0) {
    if (!modbus::find_serial_rate(a.options.emulate_baud))
      throw UsageError("--baud with --serial wants one of " + modbus::serial_rate_list());
    // The device speed and the emulated speed are kept equal in both branches, so replies are
    // timed at the rate the line really runs at.
    a.serial.baud = a.options.emulate_baud;
  } else if (!a.serial.path.empty()) {
    // An emulator's UART sends at once: a reply must still take the line's
    // time, or a master takes it for its adapter's echo.
    a.options.emulate_baud = a.serial.baud;
  }
  // Only the stored letter is looked at, so an explicit "--parity N" is accepted with any
  // transport.
  if (a.serial.path.empty() && a.serial.parity != 'N')
    throw UsageError("--parity goes with --serial");
  return a;
}

}  // namespace zsim
