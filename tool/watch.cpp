#include "tool/watch.h"

#include <poll.h>
#include <sys/ioctl.h>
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
#include "tool/profile.h"
#include "tool/round.h"
#include "tool/stop.h"

namespace zavroctl {

namespace {

using Clock = std::chrono::steady_clock;

/// Rounds a trend keeps.
constexpr std::size_t kTrendRounds = 40;
/// Fewest milliseconds between two screens drawn while a round runs.
constexpr int kRedrawMs = 250;
/// The screen's size when the terminal does not say.
constexpr int kDefaultWidth = 80, kDefaultHeight = 24;

// ANSI sequences every terminal emulator in use (xterm, VT100 family) knows.
const char kAltScreenOn[] = "\x1b[?1049h\x1b[?25l";
const char kAltScreenOff[] = "\x1b[?25h\x1b[?1049l";
const char kHome[] = "\x1b[H";
const char kClearToEnd[] = "\x1b[J";
const char kClearLine[] = "\x1b[2K";
// SGR attributes.
const char kBold[] = "1";
const char kChanged[] = "7";       // reverse video
const char kStale[] = "2";         // dim
const char kOffline[] = "1;7;31";  // bold, reverse, red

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
std::string sparkline(const std::deque<double>& values, std::size_t last) {
  static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  const auto from = values.size() > last ? values.end() - static_cast<long>(last) : values.begin();
  if (from == values.end()) return "";
  const auto [low, high] = std::minmax_element(from, values.end());
  std::string s;
  for (auto v = from; v != values.end(); ++v) {
    const int level = *high > *low ? static_cast<int>((*v - *low) / (*high - *low) * 7 + 0.5) : 3;
    s += kBlocks[level];
  }
  return s;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), seconds < 10 ? "%.1f s" : "%.0f s", seconds);
  return text;
}

/// `text` cut to `width` terminal columns; escape sequences take none, and
/// attributes are reset after a cut.
std::string cut(const std::string& text, std::size_t width) {
  std::string out;
  std::size_t used = 0;
  bool styled_text = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      std::size_t end = text.find_first_of(
          "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", i + 2);
      end = end == std::string::npos ? text.size() : end + 1;
      out += text.substr(i, end - i);
      styled_text = true;
      i = end;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string character = text.substr(i, length);
    const std::size_t w = display_width(character);
    if (used + w > width) {
      if (styled_text) out += "\x1b[0m";
      return out;
    }
    out += character;
    used += w;
    i += length;
  }
  return out;
}

/// What watch knows of one device across rounds.
struct DeviceView {
  std::vector<std::uint8_t> record;    ///< the last published one
  std::vector<std::uint8_t> previous;  ///< the one before it
  std::deque<double> temperature, humidity;
  int good = 0, failed = 0;
  std::string last_error = "none";
  bool offline = false;
  bool last_failed = false;
  Clock::time_point last_good{};
  double round_seconds = 0;
  std::map<std::string, hostrt::ThresholdReport> alarms;  ///< by id, as last reported
  std::string not_controller;  ///< the last record's registers are not this controller's

  /// The shown values are not the controller's present ones.
  bool stale() const { return offline || last_failed; }

  void take(const RoundReport& report) {
    round_seconds = report.seconds;
    offline = report.offline;
    last_failed = !report.outcome.completed;
    if (last_failed) {
      ++failed;
      last_error = "round " + std::to_string(report.round) + ", " + failure_kind(report.outcome) +
                   ": " + report.line_error;
      return;
    }
    ++good;
    last_good = Clock::now();
    not_controller = report.not_controller;
    previous = record.empty() ? report.record : record;
    record = report.record;
    for (const auto& a : report.alarms) alarms[a.id] = a;
    auto push = [this](std::deque<double>& trend, const profile::Register& r) {
      trend.push_back(reading(r, field_value(record, r)));
      if (trend.size() > kTrendRounds) trend.pop_front();
    };
    push(temperature, *profile::kTemperature);
    push(humidity, *profile::kHumidity);
  }
};

