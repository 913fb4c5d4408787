// Ctrl-C and SIGTERM. By default the tool stops at once with one line on
// stderr and exit status 130 or 143; a command that has something to show
// for the time spent (scan's findings, watch's terminal to restore) asks to
// be told instead, and checks stop_requested() at its boundaries.
#pragma once

namespace zavroctl {

/// Installs the handlers. Call once, early.
void stop_on_signals();

/// From now on a stop signal only sets stop_requested().
void defer_stop();

/// The signal that asked the tool to stop, or 0.
int stop_requested();

/// Exit status for a stop by `signal` (130 for SIGINT, 143 for SIGTERM).
int stop_status(int signal);

/// One line for the stop, with the exit status; "interrupted" or "terminated".
const char* stop_words(int signal);

}  // namespace zavroctl
