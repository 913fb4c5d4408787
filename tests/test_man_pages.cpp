// The tools' manual pages against the tables they are made from: every
// command, option and exit status where a reader looks for it, the pages the
// build wrote current, and each page rendering without a warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "man/pages.h"
#include "man/roff.h"
#include "sim/options.h"
#include "tool/cli.h"
#include "tool/help.h"

namespace {

using zman::RoffPage;

/// The lines of `page` from the heading line `from` up to the next heading
/// of the same level or above (".SH", or ".SS" too when `from` is one).
std::string part(const std::string& page, const std::string& from) {
  const std::size_t start = page.find("\n" + from + "\n");
  if (start == std::string::npos) return std::string();
  const bool subsection = from.rfind(".SS ", 0) == 0;
  std::size_t end = page.find("\n.SH ", start + 1);
  if (subsection) end = std::min(end, page.find("\n.SS ", start + 1));
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/// The tag line a tagged paragraph of `name` starts with.
std::string tag(const std::string& name) { return ".TP\n\\fB" + RoffPage::escaped(name) + "\\fR"; }

std::string subsection_of(const zavroctl::CommandSpec& c) {
  return ".SS " +
         RoffPage::escaped(std::string(c.name) + (*c.args ? std::string(" ") + c.args : ""));
}

// Each command has a subsection with exactly its own options; every other
// option is under its group's heading; every exit status is listed.
TEST(ManPages, ZavroctlPageHoldsTheTables) {
  const std::string page = zman::zavroctl_page();
  const std::vector<zavroctl::OptionSpec> options = zavroctl::option_specs();
  for (const auto& c : zavroctl::command_specs()) {
    const std::string own = part(page, subsection_of(c));
    ASSERT_FALSE(own.empty()) << "no subsection for " << c.name;
    for (const auto& o : options) {
      if (o.group != zavroctl::OptionGroup::kCommand) continue;
      EXPECT_EQ(own.find(tag(o.name)) != std::string::npos, zavroctl::belongs_to(o, c.name))
          << c.name << " " << o.name;
    }
  }
  const std::string general = part(page, ".SH OPTIONS");
  for (const auto& o : options) {
    if (o.group == zavroctl::OptionGroup::kCommand) continue;
    EXPECT_NE(general.find(tag(o.name)), std::string::npos) << o.name << " not under OPTIONS";
  }
  const std::string exits = part(page, ".SH EXIT STATUS");
  for (const auto& e : zavroctl::exit_statuses()) {
    EXPECT_NE(exits.find(tag(std::to_string(e.status))), std::string::npos) << e.status;
  }
  for (const char* list : {"{switches}", "{set points}", "{rates}"}) {
    EXPECT_EQ(page.find(list), std::string::npos) << "a name list left unfilled: " << list;
  }
}

/// The statuses tagged in `text`: the numbers that head a tagged paragraph.
std::set<int> tagged_statuses(const std::string& text) {
  std::set<int> statuses;
  static const std::string kTag = ".TP\n\\fB";
  for (std::size_t at = text.find(kTag); at != std::string::npos; at = text.find(kTag, at + 1)) {
    const std::size_t from = at + kTag.size();
    const std::size_t end = text.find("\\fR", from);
    const std::string cell = text.substr(from, end - from);
    if (!cell.empty() && cell.find_first_not_of("0123456789") == std::string::npos) {
      statuses.insert(std::stoi(cell));
    }
  }
  return statuses;
}

// Each command's part of the page lists exactly the exit statuses of the
// tool's per-command table, every one of them a status of the tool's own
// table, and no command's text states statuses of its own beside them (two
// statements drift apart). A unit that is not this controller is exit 3 for
// poll and watch as for the write commands, which print one line starting
// with an outcome of their table, each documented with its status.
TEST(ManPages, EachCommandListsTheExitStatusesOfTheTable) {
  const std::string page = zman::zavroctl_page();
  std::set<int> known;
  for (const auto& e : zavroctl::exit_statuses()) known.insert(e.status);
  for (const auto& c : zavroctl::command_specs()) {
    std::set<int> expected;
    for (const auto& e : c.exits) {
      EXPECT_TRUE(known.count(e.status)) << c.name << " exits " << e.status;
      EXPECT_TRUE(expected.insert(e.status).second) << c.name << " lists " << e.status << " twice";
    }
    const std::string own = part(page, subsection_of(c));
    EXPECT_EQ(tagged_statuses(own), expected) << c.name;
    EXPECT_EQ(std::string(c.about).find("Exit status"), std::string::npos)
        << c.name << " states its exit statuses beside the table";
    const std::string help = zavroctl::help_text(c.name);
    for (const auto& e : c.exits) {
      EXPECT_NE(help.find("\n  " + std::to_string(e.status) + " "), std::string::npos)
          << c.name << " --help lacks " << e.status;
    }
  }
  for (const char* command : {"poll", "watch", "switch", "set", "write"}) {
    const zavroctl::CommandSpec* row = zavroctl::find_command(command);
    bool not_controller = false;
    for (const auto& e : row->exits) {
      not_controller = not_controller || e.status == zavroctl::kExitNotController;
    }
    EXPECT_TRUE(not_controller) << command << " has no exit status 3";
    if (row->outcomes == nullptr) continue;
    std::string own;
    for (const auto& c : zavroctl::command_specs()) {
      if (c.name == std::string(command)) own = part(page, subsection_of(c));
    }
    for (const auto& o : *row->outcomes) {
      EXPECT_NE(own.find("\\fB" + RoffPage::escaped(o.words) + "\\fR"), std::string::npos)
          << command << ": " << o.words;
      bool listed = false;
      for (const auto& e : row->exits) listed |= e.status == o.status;
      EXPECT_TRUE(listed) << command << ": " << o.words << " exits " << o.status;
    }
  }
}

// The parts of the page a reader of the JSON and of set looks for: the keys
// every round line has beyond the plug-in's document, and the set point
// names as a table of rows, not one paragraph they run on in.
TEST(ManPages, JsonKeysAndSetPointNamesAreThere) {
  const std::string page = zman::zavroctl_page();
  const std::string poll = part(page, ".SS poll");
  for (const char* key : {"\"time\"", "\"readings\"", "\"discarded\"", "\"faults\""}) {
    EXPECT_NE(poll.find(key), std::string::npos) << key;
  }
  const std::string set = part(page, ".SS set NAME VALUE");
  const std::size_t table = set.find(".RS 0\n.PD 0\n");
  ASSERT_NE(table, std::string::npos) << set;
  for (const auto& [name, takes] : zavroctl::set_point_table()) {
    const std::size_t row = set.find("\\fB" + RoffPage::escaped(name) + "\\fR\n");
    EXPECT_NE(row, std::string::npos) << name;
    EXPECT_GT(row, table) << name;
    EXPECT_EQ(set.compare(set.rfind("\n", row - 2) + 1, 4, ".TP "), 0) << name << " is no row";
  }
}

// zavrosim's page and its --help both name every option of its table.
TEST(ManPages, ZavrosimPageAndHelpHoldTheTable) {
  const std::string page = zman::zavrosim_page();
  const std::string options = part(page, ".SH OPTIONS");
  const std::string help = zsim::sim_usage_text();
  for (const auto& o : zsim::sim_options()) {
    EXPECT_NE(options.find(tag(o.name)), std::string::npos) << o.name;
    EXPECT_NE(help.find(std::string("\n  ") + o.name + (o.value ? " " : "")), std::string::npos)
        << o.name << " not in --help";
  }
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 79u) << line;
}

// Text from a table can hold what roff would read as a request or an escape.
TEST(ManPages, TextIsEscaped) {
  const struct {
    const char* given;
    const char* written;
  } cases[] = {
      {"--tcp HOST", "\\-\\-tcp HOST"},
      {"a \\ b", "a \\e b"},
      {"{\"a\":1,\"b\":2}", "{\"a\":1,\\:\"b\":2}"},
      {".SH not a heading\n'also not", "\\&.SH not a heading\n\\&'also not"},
  };
  for (const auto& c : cases) {
    RoffPage page("x", 1, "x");
    page.paragraph(c.given);
    EXPECT_NE(page.text().find(std::string(".PP\n") + c.written + "\n"), std::string::npos)
        << c.given << "\n"
        << page.text();
  }
}

// The simulator's reference page lists exactly the options of its table.
TEST(ManPages, SimulatorReferenceNamesExactlyItsOptions) {
  std::ifstream page(std::string(ZAVRO_SOURCE_DIR) + "/docs/zavrosim.md");
  std::set<std::string> named, table;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Options";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(0, line.find(" | "));
    std::istringstream words(cell);
    for (std::string word; std::getline(words, word, '`');) {
      if (word.rfind("-", 0) == 0) named.insert(word.substr(0, word.find(' ')));
    }
  }
  for (const auto& o : zsim::sim_options()) table.insert(o.name);
  EXPECT_EQ(named, table);
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    if (pclose(p) != 0) out += "\n(exit status not 0)";
  }
  return out;
}

// The pages the build wrote are today's tables' pages, and man renders each
// without a warning from groff.
TEST(ManPages, BuiltPagesAreCurrentAndRender) {
  const struct {
    const char* file;
    std::string page;
  } pages[] = {{"/tool/zavroctl.1", zman::zavroctl_page()},
               {"/sim/zavrosim.1", zman::zavrosim_page()}};
  for (const auto& p : pages) {
    const std::string path = std::string(ZAVRO_BINARY_DIR) + p.file;
    std::ifstream file(path);
    std::stringstream built;
    built << file.rdbuf();
    EXPECT_EQ(built.str(), p.page) << path << " is not the page of the current tables";
    EXPECT_EQ(output_of("groff -k -man -Tutf8 -ww -z '" + path + "'"), "") << path;
    const std::string shown = output_of("MANWIDTH=80 man -l '" + path + "'");
    EXPECT_NE(shown.find("EXIT STATUS"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("(exit status not 0)"), std::string::npos) << shown;
  }
}

}  // namespace
