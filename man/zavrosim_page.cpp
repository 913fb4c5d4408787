#include <string>

#include "man/pages.h"
#include "man/roff.h"
#include "sim/options.h"

namespace zman {

namespace {

const char kExamples[] =
    "zavrosim --pty\n"
    "zavrosim --tcp 1502 --pages 0,2\n"
    "zavrosim --tcp 0 --unit 5 --baud 9600 --fault-rate 0.05 --seed 7\n"
    "zavrosim --serial /dev/ttyUSB0 --baud 9600 --parity E --fault wrong-echo\n"
    "zavrosim --rtu-over-tcp 4001 --baud 9600 --segment-split 3 --idle-close 60\n"
    "zavrosim --tcp 1502 --one-client --tid-quirk plus-one --fault stored-exception@17\n";

}  // namespace

std::string zavrosim_page() {
  std::string version = zsim::sim_version_text();
  version.pop_back();  // the newline
  RoffPage page("zavrosim", 1, version);
  page.section("Name");
  page.paragraph(
      "zavrosim - the simulated evaporative air-cooler controller, a Modbus RTU or TCP "
      "slave, directly or behind a serial-to-Ethernet converter");
  page.section("Synopsis");
  page.verbatim(zsim::kSimSynopsis);
  page.section("Description");
  page.paragraph(zsim::kSimDescription);
  page.paragraph(
      "It stops on SIGINT or SIGTERM and prints its request, read, write and fault counts on "
      "standard error.");
  page.section("Options");
  for (const auto& o : zsim::sim_options()) page.tagged(o.name, o.value ? o.value : "", o.help);
  page.section("Exit status");
  page.tagged("0", "", "stopped by SIGINT or SIGTERM");
  page.tagged(std::to_string(zsim::kSimExitCannotServe), "",
              "it cannot listen, or cannot open the serial device");
  page.tagged(std::to_string(zsim::kSimExitUsage), "",
              "a command line it cannot use (one line on standard error says why)");
  page.section("Examples");
  page.verbatim(kExamples);
  page.section("See also");
  page.paragraph("zavroctl(1); the project's docs/zavrosim.md.");
  return page.text();
}

}  // namespace zman
