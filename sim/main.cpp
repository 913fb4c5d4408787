// zavrosim: the simulated cooler controller as a standalone Modbus slave.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "modbus/serial_rates.h"
#include "sim/simulator.h"
#include "sim/standalone.h"

namespace {

// Differs from the 1 that main returns when the line cannot be opened or listened on, so a calling
// script can tell a bad command line from a failed start.
constexpr int kUsageError = 64;

const char kUsage[] =
    "usage: zavrosim (--pty | --tcp PORT | --serial PATH) [options]\n"
    "Runs the simulated evaporative air-cooler controller as a Modbus slave until\n"
    "interrupted, and prints where it listens: the serial device to open (--pty),\n"
    "host:port (--tcp; PORT 0 picks a free one) or the device it serves (--serial:\n"
    "an RS-485 adapter, or the host end of an emulated machine's serial port).\n"
    "  --pages LIST       register pages served, e.g. 0,2 or 0-3 (default 0-3)\n"
    "  --unit N           slave address answered, 1..247 (default 1)\n"
    "  --baud N           emulate a line at N baud: hold every reply for its wire time\n"
    "                     (--serial: the device's speed, default 9600, always emulated)\n"
    "  --parity N|E|O     --serial: the device's parity (default N; 8 data bits, 1 stop)\n"
    "  --fault-rate F     random faults on this fraction of requests, 0..1 (default 0)\n"
    "  --seed N           seed of the dynamics and random faults (default 1)\n"
    "  --fault KIND[@ADDRESS]  one scripted fault on the next request it fits (on\n"
    "                     ADDRESS only, if given): no-reply, bad-crc, exception,\n"
    "                     wrong-echo or wrong-echo-address (writes); repeatable\n"
    "  --no-dynamics      registers hold what was written, nothing moves by itself\n"
    "  --response-ms N    the controller answers N ms after a request (default 0)\n"
    "  --adapter-echo     RTU: the master's own requests come back to it, as from an\n"
    "                     RS-485 adapter whose receiver stays on while it sends\n"
    "  --help             this text\n";

// Ends the process, so callers need no error path of their own: fault() has no return after its
// last call. Every use comes before serving starts.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "zavrosim: " << message << "\n"
            << "Try 'zavrosim --help'.\n";
  std::exit(kUsageError);
}