/// The registers in columns, filled down each column; a column is as wide
/// as its widest label and the widest value its registers can show, so the
/// screen does not shift as values change.
std::vector<std::string> register_grid(const DeviceView& v, std::size_t width) {
  std::vector<std::string> lines;
  const std::size_t n = profile::kRegisters.size();
  for (std::size_t columns = 3; columns >= 1; --columns) {
    const std::size_t rows = (n + columns - 1) / columns;
    std::vector<std::size_t> label_w(columns, 0), value_w(columns, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = profile::kRegisters[i];
      const std::size_t c = i / rows;
      label_w[c] = std::max(label_w[c], display_width(r.label));
      // One fault at a time sets the width: faults at once would widen the
      // grid for what is rare, and are named below it instead.
      for (std::uint16_t w : widest_values(r, false))
        value_w[c] = std::max(value_w[c], display_width(reading_text(r, w)));
    }
    std::size_t total = 0;
    for (std::size_t c = 0; c < columns; ++c) total += 1 + label_w[c] + 1 + value_w[c] + 2;
    if (total > width && columns > 1) continue;
    lines.assign(rows, "");
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = profile::kRegisters[i];
      const std::size_t c = i / rows;
      const std::uint16_t now = field_value(v.record, r);
      const bool changed = !v.stale() && now != field_value(v.previous, r);
      std::string text = reading_text(r, now);
      if (display_width(text) > value_w[c])
        text = std::to_string(fault_names(now).size()) + " faults";
      const std::string value = padded(text, value_w[c], true);
      lines[i % rows] += " " + padded(r.label, label_w[c]) + " " +
                         styled(v.stale() ? kStale
                                : changed ? kChanged
                                          : "0",
                                value) +
                         (changed ? " *" : "  ");
    }
    break;
  }
  return lines;
}

/// The line that stands for lines left out; short enough for 60 columns.
std::string hidden_text(std::size_t lines) {
  return " ... " + std::to_string(lines) + " lines hidden (a taller terminal shows them)";
}

/// A device in full: its state, its registers, the time and trends, its
/// alarms. Put in fewer lines than it has, it gives up registers first (and
/// says how many), then the time and trends; its state and alarms stay.
struct Panel {
  /// The fewest lines a panel is put in: its state, last error and alarms.
  static constexpr std::size_t kLeast = 3;

  std::vector<std::string> head;       ///< state and last error
  std::vector<std::string> registers;  ///< the register grid's rows
  std::vector<std::string> tail;       ///< update time and trends
  std::string alarms;                  ///< empty before the first good round

  std::size_t size() const {
    return head.size() + registers.size() + tail.size() + (alarms.empty() ? 0 : 1);
  }

  /// Appends the panel to `lines` in at most `room` lines (at least kLeast).
  void put(std::vector<std::string>& lines, std::size_t room) const {
    room = std::max(room, kLeast);
    lines.insert(lines.end(), head.begin(), head.end());
    std::size_t left = room > head.size() ? room - head.size() : 0;
    if (!alarms.empty()) --left;
    if (registers.size() + tail.size() <= left) {
      lines.insert(lines.end(), registers.begin(), registers.end());
      lines.insert(lines.end(), tail.begin(), tail.end());
    } else {
      // A line says what gave way; the rest of the room goes to the
      // registers, once the time and trends have theirs.
      const std::size_t marker = left > 0 ? 1 : 0;
      left -= marker;
      const std::size_t tail_shown = std::min(tail.size(), left);
      const std::size_t registers_shown = std::min(registers.size(), left - tail_shown);
      lines.insert(lines.end(), registers.begin(),
                   registers.begin() + static_cast<long>(registers_shown));
      if (marker) {
        lines.push_back(hidden_text(registers.size() + tail.size() - registers_shown - tail_shown));
      }
      lines.insert(lines.end(), tail.begin(), tail.begin() + static_cast<long>(tail_shown));
    }
    if (!alarms.empty()) lines.push_back(alarms);
  }
};

class Screen {
 public:
  Screen(Session& session, const Plan& options) : session_(session), options_(options) {
    for (Device& d : session.devices()) views_[d.data_id];
  }

