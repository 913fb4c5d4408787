// zavroctl history: the records a poll saved, printed as a table or CSV, or
// drawn with gnuplot (--plot).
#pragma once

#include "tool/cli.h"

namespace zavroctl {

/// Prints or plots the records of the plan's history database.
int history_main(const Plan& options);

}  // namespace zavroctl