long number(const std::string& option, const char* text, long low, long high) {
  char* end = nullptr;
  // strtol reports overflow only through errno and leaves it alone on success, so a value left by
  // an earlier call would make a good number look out of range.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // An empty text leaves end at text, and "12x" leaves it on the 'x'; both are refused rather than
  // read as 0 or 12. The limits are inclusive, and callers rely on them to make their narrowing
  // casts lossless.
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
    usage_error(option + " wants a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + text + "'");
  return value;
}

/// The scripted faults --fault names.
constexpr std::pair<const char*, zsim::FaultKind> kFaultNames[] = {
    {"no-reply", zsim::FaultKind::kNoReply},
    {"bad-crc", zsim::FaultKind::kBadCrc},
    {"exception", zsim::FaultKind::kException},
    {"wrong-echo", zsim::FaultKind::kWrongEcho},
    {"wrong-echo-address", zsim::FaultKind::kWrongEchoAddress},
};

// Splits at the first '@': "bad-crc@40" gives kind "bad-crc" and address 40. Without one the
// address keeps its default, and substr(0, npos) takes the whole text as the kind.
zsim::Fault fault(const std::string& text) {
  const std::size_t at = text.find('@');
  zsim::Fault out;
  if (at != std::string::npos)
    out.address = static_cast<int>(number("--fault", text.c_str() + at + 1, 0, 65535));
  const std::string kind = text.substr(0, at);
  for (const auto& [name, value] : kFaultNames) {
    if (kind == name) {
      out.kind = value;
      return out;
    }
  }
  usage_error("--fault: no fault '" + kind + "'");
}

// Keeps the order given and any duplicates: "2,0-1" becomes 2, 0, 1. A gap as in "0,,2" yields an
// empty item, which number() refuses.
std::vector<int> pages(const char* text) {
  std::vector<int> out;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    // The search starts at the second character so that a leading minus is not taken for a range:
    // "-3" reaches number() whole and is refused as out of range.
    const std::size_t dash = item.find('-', 1);
    const int first = static_cast<int>(number("--pages", item.substr(0, dash).c_str(), 0, 255));
    const int last =
        dash == std::string::npos
            ? first
            : static_cast<int>(number("--pages", item.substr(dash + 1).c_str(), 0, 255));
    if (last < first) usage_error(std::string("--pages: empty range '") + item + "'");
    for (int p = first; p <= last; ++p) out.push_back(p);
  }
  // Reached for an empty text, from which getline draws no item at all.
  if (out.empty()) usage_error("--pages wants at least one page");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  zsim::Options options;
  bool pty = false;
  // -1 means not given, since 0 is a valid port request.
  int tcp_port = -1;
  zsim::SerialLine serial;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference: taking a value advances the loop past it, so each branch may call
    // this once at most. Whatever follows is taken as the value, even if it starts with dashes.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--pty") {
      pty = true;
    } else if (arg == "--tcp") {
      tcp_port = static_cast<int>(number(arg, value(), 0, 65535));
    } else if (arg == "--serial") {
      serial.path = value();
    } else if (arg == "--parity") {
      const std::string parity = value();
      if (parity != "N" && parity != "E" && parity != "O")
        usage_error("--parity wants N, E or O, not '" + parity + "'");
      serial.parity = parity[0];
    } else if (arg == "--pages") {
      // A repeated --pages replaces the earlier list, whereas a repeated --fault adds to the
      // scripted faults.
      options.pages = pages(value());
    } else if (arg == "--unit") {
      options.unit = static_cast<std::uint8_t>(number(arg, value(), 1, 247));
    } else if (arg == "--baud") {
      // The lower limit of 1 keeps a given speed distinct from 0, which the code below and the
      // servers treat as no speed.
      options.emulate_baud = static_cast<int>(number(arg, value(), 1, 4000000));
    } else if (arg == "--fault-rate") {
      const char* text = value();
      char* end = nullptr;
      options.fault_rate = std::strtod(text, &end);
      // The range test is negated as a whole because strtod accepts "nan", for which both
      // comparisons are false; testing for below 0 or above 1 would let it through.
      if (end == text || *end != '\0' || !(options.fault_rate >= 0 && options.fault_rate <= 1))
        usage_error(std::string("--fault-rate wants a fraction from 0 to 1, not '") + text + "'");
    } else if (arg == "--seed") {
      options.seed = static_cast<unsigned>(number(arg, value(), 0, 4294967295L));
    } else if (arg == "--response-ms") {
      options.response_ms = static_cast<int>(number(arg, value(), 0, 60000));
    } else if (arg == "--adapter-echo") {
      options.adapter_echo = true;
    } else if (arg == "--fault") {
      options.faults.push_back(fault(value()));
    } else if (arg == "--no-dynamics") {
      options.dynamics = false;
    } else {
      usage_error("unknown option '" + arg + "'");
    }
  }
  // Each term counts as 0 or 1, so no line gives 0 and two give 2; both are refused. An empty
  // --serial path counts as not given.
  if (pty + (tcp_port >= 0) + !serial.path.empty() != 1)
    usage_error("give exactly one of --pty, --tcp PORT and --serial PATH");
  // Checked after the loop because --baud may come before or after --serial. A real device takes
  // only the listed rates, while the other lines accept any number in range.
  if (!serial.path.empty() && options.emulate_baud > 0) {
    if (!modbus::find_serial_rate(options.emulate_baud))
      usage_error("--baud with --serial wants one of " + modbus::serial_rate_list());
    serial.baud = options.emulate_baud;
  } else if (!serial.path.empty()) {
    // An emulator's UART sends at once: a reply must still take the line's
    // time, or a master takes it for its adapter's echo.
    options.emulate_baud = serial.baud;
  }
  // Parity is compared with its default, so an explicit "--parity N" passes without --serial.
  if (serial.path.empty() && serial.parity != 'N') usage_error("--parity goes with --serial");

  // Declared outside the try block because the closing summary reads it after serving has ended.
  zsim::Controller::Stats stats;
  try {
    // Blocks until the simulator is stopped. The callback's std::endl flushes, so a program
    // reading this output through a pipe learns the endpoint while the server runs; with port 0 it
    // has no other way to know it.
    stats = zsim::serve_until_stopped(
        options, zsim::Listen{pty, tcp_port, serial},
        [](const std::string& endpoint) { std::cout << endpoint << std::endl; });
  } catch (const std::system_error& e) {
    std::cerr << "zavrosim: cannot " << (serial.path.empty() ? "listen" : "open") << ": "
              << e.what() << "\n";
    return 1;
  }
  // Goes to stderr, as the errors do, so that stdout carries the endpoint alone.
  std::cerr << "zavrosim: stopped after " << stats.requests << " requests (" << stats.reads
            << " reads, " << stats.writes << " writes, " << stats.faults << " faults)\n";
  return 0;
}