  DeviceView& view(const Device& d) { return views_[d.data_id]; }
  void round_started(int round) {
    round_start_ = Clock::now();
    round_ = round;
    replies_ = 0;
    running_ = true;
  }
  /// Every device has had its round: how long that took sets the real pace
  /// when it is longer than the interval.
  void all_done() {
    running_ = false;
    round_took_ = std::chrono::duration<double>(Clock::now() - round_start_).count();
  }
  void reply_seen() { ++replies_; }
  void key(char k) {
    const std::size_t n = session_.devices().size();
    if (k == 'n' || k == '\t') selected_ = (selected_ + 1) % n;
    if (k == 'p') selected_ = (selected_ + n - 1) % n;
  }

  /// The whole screen, fitted to the terminal. What does not fit is said
  /// to be hidden, never cut off unseen: the registers give way first, the
  /// alarms last.
  std::string draw() {
    last_draw_ = Clock::now();
    winsize ws{};
    const bool known = ::ioctl(out_descriptor(), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
    const std::size_t width = known ? ws.ws_col : kDefaultWidth;
    const std::size_t height = known && ws.ws_row > 0 ? ws.ws_row : kDefaultHeight;
    std::vector<std::string> lines = {header()};
    std::vector<Panel> panels;
    std::size_t all = lines.size();
    for (Device& d : session_.devices()) {
      panels.push_back(panel(d, width));
      all += panels.back().size();
    }
    if (all <= height) {
      for (auto& p : panels) p.put(lines, p.size());
    } else {
      // Not every device fits: a line each (as many as leave room for the
      // chosen one's state and alarms), and the chosen one below.
      const std::size_t n = panels.size();
      const std::size_t list_room = height > 2 + Panel::kLeast ? height - 2 - Panel::kLeast : 1;
      std::size_t from = 0, shown = n;
      if (n > list_room) {
        shown = list_room > 1 ? list_room - 1 : 1;
        from = std::min(selected_ >= shown / 2 ? selected_ - shown / 2 : 0, n - shown);
      }
      std::size_t i = 0;
      for (Device& d : session_.devices()) {
        if (i >= from && i < from + shown) {
          lines.push_back((i == selected_ ? "> " : "  ") + device_line(d, true));
        }
        ++i;
      }
      if (shown < n) {
        lines.push_back("  ... " + std::to_string(n - shown) + " more devices: n / p moves");
      }
      lines.push_back(" n / p: the next or previous device in full");
      panels[selected_].put(lines, height > lines.size() ? height - lines.size() : 0);
    }
    if (lines.size() < height) lines.push_back(" * changed since the previous round");
    if (lines.size() > height) {
      const std::size_t hidden = lines.size() - height + 1;
      lines.resize(height - 1);
      lines.push_back(hidden_text(hidden));
    }
    std::string text = kHome;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Cleared first and never wrapped; the last line ends without a line
      // feed, so the screen does not scroll.
      text += std::string(i ? "\n" : "") + kClearLine + cut(lines[i], width);
    }
    return text + kClearToEnd;
  }

  /// What the screen said of `d` last, on one line.
  std::string summary(const Device& d) {
    const DeviceView& v = view(d);
    std::string line = "watch: " + std::to_string(round_) + " round" + (round_ == 1 ? "" : "s") +
                       "; device " + std::to_string(d.data_id) + " (unit " +
                       std::to_string(d.config.unit) + ", page " + std::to_string(d.page()) +
                       "): " + std::to_string(v.good) + " good, " + std::to_string(v.failed) +
                       " failed";
    if (v.failed > 0) line += ", last error: " + v.last_error;
    if (!v.not_controller.empty()) line += ", NOT THIS CONTROLLER: " + v.not_controller;
    if (!v.record.empty()) {
      RoundReport last;
      last.data_id = d.data_id;
      last.round = round_;
      last.record = v.record;
      line += "\n  last values: " + status_summary(last);
    } else {
      line += "\n";
    }
    return line;
  }

  bool due() const { return Clock::now() - last_draw_ >= std::chrono::milliseconds(kRedrawMs); }

 private:
  std::string header() const {
    // What matters most first: a narrow terminal cuts the end.
    std::string h = styled(kBold, "zavroctl watch") + " (q quits)  round " + std::to_string(round_);
    if (running_) h += " (" + std::to_string(replies_) + " replies)";
    h += "  every " + seconds_text(options_.interval);
    if (round_took_ > options_.interval) h += " (rounds take " + seconds_text(round_took_) + ")";
    return h + "  " + session_.line_name();
  }

