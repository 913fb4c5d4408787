#include "tool/scan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>

#include "modbus/protocol.h"
#include "runtime/line/line.h"
#include "tool/output.h"
#include "tool/profile.h"
#include "tool/recognise.h"
#include "tool/session.h"
#include "tool/site_config.h"
#include "tool/stop.h"
#include "tool/trace.h"

namespace zavroctl {

namespace {

/// One line setting to try: a serial rate and framing, or TCP (baud 0).
struct Setting {
  int baud = 0;
  char parity = 0;
  int stop_bits = 1;
  std::string name;  ///< "9600 8N1", or "tcp HOST:PORT"
};

/// A device that answered.
struct Found {
  int unit = 0;
  Setting setting;
  bool controller = false;  ///< its registers read as this controller's
  std::vector<int> pages;   ///< pages whose registers read as the controller's
  std::string why_not;      ///< for another device: the register that tells
};

/// What a try says about the unit asked.
enum class Answer { kNone, kDevice, kNoise };

/// A read of the first polled register of page 0: any reply that is a valid
/// frame for the request means a device is at that unit, except a gateway
/// saying it has none there. Bytes that make no frame are noise; over TCP
/// they are a peer that does not speak Modbus TCP.
Answer probe(hostrt::Line& line, int unit) {
  hostrt::Reply reply;
  const long noise_before = line.discarded().noise;
  const hostrt::LineStatus status = line.exchange_once(
      unit, read_of(profile::register_address(profile::kRegisters.front(), 0)), reply);
  switch (status) {
    case hostrt::LineStatus::kOk:
      return Answer::kDevice;
    case hostrt::LineStatus::kException:
      return reply.exception_code == modbus::kGatewayTargetFailed ? Answer::kNone : Answer::kDevice;
    case hostrt::LineStatus::kCrcError:
    case hostrt::LineStatus::kMalformed:
    case hostrt::LineStatus::kNoise:
      return Answer::kNoise;
    default:
      return line.discarded().noise > noise_before ? Answer::kNoise : Answer::kNone;
  }
}

/// `word` as a shell reads it back: as it is when it holds nothing the shell
/// would take apart or expand, else in single quotes.
std::string shell_word(const std::string& word) {
  static const char kPlain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:@%+=,-";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

/// The line options that reach a device found at `setting`, as poll takes
/// them.
std::string line_options(const Plan& options, const Setting& setting) {
  if (over_tcp(options.line)) {
    return std::string(options.line == LineKind::kTcp ? "--tcp " : "--rtu-over-tcp ") +
           shell_word(host_port_text(options.tcp_host, options.tcp_port));
  }
  return "--serial " + shell_word(options.serial_path) + " --baud " + std::to_string(setting.baud) +
         " --parity " + std::string(1, setting.parity) +
         (setting.stop_bits == 2 ? " --stop-bits 2" : "") +
         (options.local_echo ? " --local-echo" : "");
}

/// "0, 2": the pages a controller's registers were found on.
std::string pages_text(const std::vector<int>& pages) {
  std::string text;
  for (int p : pages) text += (text.empty() ? "" : ", ") + std::to_string(p);
  return text;
}

std::string duration_text(double seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof(text), "%.1f s", seconds);
  } else {
    std::snprintf(text, sizeof(text), "%d min %02d s", static_cast<int>(seconds) / 60,
                  static_cast<int>(seconds) % 60);
  }
  return text;
}

/// A stretch of the search: the units `units` at one setting.
struct Step {
  std::size_t setting;  ///< into the scan's settings
  const std::vector<int>* units;
};

class Scan {
 public:
  explicit Scan(const Plan& options)
      : options_(options), tty_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()) {
    timeout_ms_ = options.try_timeout_ms;
    for (int unit = options.unit_low; unit <= options.unit_high; ++unit) {
      (unit <= kLikelyUnits ? likely_ : others_).push_back(unit);
    }
    plan();
  }

