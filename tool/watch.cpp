#include "tool/watch.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <sstream>

#include "tool/history.h"
#include "tool/output.h"
#include "tool/registers.h"
#include "tool/round.h"
#include "tool/stop.h"

namespace zavroctl {

namespace {

/// Rounds a trend shows.
constexpr std::size_t kTrendRounds = 40;
/// How often keys and stop signals are looked at while waiting.
constexpr int kKeyPollMs = 100;

// ANSI sequences every terminal emulator in use (xterm, VT100 family) knows.
const char kAltScreenOn[] = "\x1b[?1049h\x1b[?25l";
const char kAltScreenOff[] = "\x1b[?25h\x1b[?1049l";
const char kHome[] = "\x1b[H";
const char kClearToEnd[] = "\x1b[J";
const char kClearLine[] = "\x1b[K";
const char kBold[] = "\x1b[1m";
const char kReverse[] = "\x1b[7m";
const char kPlain[] = "\x1b[0m";

/// The terminal in single-key mode, no echo, for as long as it lives.
class KeyboardMode {
 public:
  KeyboardMode() {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~KeyboardMode() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  KeyboardMode(const KeyboardMode&) = delete;
  KeyboardMode& operator=(const KeyboardMode&) = delete;

  /// A key pressed since the last call, or 0.
  char key() const {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    char c = 0;
    if (!active_ || ::poll(&fd, 1, 0) <= 0 || ::read(STDIN_FILENO, &c, 1) != 1) return 0;
    return c;
  }

 private:
  termios saved_{};
  bool active_ = false;
};

/// A short trend as block characters, scaled to its own range.
std::string sparkline(const std::deque<double>& values) {
  static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (values.empty()) return "";
  double low = values.front(), high = values.front();
  for (double v : values) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  std::string s;
  for (double v : values) {
    const int level = high > low ? static_cast<int>((v - low) / (high - low) * 7 + 0.5) : 3;
    s += kBlocks[level];
  }
  return s;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f s", seconds);
  return text;
}

/// What watch knows of one device across rounds.
struct DeviceView {
  std::vector<std::uint8_t> record;    ///< the last published one
  std::vector<std::uint8_t> previous;  ///< the one before it
  std::deque<double> temperature, humidity;
  int good = 0, failed = 0;
  std::string last_error = "none";
  bool offline = false;
  double round_seconds = 0;
  std::map<std::string, hostrt::ThresholdReport> alarms;  ///< by id, as last reported

