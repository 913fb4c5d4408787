// zavroctl --help and COMMAND --help, made from the command line's tables:
// a command or option the parser knows is one the help names.
#pragma once

#include <string>

namespace zavroctl {

/// Help text for the tool (empty `command`) or for one command.
std::string help_text(const std::string& command);

/// "zavroctl VERSION".
std::string version_text();

}  // namespace zavroctl