  /// Runs the search; false when a stop signal cut it short.
  bool run() {
    announce();
    std::unique_ptr<hostrt::Line> line;
    while (next_ < steps_.size()) {
      const Step step = steps_[next_++];
      const Setting& setting = settings_[step.setting];
      if (skipped(step)) continue;
      open_at(line, setting);
      step_try_seconds_ = try_seconds(setting);
      remaining_in_step_ = static_cast<long>(step.units->size());
      progress(setting.name + ", units " + range_text(*step.units) + " (" + count_text() + ")");
      if (!scan_units(*line, setting, *step.units)) return false;
      // A bus talks at one setting: once a frame came back at this one,
      // its remaining units are tried and the other settings would only
      // cost time.
      if (framed_) {
        steps_.resize(next_);
        if (step.units == &likely_ && !others_.empty()) steps_.push_back({step.setting, &others_});
      }
    }
    return true;
  }

  const std::vector<Found>& found() const { return found_; }
  long tries() const { return tries_; }
  long noise() const { return total_noise_; }

 private:
  using Clock = std::chrono::steady_clock;

  /// The settings and the order they are tried in. The likely units at
  /// every setting first: a controller at a common setting is found in
  /// seconds; then the other units. 8N2 is tried for the likely units only
  /// unless asked for: a receiver checks one stop bit, so a device set to
  /// two answers an 8N1 request, and a sweep of every unit at 8N2 would
  /// nearly always repeat the 8N1 one. --quick tries the other units at the
  /// first setting only.
  void plan() {
    if (over_tcp(options_.line)) {
      settings_.push_back({0, 0, 1,
                           std::string(options_.line == LineKind::kTcp ? "tcp " : "rtu-over-tcp ") +
                               host_port_text(options_.tcp_host, options_.tcp_port)});
      steps_ = {{0, &likely_}, {0, &others_}};
      return;
    }
    const std::vector<int>& rates = options_.scan_bauds;
    const std::vector<char>& parities = options_.scan_parities;
    const bool stop_bits_given = !options_.scan_stop_bits.empty();
    const std::vector<int> stop_bits =
        stop_bits_given ? options_.scan_stop_bits : std::vector<int>{1, 2};
    std::vector<bool> every_unit;
    for (int stop : stop_bits) {
      for (int baud : rates) {
        for (char parity : parities) {
          // Two stop bits stand in for the parity bit: 8E2 and 8O2 are no
          // Modbus framing.
          if (stop == 2 && parity != 'N') continue;
          settings_.push_back(
              {baud, parity, stop, std::to_string(baud) + " 8" + parity + std::to_string(stop)});
          every_unit.push_back(stop_bits_given || stop == 1);
        }
      }
    }
    // Rates in the order asked, each with its framings.
    std::stable_sort(settings_.begin(), settings_.end(), [&](const Setting& a, const Setting& b) {
      return std::find(rates.begin(), rates.end(), a.baud) <
             std::find(rates.begin(), rates.end(), b.baud);
    });
    for (std::size_t i = 0; i < settings_.size(); ++i) steps_.push_back({i, &likely_});
    for (std::size_t i = 0; i < settings_.size(); ++i) {
      const bool wide = stop_bits_given || settings_[i].stop_bits == 1;
      if (wide && (!options_.scan_quick || i == 0)) steps_.push_back({i, &others_});
    }
  }

  bool skipped(const Step& step) const {
    return step.units->empty() || noisy_rates_.count(settings_[step.setting].baud) > 0;
  }

  /// A try's cost on a silent line: the time-out and the wire time of the
  /// request and the reply it waits for.
  double try_seconds(const Setting& setting) const {
    const double wire =
        setting.baud == 0
            ? 0
            : std::chrono::duration<double>(
                  modbus::wire_time(setting.baud,
                                    modbus::character_bits(setting.parity, 8, setting.stop_bits),
                                    kTryBytes))
                  .count();
    return timeout_ms_ / 1000.0 + wire;
  }

  /// The tries still to come, and their cost on a silent line.
  std::pair<long, double> ahead() const {
    long tries = remaining_in_step_;
    double seconds = remaining_in_step_ * step_try_seconds_;
    for (std::size_t i = next_; i < steps_.size(); ++i) {
      if (skipped(steps_[i])) continue;
      const long n = static_cast<long>(steps_[i].units->size());
      tries += n;
      seconds += n * try_seconds(settings_[steps_[i].setting]);
    }
    return {tries, seconds};
  }