  void take(const RoundReport& report, double seconds) {
    round_seconds = seconds;
    offline = report.offline;
    if (!report.outcome.completed) {
      ++failed;
      last_error = failure_kind(report.outcome) + ": " + report.line_error;
      return;
    }
    ++good;
    previous = record.empty() ? report.record : record;
    record = report.record;
    for (const auto& a : report.alarms) alarms[a.id] = a;
    static constexpr const zavro::RegisterSpec* kTemperature = zavro::register_row("temperature");
    static constexpr const zavro::RegisterSpec* kHumidity = zavro::register_row("humidity");
    auto push = [this](std::deque<double>& trend, const zavro::RegisterSpec& r) {
      trend.push_back(quantity(r, field_value(record, r)));
      if (trend.size() > kTrendRounds) trend.pop_front();
    };
    push(temperature, *kTemperature);
    push(humidity, *kHumidity);
  }
};

std::string screen(Session& session, const Options& options, int round,
                   const std::map<std::uint32_t, DeviceView>& views) {
  std::ostringstream o;
  o << kBold << "zavroctl watch" << kPlain << "  " << session.line_name() << "  round " << round
    << ", every " << options.interval << " s  (q quits)" << kClearLine << "\n";
  for (Device& device : session.devices()) {
    const DeviceView& v = views.at(device.data_id);
    o << kClearLine << "\n"
      << kBold << "device " << device.data_id << kPlain << "  page " << device.page() << ", mode "
      << device.mode() << "  " << (v.offline ? "OFFLINE" : "online") << "  rounds: " << v.good
      << " good, " << v.failed << " failed; last round " << seconds_text(v.round_seconds)
      << kClearLine << "\n";
    o << "  last error: " << v.last_error << kClearLine << "\n";
    o << "  last command: none sent from watch" << kClearLine << "\n" << kClearLine << "\n";
    if (v.record.empty()) {
      o << "  (no round completed yet)" << kClearLine << "\n";
      continue;
    }
    std::size_t label_width = 0;
    for (const auto& r : zavro::kRegisterMap)
      label_width = std::max(label_width, display_width(r.label));
    for (const auto& r : zavro::kRegisterMap) {
      const std::uint16_t now = field_value(v.record, r);
      const bool changed = now != field_value(v.previous, r);
      std::string value = value_text(r, now);
      const char* unit = zavro::unit_symbol(r.unit);
      if (*unit) value += std::string(" ") + unit;
      o << "  " << padded(r.label, label_width) << "  " << (changed ? kReverse : "")
        << padded(value, 12) << (changed ? kPlain : "") << (changed ? " *" : "  ") << "  "
        << r.field << kClearLine << "\n";
    }
    o << "  " << padded(zavro::kUpdateTimeLabel, label_width) << "  " << record_time(v.record)
      << kClearLine << "\n"
      << kClearLine << "\n";
    o << "  temperature " << sparkline(v.temperature) << "  humidity " << sparkline(v.humidity)
      << "  (last " << v.temperature.size() << " rounds)" << kClearLine << "\n";
    std::string active;
    for (const auto& [id, a] : v.alarms) {
      if (a.condition) active += (active.empty() ? "" : ", ") + a.id + " " + a.name;
    }
    o << "  alarms: "
      << (device.mode() == 2 ? (active.empty() ? "none active" : active)
                             : "not reported in this mode")
      << kClearLine << "\n";
  }
  o << "  * changed since the previous round" << kClearLine << "\n" << kClearToEnd;
  return o.str();
}

/// One line per round and device, for a pipe or a log.
std::string plain_line(const RoundReport& report) {
  if (!report.outcome.completed) {
    return "device " + std::to_string(report.data_id) + ", round " + std::to_string(report.round) +
           ": failed (" + failure_kind(report.outcome) + "): " + report.line_error + "\n";
  }
  return status_summary(report);
}

}  // namespace

int watch_main(Session& session, const Options& options) {
  defer_stop();
  const bool terminal = ::isatty(out_descriptor()) == 1;
  KeyboardMode keyboard;
  std::map<std::uint32_t, DeviceView> views;
  for (Device& d : session.devices()) views[d.data_id];
  if (terminal) out(kAltScreenOn);
  bool quit = false;
  // Keys and stop signals are looked at between exchanges too: a round at
  // real pacing takes seconds.
  session.bus().on_exchange = [&](std::size_t, const hostrt::Request&, hostrt::LineStatus) {
    const char key = keyboard.key();
    quit = quit || key == 'q' || key == 'Q' || stop_requested() != 0;
  };
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::microseconds(static_cast<long long>(options.interval * 1e6));
  auto next = Clock::now();
  int round = 0;
  while (!quit && (options.rounds_given ? round < options.rounds : true)) {
    ++round;
    for (Device& device : session.devices()) {
      const auto start = Clock::now();
      const RoundReport report = run_round(session, device, round);
      views[device.data_id].take(report,
                                 std::chrono::duration<double>(Clock::now() - start).count());
      if (!terminal) {
        out(plain_line(report));
        if (report.outcome.went_offline || report.outcome.came_online) {
          out("device " + std::to_string(device.data_id) +
              (report.outcome.came_online ? " online again\n" : " offline\n"));
        }
      }
    }
    if (terminal) out(kHome + screen(session, options, round, views));
    next += period;
    while (!quit && Clock::now() < next) {
      const char key = keyboard.key();
      quit = key == 'q' || key == 'Q' || stop_requested() != 0;
      if (!quit) session.bus().idle_for(std::chrono::milliseconds(kKeyPollMs));
    }
    if (Clock::now() > next) next = Clock::now();
  }
  session.bus().on_exchange = nullptr;
  if (terminal) out(kAltScreenOff);
  if (const int signal = stop_requested()) {
    err(std::string("zavroctl: ") + stop_words(signal) + "\n");
    return stop_status(signal);
  }
  return kExitOk;
}

}  // namespace zavroctl
