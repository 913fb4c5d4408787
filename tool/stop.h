// Ctrl-C, SIGTERM and SIGHUP (the terminal closed, an SSH connection
// dropped). By default the tool stops at once with one line on stderr and
// exit status 130, 143 or 129; a command that has something to show for the
// time spent (scan's findings, watch's terminal to restore) asks to be told
// instead, and checks stop_requested() at its boundaries.
#pragma once

#include <string>

namespace zavroctl {

/// Installs the handlers. Call once, early.
void stop_on_signals();

/// From now on a stop signal only sets stop_requested().
void defer_stop();

/// The signal that asked the tool to stop, or 0.
int stop_requested();

/// Exit status for a stop by `signal` (130 for SIGINT, 143 for SIGTERM,
/// 129 for SIGHUP).
int stop_status(int signal);

/// One line for the stop, with the exit status: "interrupted",
/// "terminated" or "hung up".
const char* stop_words(int signal);

/// Takes the serial device at `path`'s settings as they are now, before the
/// line opens it and sets its own, so that a stop by a signal puts them
/// back: a port is left as it was found. (A command that ends by itself has
/// the line put them back as it closes.) Nothing when the device cannot be
/// asked.
void keep_serial_settings(const std::string& path);

}  // namespace zavroctl