  /// "tries 340/5187, about 9 min 40 s left": the estimate is the silent
  /// line's cost of what is left, scaled by how the tries so far compared
  /// with theirs.
  std::string count_text() const {
    const auto [tries_left, seconds_left] = ahead();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double scale = tries_ > 0 && estimated_done_ > 0 ? elapsed / estimated_done_ : 1.0;
    return "tries " + std::to_string(tries_) + "/" + std::to_string(tries_ + tries_left) +
           ", about " + duration_text(seconds_left * scale) + " left";
  }

  /// The search's size, and on a line that may take long, why and what is
  /// quicker.
  void announce() {
    const auto [tries, seconds] = ahead();
    std::string text = std::to_string(tries) + " tries at most, about " + duration_text(seconds) +
                       " if nothing answers";
    if (seconds > kLongScanSeconds && !options_.scan_quick && settings_.size() > 1) {
      text += " (each try waits " + std::to_string(timeout_ms_) +
              " ms for a reply; --quick tries units " + range_text(others_) + " at " +
              settings_.front().name + " only)";
    }
    progress(text);
  }

  /// Opens the serial line at `setting`, or moves the open one there. One
  /// line, moved from setting to setting: a new one would pay its opening
  /// guard each time.
  void open_at(std::unique_ptr<hostrt::Line>& line, const Setting& setting) {
    const LineSetting at{options_.serial_path, setting.baud, setting.parity, setting.stop_bits,
                         timeout_ms_};
    if (!line) {
      line = new_line(options_, at);
      return;
    }
    if (setting.baud == 0) return;  // one TCP peer: nothing to move
    if (!line->change_setting(serial_settings(options_, at))) {
      throw Failure(kExitUnavailable, "cannot set " + setting.name + ": " + line->last_error());
    }
  }

  static std::string range_text(const std::vector<int>& units) {
    return std::to_string(units.front()) +
           (units.size() > 1 ? "-" + std::to_string(units.back()) : std::string());
  }

  /// Where the search is: in a terminal on one line rewritten at each try,
  /// elsewhere (a log, a pipe) a line every few seconds.
  void show_try(const Setting& setting, int unit) {
    const std::string where = setting.name + ": unit " + std::to_string(unit) + ", ";
    if (tty_) {
      err("\r  " + where + count_text() + "  ");
    } else if (Clock::now() - last_line_ >= std::chrono::seconds(kProgressSeconds)) {
      progress(where + count_text());
    }
  }

  bool scan_units(hostrt::Line& line, const Setting& setting, const std::vector<int>& units) {
    long noise = 0;
    for (const int unit : units) {
      if (stop_requested()) return false;
      show_try(setting, unit);
      ++tries_;
      --remaining_in_step_;
      estimated_done_ += step_try_seconds_;
      const Answer answer = probe(line, unit);
      if (answer == Answer::kNoise) ++noise;
      if (answer != Answer::kDevice) continue;
      framed_ = true;
      if (tty_) err("\n");
      found_.push_back(identify(line, setting, unit));
      report(found_.back());
    }
    if (tty_) err("\n");
    total_noise_ += noise;
    if (noise > 0 && !framed_) {
      const bool whatever_unit =
          noise >= kNoisyTries && 2 * noise >= static_cast<long>(units.size());
      progress("  " + std::to_string(noise) + " of " + std::to_string(units.size()) +
               " replies were noise at " + setting.name +
               (setting.baud == 0 ? " (the peer does not speak Modbus TCP?)"
                : whatever_unit
                    ? " whatever the unit (a second master, or a device talking at another "
                      "speed): the other framings at this rate are skipped"
                    : " (a device talking at another speed or framing?)"));
      if (whatever_unit) noisy_rates_.insert(setting.baud);
    }
    return true;
  }

  /// What answered at `unit`: the controller (and on which pages), or
  /// another device, told by the registers of the map.
  Found identify(hostrt::Line& line, const Setting& setting, int unit) {
    // The unit answered, so it is there: its registers are read at the
    // line's own time-out, not a try's short one, or a reply that a busy
    // gateway or machine delays would show the controller as another
    // device, or a page as missing. A reply on time costs no more.
    const int try_timeout_ms = line.response_timeout_ms();
    line.set_response_timeout_ms(std::max(try_timeout_ms, options_.response_timeout_ms));
    Found f = identify_at(line, setting, unit);
    line.set_response_timeout_ms(try_timeout_ms);
    return f;
  }
  Found identify_at(hostrt::Line& line, const Setting& setting, int unit) {
    Found f;
    f.unit = unit;
    f.setting = setting;
    std::string why_not_paged;
    for (int page = 0; page <= options_.scan_pages; ++page) {
      const std::string why = recognise_registers(line, unit, page, true).why;
      if (why.empty()) {
        f.pages.push_back(page);
      } else if (why_not_paged.empty()) {
        why_not_paged = "page " + std::to_string(page) + ": " + why;
      }
    }
    const std::string why_not_shared = recognise_registers(line, unit, 0, false).why;
    f.controller = !f.pages.empty() && why_not_shared.empty();
    if (!f.controller) f.why_not = f.pages.empty() ? why_not_paged : why_not_shared;
    return f;
  }

