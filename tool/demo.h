// zavroctl demo and zavroctl simulate.
#pragma once

#include "tool/cli.h"

namespace zavroctl {

/// The short tour against the in-process simulator.
int demo_main(const Plan& options);
/// The simulator standalone, until SIGINT or SIGTERM.
int simulate_main(const Plan& options);

}  // namespace zavroctl
