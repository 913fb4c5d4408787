// zavroctl completion: a bash completion script made from the command line's
// tables, so what completes is what the parser takes.
#pragma once

#include <string>

namespace zavroctl {

/// The script: defines _zavroctl and registers it for zavroctl.
std::string bash_completion();

}  // namespace zavroctl