  /// The poll command that reaches a controller found, ready to paste.
  std::string poll_command(const Found& f) const {
    return "zavroctl poll " + line_options(options_, f.setting) + " --unit " +
           std::to_string(f.unit) + " --index " + std::to_string(f.pages.front());
  }

  void progress(const std::string& text) {
    last_line_ = Clock::now();
    err("scan: " + text + "\n");
  }

  void report(const Found& f) {
    if (options_.json) {
      Json::Value pages(Json::arrayValue);
      for (int p : f.pages) pages.append(p);
      OrderedObject o("found");
      o.add("unit", f.unit);
      if (f.setting.baud) {
        o.add("baud", f.setting.baud).add("parity", std::string(1, f.setting.parity));
        o.add("stop_bits", f.setting.stop_bits);
      }
      o.add("line", f.setting.name).add("controller", f.controller).add("pages", pages);
      if (f.controller) {
        o.add("poll", poll_command(f));
      } else {
        o.add("why", f.why_not);
      }
      out(o.line() + "\n");
      return;
    }
    const std::string where = "unit " + std::to_string(f.unit) + " at " + f.setting.name;
    if (!f.controller) {
      out("a Modbus device at " + where + ", not this controller (" + f.why_not + ")\n");
      return;
    }
    out(styled("1", "controller at " + where) + ": registers on page" +
        (f.pages.size() > 1 ? "s " : " ") + pages_text(f.pages) + "\n  " + poll_command(f) + "\n");
  }

 public:
  /// A Modbus TCP peer that answered nothing may be a serial-to-Ethernet
  /// converter carrying RTU frames as they are: the first likely units
  /// asked so. The unit that answered, or 0.
  int converter_unit() const {
    hostrt::TcpSettings s;
    s.host = options_.tcp_host;
    s.port = options_.tcp_port;
    s.response_timeout_ms = timeout_ms_;
    auto line = hostrt::make_rtu_over_tcp_transport(s);
    if (!line->open()) return 0;
    constexpr std::size_t kAsked = 4;
    for (std::size_t i = 0; i < likely_.size() && i < kAsked && !stop_requested(); ++i) {
      if (probe(*line, likely_[i]) == Answer::kDevice) return likely_[i];
    }
    return 0;
  }

 private:
  const Plan& options_;
  bool tty_;
  Clock::time_point start_, last_line_{};
  int timeout_ms_ = 0;
  std::vector<int> likely_, others_;  ///< the units asked, in the two rounds
  std::vector<Setting> settings_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;         ///< the step after the one running
  long remaining_in_step_ = 0;   ///< tries the running step has left
  double step_try_seconds_ = 0;  ///< a try's cost at the running step's setting
  double estimated_done_ = 0;    ///< the silent-line cost of the tries made
  std::set<int> noisy_rates_;
  std::vector<Found> found_;
  long tries_ = 0;
  long total_noise_ = 0;
  bool framed_ = false;
};

/// Where the configuration of a scan goes, and what it says when it is
/// written or not.
class ConfigOut {
 public:
  explicit ConfigOut(const Plan& options) : options_(options), path_(options.write_config_path) {
    if (path_.empty()) return;
    // Before the scan: a search can take minutes, and its end is no time
    // to learn that the file cannot be had.
    check_config_target(path_, options.force);
  }

  /// What an error line adds when nothing is written.
  std::string nothing_written() const {
    return path_.empty() ? std::string() : "; nothing written to " + path_;
  }