  /// The device's state, rounds, last error and how old its values are.
  std::string device_line(const Device& d, bool summary) {
    const DeviceView& v = view(d);
    std::string state = v.offline ? styled(kOffline, color_on() ? " OFFLINE " : "!! OFFLINE !!")
                                  : (v.last_failed ? "failing" : "online");
    // What matters most first: a narrow terminal cuts the end. The unit
    // tells devices on one bus apart where the data ids are the host's.
    std::string line = styled(kBold, "device " + std::to_string(d.data_id)) + " unit " +
                       std::to_string(d.config.unit) + "  " + state + "  ";
    const std::string counts =
        std::to_string(v.good) + " good " + std::to_string(v.failed) + " failed  ";
    if (summary) {
      // A line of a list: the counts, then the main values, tightly.
      line += counts;
      for (const auto* r : profile::kListFields) {
        if (v.record.empty()) break;
        line += styled(v.stale() ? kStale : "0", shown_text(*r, field_value(v.record, *r))) + " ";
      }
      line += " ";
    } else {
      line += "rounds " + counts;
    }
    line +=
        v.good == 0
            ? std::string("no good round yet")
            : "last good " +
                  seconds_text(std::chrono::duration<double>(Clock::now() - v.last_good).count()) +
                  " ago";
    return line + "  page " + std::to_string(d.page()) + " mode " + std::to_string(d.mode());
  }

  Panel panel(const Device& d, std::size_t width) {
    const DeviceView& v = view(d);
    Panel p;
    p.head = {device_line(d, false), "  last error: " + v.last_error + "  (round took " +
                                         seconds_text(v.round_seconds) + ")"};
    if (!v.not_controller.empty()) {
      p.head.push_back(styled(kOffline, "  NOT THIS CONTROLLER:") + " " + v.not_controller);
    }
    if (v.record.empty()) {
      p.head.push_back(v.failed == 0 ? "  waiting for the first round..."
                                     : "  no round has completed yet");
      return p;
    }
    p.registers = register_grid(v, width);
    std::vector<std::string>& lines = p.tail;
    const std::string stale = v.stale() ? styled(kStale, "  (values of the last good round)") : "";
    lines.push_back(" " + std::string(profile::kUpdateTimeLabel) + " " + record_time(v.record) +
                    stale);
    const std::size_t trend = width > 40 ? std::min(kTrendRounds, (width - 30) / 2) : 10;
    using profile::kHumidity;
    using profile::kTemperature;
    lines.push_back(" temperature " + sparkline(v.temperature, trend) + " " +
                    shown_text(*kTemperature, field_value(v.record, *kTemperature)) +
                    "   humidity " + sparkline(v.humidity, trend) + " " +
                    shown_text(*kHumidity, field_value(v.record, *kHumidity)));
    static constexpr const profile::Register* kFault = profile::kFaultCode;
    const std::uint16_t fault = field_value(v.record, *kFault);
    if (fault_names(fault).size() > 1) {
      lines.push_back(" " + std::string(kFault->label) + " " + reading_text(*kFault, fault) +
                      " (code " + std::to_string(fault) + ")");
    }
    std::string active;
    for (const auto& [id, a] : v.alarms) {
      if (a.condition) active += (active.empty() ? "" : ", ") + a.id + " " + a.name;
    }
    const std::string alarms =
        d.mode() == 2 ? (active.empty() ? "none active" : active) : "not reported in this mode";
    p.alarms = " alarms: " + (v.stale() ? styled(kStale, alarms) : alarms);
    return p;
  }

  Session& session_;
  const Plan& options_;
  std::map<std::uint32_t, DeviceView> views_;
  int round_ = 0;
  int replies_ = 0;
  bool running_ = false;
  double round_took_ = 0;
  std::size_t selected_ = 0;
  Clock::time_point round_start_{}, last_draw_{};
};

