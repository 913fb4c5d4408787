// zavrosim: the simulated cooler controller as a standalone Modbus slave.
#include <algorithm>
#include <iostream>
#include <system_error>

#include "sim/options.h"
#include "sim/standalone.h"

// Parses the command line, answers --help or --version, or serves and prints the request counts
// once serve_until_stopped returns. The endpoint goes to standard output, flushed as soon as it is
// known, while errors and the closing summary go to standard error, so a script can read the
// endpoint by itself.
int main(int argc, char** argv) {
  zsim::StandaloneArgs args;
  try {
    args = zsim::parse_sim_arguments(argc, argv);
  } catch (const zsim::UsageError& e) {
    std::cerr << "zavrosim: " << e.what() << "\n"
              << "Try 'zavrosim --help'.\n";
    return zsim::kSimExitUsage;
  }
  if (args.help) {
    std::cout << zsim::sim_usage_text();
    return 0;
  }
  if (args.version) {
    std::cout << zsim::sim_version_text();
    return 0;
  }
  const zsim::Options& options = args.options;
  const zsim::SerialLine& serial = args.serial;

  zsim::Controller::Stats stats;
  try {
    // A port option not given stays -1, so std::max picks the one that was: --rtu-over-tcp 0 gives
    // max(-1, 0) = 0, and --pty leaves -1.
    stats = zsim::serve_until_stopped(
        options,
        zsim::Listen{args.pty, std::max(args.tcp_port, args.rtu_over_tcp_port), serial,
                     args.rtu_over_tcp_port >= 0},
        [](const std::string& endpoint) { std::cout << endpoint << std::endl; });
  } catch (const std::system_error& e) {
    std::cerr << "zavrosim: cannot " << (serial.path.empty() ? "listen" : "open") << ": "
              << e.what() << "\n";
    return zsim::kSimExitCannotServe;
  }
  std::cerr << "zavrosim: stopped after " << stats.requests << " requests (" << stats.reads
            << " reads, " << stats.writes << " writes, " << stats.faults << " faults)\n";
  return 0;
}
