// zavroctl read: holding registers read straight on the line (function 3),
// shown in decimal, hexadecimal and signed; what mbpoll would be reached for.
#pragma once

#include "tool/cli.h"
#include "tool/session.h"

namespace zavroctl {

/// Most registers one read may ask for.
constexpr long kMaxReadCount = 125;

int read_main(Session& session, const Plan& options);

}  // namespace zavroctl