/// One line per round and device, for a pipe or a log: the time, then the
/// main values with their units.
std::string plain_line(const RoundReport& report) {
  const std::string time = iso_time_now() + " ";
  if (!report.outcome.completed) {
    return time + "device " + std::to_string(report.data_id) + ", round " +
           std::to_string(report.round) + ": failed (" + failure_kind(report.outcome) +
           "): " + report.line_error + "\n";
  }
  return time + status_summary(report);
}

/// What watch does with each round: the screen on a terminal, kept up to
/// date and serving keys while the next round is waited for; one plain line
/// per round and device elsewhere.
class WatchRounds : public RoundVisitor {
 public:
  WatchRounds(Screen& screen, const KeyboardMode& keyboard, bool terminal)
      : screen_(screen), keyboard_(keyboard), terminal_(terminal) {}

  /// Takes a key pressed, if any: q (or a stop signal) quits.
  void look_at_keys() {
    const char key = keyboard_.key();
    quit_ = quit_ || key == 'q' || key == 'Q' || stop_requested() != 0;
    if (key) screen_.key(key);
  }
  bool quit() const { return quit_; }
  /// The screen, when the terminal shows one and the last is old enough.
  void redraw_when_due() {
    if (terminal_ && screen_.due()) out(screen_.draw());
  }

  void round_started(int round) override { screen_.round_started(round); }
  void device_done(Device& device, const RoundReport& report) override {
    screen_.view(device).take(report);
    if (terminal_) return;
    const std::string warning = recognition_warning(device, report);
    if (!warning.empty()) err("zavroctl: " + warning + "\n");
    out(plain_line(report));
    if (report.outcome.went_offline || report.outcome.came_online) {
      out(iso_time_now() + " device " + std::to_string(device.data_id) +
          (report.outcome.came_online ? " online again\n" : " offline\n"));
    }
  }
  void round_done(int) override {
    screen_.all_done();
    if (terminal_) out(screen_.draw());
  }
  bool waiting() override {
    look_at_keys();
    redraw_when_due();  // the ages move on
    return !quit_;
  }
  // The screen's header gives the real pace every round; a line on stderr
  // would only scribble over it.
  void overran() override {
    if (!terminal_) RoundVisitor::overran();
  }

 private:
  Screen& screen_;
  const KeyboardMode& keyboard_;
  bool terminal_;
  bool quit_ = false;
};

}  // namespace

int watch_main(Session& session, const Plan& options) {
  defer_stop();
  // A dumb terminal (an editor's shell buffer) takes no cursor movement:
  // it gets the plain lines a pipe does.
  const bool terminal = ::isatty(out_descriptor()) == 1 && !dumb_terminal();
  KeyboardMode keyboard;
  Screen screen(session, options);
  WatchRounds rounds(screen, keyboard, terminal);
  if (terminal) out(std::string(kAltScreenOn) + screen.draw());
  // Keys and stop signals are looked at between exchanges too: a round at
  // real pacing takes seconds, and the screen says how far it got. A q ends
  // the round where it stands: the bus has no other way out of a round than
  // an exception from its exchange hook.
  struct QuitMidRound {};
  session.bus().on_exchange = [&](std::size_t, const hostrt::Request&, hostrt::LineStatus) {
    rounds.look_at_keys();
    if (rounds.quit()) throw QuitMidRound{};
    screen.reply_seen();
    rounds.redraw_when_due();
  };
  RoundLoop loop(session, options);
  try {
    loop.run(rounds);
  } catch (const QuitMidRound&) {
    // The round cut short shows nothing: the screen keeps the last whole one.
  } catch (const Failure&) {
    // The line is gone: the terminal is handed back before the error is said.
    session.bus().on_exchange = nullptr;
    if (terminal) out(kAltScreenOff);
    throw;
  }
  session.bus().on_exchange = nullptr;
  if (terminal) {
    // The alternate screen takes the picture with it: leave what it showed
    // last, in a line per device, where the shell continues.
    out(kAltScreenOff);
    for (const Device& device : session.devices()) out(screen.summary(device));
  }
  if (const int signal = stop_requested()) {
    err(std::string("zavroctl: ") + stop_words(signal) + "\n");
    return stop_status(signal);
  }
  return loop.status();
}

}  // namespace zavroctl
