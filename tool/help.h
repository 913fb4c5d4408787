// zavroctl --help and COMMAND --help, made from the command line's tables:
// a command or option the parser knows is one the help names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tool/cli.h"

namespace zavroctl {

/// Help text for the tool (empty `command`) or for one command.
std::string help_text(const std::string& command);

/// What the tool is: the first words of its help and of its manual page.
const char* tool_intro();

/// The option groups the help and the manual list, each under its heading.
std::vector<std::pair<OptionGroup, const char*>> option_groups();

/// An exit status: its few words in the help, its meaning in the manual.
struct ExitStatusRow {
  int status;
  const char* brief;
  const char* meaning;
};
const std::vector<ExitStatusRow>& exit_statuses();

/// Where a command's own help text has the set point names, one row each
/// with what it takes.
constexpr char kSetPointRows[] = "{set point rows}";
/// The set point names and what each takes, as the set command's help
/// lists them.
std::vector<std::pair<std::string, std::string>> set_point_table();

/// `text` (a help text of the tables) with its name lists filled in from the
/// driver's command tables and the serial rates ("{switches}", "{set
/// points}", "{rates}").
std::string with_name_lists(const std::string& text);

/// "zavroctl VERSION": the same for every build of a version, as the manual
/// page names it.
std::string version_text();

/// version_text with the running program's build id, for --version: it
/// tells two builds of one version apart.
std::string version_and_build_text();

}  // namespace zavroctl
