#include <cstring>
#include <string>

#include "man/pages.h"
#include "man/roff.h"
#include "tool/cli.h"
#include "tool/help.h"

namespace zman {

namespace {

/// "Line (name one: ...):" as a subsection heading: without its colon.
std::string heading(std::string text) {
  if (!text.empty() && text.back() == ':') text.pop_back();
  return text;
}

void option(RoffPage& page, const zavroctl::OptionSpec& o) {
  page.tagged(o.name, o.value ? o.value : "", zavroctl::with_name_lists(o.help));
}

/// A command's own help text; the set point names, where it has them, as
/// a list of tagged paragraphs: filled into the text they would run on.
void about(RoffPage& page, const std::string& text) {
  const std::size_t at = text.find(zavroctl::kSetPointRows);
  if (at == std::string::npos) {
    page.paragraph(zavroctl::with_name_lists(text));
    return;
  }
  page.paragraph(zavroctl::with_name_lists(text.substr(0, at)));
  page.table(zavroctl::set_point_table());
  page.paragraph(zavroctl::with_name_lists(text.substr(at + std::strlen(zavroctl::kSetPointRows))));
}

const char kExamples[] =
    "zavroctl ports\n"
    "zavroctl scan --serial /dev/ttyUSB0\n"
    "zavroctl poll --serial /dev/ttyUSB0 --baud 9600 --parity E --unit 3 --rounds 3\n"
    "zavroctl watch --tcp 192.168.1.50 --unit 3\n"
    "zavroctl switch on --serial /dev/ttyUSB0 --unit 3\n"
    "zavroctl poll --simulate --rounds 10 --interval 5 --history h.db\n"
    "zavroctl history --history h.db --plot temperature,humidity --out h.svg\n";

}  // namespace

std::string zavroctl_page() {
  std::string version = zavroctl::version_text();
  if (!version.empty() && version.back() == '\n') version.pop_back();
  RoffPage page("zavroctl", 1, version);
  page.section("Name");
  page.paragraph(
      "zavroctl - find, poll, watch and command the evaporative air-cooler controller "
      "through the zavrocontroller plug-in");
  page.section("Synopsis");
  std::string synopsis = "zavroctl [line] [device] COMMAND [args] [options]\n";
  for (const auto& c : zavroctl::command_specs()) {
    synopsis += std::string("zavroctl ") + c.name + (*c.args ? std::string(" ") + c.args : "") +
                " [options]\n";
  }
  page.verbatim(synopsis);
  page.section("Description");
  page.paragraph(zavroctl::tool_intro());

  const std::vector<zavroctl::OptionSpec> options = zavroctl::option_specs();
  page.section("Commands");
  for (const auto& c : zavroctl::command_specs()) {
    page.subsection(std::string(c.name) + (*c.args ? std::string(" ") + c.args : ""));
    about(page, c.about);
    if (c.outcomes) {
      page.paragraph("It prints one line, starting with how it ended:");
      std::vector<std::pair<std::string, std::string>> outcomes;
      for (const auto& o : *c.outcomes) {
        outcomes.emplace_back(o.words, "exit " + std::to_string(o.status) + ": " + o.meaning);
      }
      page.table(outcomes);
    }
    for (const auto& o : options) {
      if (o.group == zavroctl::OptionGroup::kCommand && zavroctl::belongs_to(o, c.name))
        option(page, o);
    }
    if (!c.exits.empty()) {
      page.paragraph("Exit status:");
      for (const auto& e : c.exits) page.tagged(std::to_string(e.status), "", e.meaning);
    }
  }
  page.section("Options");
  for (const auto& [group, text] : zavroctl::option_groups()) {
    page.subsection(heading(text));
    for (const auto& o : options) {
      if (o.group == group) option(page, o);
    }
  }
  page.section("Exit status");
  for (const auto& e : zavroctl::exit_statuses()) {
    page.tagged(std::to_string(e.status), "", e.meaning);
  }
  page.paragraph("Every error is one line on standard error starting with \"zavroctl: \".");
  page.section("Examples");
  page.verbatim(kExamples);
  page.section("See also");
  page.paragraph(
      "zavrosim(1); the project's README.md and docs/zavroctl.md, which also tell what the "
      "line waits for and what it throws away (docs/line.md).");
  return page.text();
}

}  // namespace zman
