// zavroctl --trace: every frame on the line with its time, direction and
// bytes, and what the line made of each exchange (ok, the adapter's echo
// stripped, late frames and noise thrown away, or why it failed), as
// mbpoll's verbose mode shows a session.
#pragma once

#include "runtime/line/line.h"
#include "tool/cli.h"

namespace zavroctl {

/// Installs the trace asked for on `line`: --trace to standard error,
/// --trace-file FILE appended to that file. Nothing when neither is given.
/// Throws Failure (66) when the file cannot be opened.
void attach_trace(hostrt::Line& line, const Plan& options);

/// The observer attach_trace installs, for a caller that watches the line
/// too; empty when no trace is asked for.
hostrt::Line::Observer trace_observer(hostrt::Line& line, const Plan& options);

}  // namespace zavroctl
