// zavroctl watch: polls until stopped and keeps one screen up to date (as
// `top` does) in a terminal; one line per round when stdout is no terminal.
#pragma once

#include "tool/cli.h"
#include "tool/session.h"

namespace zavroctl {

int watch_main(Session& session, const Plan& options);

}  // namespace zavroctl
