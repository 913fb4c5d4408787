/*
 * Turns SIGINT and SIGTERM into an immediate exit from the handler or, once stopping is deferred,
 * into a stored number that the running command polls for and acts on itself.
 */
#include "tool/stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "tool/cli.h"

namespace zavroctl {

namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_deferred{false};

void on_signal(int signal) {
  g_signal.store(signal);
  // The number is stored before this return, since a deferred stop is seen only through it; a
  // later signal overwrites it.
  if (g_deferred.load()) return;
  // Only async-signal-safe calls here: write and _exit.
  const char* words = stop_words(signal);
  for (const char* part : {"zavroctl: ", words, "\n"}) {
    if (::write(STDERR_FILENO, part, std::strlen(part)) < 0) break;
  }
  ::_exit(stop_status(signal));
}

}  // namespace

int stop_status(int signal) { return signal == SIGTERM ? kExitTerminated : kExitInterrupted; }

const char* stop_words(int signal) { return signal == SIGTERM ? "terminated" : "interrupted"; }

void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void defer_stop() { g_deferred.store(true); }

int stop_requested() { return g_signal.load(); }

}  // namespace zavroctl