  /// Writes one device per page of each controller found, and says how to
  /// poll them. The controllers all talk at one setting: the scan stops at
  /// the first setting that brought a frame back.
  void write(const std::vector<Found>& found) const {
    if (path_.empty()) return;
    std::vector<SiteDevice> devices;
    std::string units;
    const Found* first = nullptr;
    for (const Found& f : found) {
      if (!f.controller) continue;
      if (first == nullptr) first = &f;
      for (int page : f.pages) devices.push_back({f.unit, page});
      units += (units.empty() ? "unit " : ", unit ") + std::to_string(f.unit) + " (page" +
               (f.pages.size() > 1 ? "s " : " ") + pages_text(f.pages) + ")";
    }
    write_config_file(path_, site_config_text(devices, options_.mode), options_.force);
    // The line's settings have no place in the configuration (the host
    // keeps its own): they stay on the command line.
    const std::string poll = "zavroctl poll --config " + shell_word(path_) + " " +
                             line_options(options_, first->setting);
    if (options_.json) {
      OrderedObject o("config");
      o.add("file", path_).add("devices", static_cast<int>(devices.size()));
      out(o.add("poll", poll).line() + "\n");
    } else {
      out("wrote " + std::to_string(devices.size()) + " device" + (devices.size() == 1 ? "" : "s") +
          " to " + path_ + ": " + units + "\n  " + poll + "\n");
    }
  }

 private:
  const Plan& options_;
  std::string path_;
};

}  // namespace

int scan_main(const Plan& options) {
  // The parser has refused a scan without a line (it takes no --simulate).
  const ConfigOut config(options);
  defer_stop();
  const auto start = std::chrono::steady_clock::now();
  Scan scan(options);
  const bool complete = scan.run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int signal = stop_requested();
  int controllers = 0;
  for (const auto& f : scan.found()) controllers += f.controller ? 1 : 0;
  const int others = static_cast<int>(scan.found().size()) - controllers;
  if (options.json) {
    OrderedObject o("scan");
    o.add("found", controllers).add("other_devices", others);
    o.add("tries", static_cast<Json::Int64>(scan.tries()));
    o.add("milliseconds", static_cast<Json::Int64>(seconds * 1000 + 0.5));
    out(o.add("complete", complete).line() + "\n");
  } else {
    out("scan " + std::string(complete ? "done" : "stopped") + ": " + std::to_string(controllers) +
        " controller" + (controllers == 1 ? "" : "s") + ", " + std::to_string(others) +
        " other device" + (others == 1 ? "" : "s") + "; " + std::to_string(scan.tries()) +
        " tries in " + duration_text(seconds) + "\n");
  }
  if (!complete) {
    // A scan cut short may have missed controllers: a configuration of
    // those it found would pass for the site's.
    err(std::string("zavroctl: ") + stop_words(signal) + "; the list above is what the scan found" +
        " before" + config.nothing_written() + "\n");
    return stop_status(signal);
  }
  if (controllers > 0) {
    config.write(scan.found());
    return kExitOk;
  }
  std::string why;
  const int converter = others == 0 && options.line == LineKind::kTcp ? scan.converter_unit() : 0;
  if (converter > 0) {
    const std::string where = host_port_text(options.tcp_host, options.tcp_port);
    why = "no Modbus TCP server answered, but unit " + std::to_string(converter) +
          " answered RTU frames at " + where +
          ": this is a serial-to-Ethernet converter in its transparent mode; scan it as one:\n"
          "  zavroctl scan --rtu-over-tcp " +
          where;
  } else if (others > 0) {
    why =
        "no controller found: what answered is not this controller (check the unit and the "
        "device)";
  } else if (options.line == LineKind::kTcp && scan.noise() > 0) {
    why = "no controller answered: the peer at " +
          host_port_text(options.tcp_host, options.tcp_port) +
          " answered with something that is not Modbus TCP (check the host and port)";
  } else if (over_tcp(options.line)) {
    // Nothing answered over TCP: the wires to check, if any, are behind a
    // gateway, and its own settings come first.
    why = "no controller answered at " + host_port_text(options.tcp_host, options.tcp_port) +
          " (check the unit range, and for a gateway its serial settings and the controller's "
          "power)";
  } else {
    why = "no controller answered (check wiring, the A/B polarity, the unit range and the power)";
  }
  err("zavroctl: " + why + config.nothing_written() + "\n");
  return kExitFailed;
}

}  // namespace zavroctl
