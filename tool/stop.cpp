#include "tool/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "tool/cli.h"

namespace zavroctl {

namespace {

std::atomic<int> g_signal{0};
std::atomic<bool> g_deferred{false};

/// The serial device's settings as the tool found them, and a descriptor of
/// it held open for as long as the tool runs: the line's own descriptor is
/// the runtime's and may change as the line is reopened, and opening the
/// device again from a signal handler could block on its modem lines.
termios g_serial_found{};
std::atomic<int> g_serial_fd{-1};

/// The stop signals, what each one's line says and the status it exits with.
struct StopSignal {
  int signal;
  const char* words;
  int status;
};
constexpr StopSignal kStops[] = {
    {SIGINT, "interrupted", kExitInterrupted},
    {SIGTERM, "terminated", kExitTerminated},
    {SIGHUP, "hung up", kExitHungUp},
};

const StopSignal& stop_of(int signal) {
  for (const auto& s : kStops) {
    if (s.signal == signal) return s;
  }
  return kStops[0];
}

void on_signal(int signal) {
  g_signal.store(signal);
  if (g_deferred.load()) return;
  // Only async-signal-safe calls here: tcsetattr, write and _exit.
  const int serial = g_serial_fd.load();
  if (serial >= 0) ::tcsetattr(serial, TCSANOW, &g_serial_found);
  const char* words = stop_words(signal);
  for (const char* part : {"zavroctl: ", words, "\n"}) {
    if (::write(STDERR_FILENO, part, std::strlen(part)) < 0) break;
  }
  ::_exit(stop_status(signal));
}

}  // namespace

int stop_status(int signal) { return stop_of(signal).status; }

const char* stop_words(int signal) { return stop_of(signal).words; }

void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const auto& s : kStops) sigaction(s.signal, &action, nullptr);
}

void defer_stop() { g_deferred.store(true); }

int stop_requested() { return g_signal.load(); }

void keep_serial_settings(const std::string& path) {
  if (g_serial_fd.load() >= 0) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (::tcgetattr(fd, &g_serial_found) != 0) {
    ::close(fd);
    return;
  }
  g_serial_fd.store(fd);
}

}  // namespace zavroctl
