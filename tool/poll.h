// zavroctl poll: a number of rounds, each device's status or JSON line after
// each, and the saved records into a history database when asked.
#pragma once

#include "tool/cli.h"
#include "tool/session.h"

namespace zavroctl {

int poll_main(Session& session, const Plan& options);

}  // namespace zavroctl
