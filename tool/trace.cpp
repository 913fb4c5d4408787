#include "tool/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "tool/output.h"

namespace zavroctl {

namespace {

/// Where the trace goes: standard error, or the file opened once for every
/// line of the process (a scan moves from line to line).
int trace_descriptor(const Plan& options) {
  static int fd = -1;
  if (fd >= 0) return fd;
  if (options.trace_file.empty()) return fd = STDERR_FILENO;
  fd = ::open(options.trace_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw Failure(kExitNoInput,
                  "cannot open trace file " + options.trace_file + ": " + std::strerror(errno));
  }
  return fd;
}

/// The wall-clock time of a moment of the line's clock, to the microsecond:
/// "21:40:01.123456".
std::string wall_time(std::chrono::steady_clock::time_point at) {
  const auto now = std::chrono::system_clock::now();
  const auto then = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::steady_clock::now() - at);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(then.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

/// Bytes as spaced hex pairs, as protocol analysers show frames.
std::string spaced_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += (i ? " " : "") + hex(bytes + i, 1);
  return text;
}

/// What the line made of an exchange.
std::string verdict(const hostrt::LineEvent& e, const hostrt::Line& line) {
  std::string text = hostrt::status_key(e.status);
  if (e.status == hostrt::LineStatus::kOk && line.adapter_echoes()) {
    text += ", the adapter's echo stripped";
  } else if (e.status != hostrt::LineStatus::kOk && !line.last_error().empty()) {
    text += ": " + line.last_error();
  }
  if (e.discarded.late > 0) {
    text += "; " + std::to_string(e.discarded.late) + " late frame" +
            (e.discarded.late > 1 ? "s" : "") + " thrown away";
  }
  if (e.discarded.disagreed > 0) {
    text += "; its two answers disagreed, asked a third time";
  }
  if (e.discarded.noise > 0) {
    text += "; " + std::to_string(e.discarded.noise) + " burst" +
            (e.discarded.noise > 1 ? "s" : "") + " of noise thrown away";
  }
  return text;
}

}  // namespace

void attach_trace(hostrt::Line& line, const Plan& options) {
  if (auto observer = trace_observer(line, options)) line.set_observer(std::move(observer));
}

hostrt::Line::Observer trace_observer(hostrt::Line& line, const Plan& options) {
  if (!options.trace && options.trace_file.empty()) return nullptr;
  const int fd = trace_descriptor(options);
  return [fd, &line](const hostrt::LineEvent& e) {
    using Kind = hostrt::LineEvent::Kind;
    static const char* const kArrows[] = {"->", "<-", "=="};
    std::string text = "trace " + wall_time(e.at) + " unit " + std::to_string(e.unit) + " " +
                       kArrows[static_cast<int>(e.kind)] + " " +
                       (e.kind == Kind::kEnded ? verdict(e, line) : spaced_hex(e.bytes, e.size)) +
                       "\n";
    // The plug-in's lines may share standard error: theirs first.
    if (fd == STDERR_FILENO) {
      err(text);
      return;
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0 && errno != EINTR) return;  // a trace that cannot be written stops the trace only
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  };
}

}  // namespace zavroctl
