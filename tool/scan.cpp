#include "tool/scan.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>

#include "modbus/protocol.h"
#include "runtime/modbus_transport.h"
#include "tool/output.h"
#include "tool/registers.h"
#include "tool/stop.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

namespace {

/// One line setting to try: a serial rate and parity, or TCP (baud 0).
struct Setting {
  int baud = 0;
  char parity = 0;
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

hostrt::Request read_of(int address) {
  hostrt::Request request;
  request.kind = hostrt::RequestKind::kRead;
  request.address = address;
  request.count = 1;
  return request;
}

/// A read of the first polled register of page 0: any reply that is a valid
/// frame for the request means a device is at that unit, except a gateway
/// saying it has none there. Bytes that make no frame are noise; over TCP
/// they are a peer that does not speak Modbus TCP.
Answer probe(hostrt::ModbusTransport& line, int unit) {
  hostrt::Reply reply;
  const long noise_before = line.discarded().noise;
  const hostrt::LineStatus status =
      line.exchange(unit, read_of(zavro::register_address(zavro::kRegisterMap.front(), 0)), reply);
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

/// Why the registers `rows` at `page` are not this controller's: a register
/// that does not answer, or a coded one outside its table; empty when they
/// all read as the controller's. Codes whose table is not exhaustive (the
/// fault code's bits combine) are not judged.
std::string mismatch(hostrt::ModbusTransport& line, int unit, int page, bool paged) {
  for (const zavro::RegisterSpec& r : zavro::kRegisterMap) {
    if (r.paged != paged) continue;
    const long long address = zavro::register_address(r, page);
    hostrt::Reply reply;
    const hostrt::LineStatus status =
        line.exchange(unit, read_of(static_cast<int>(address)), reply);
    if (status != hostrt::LineStatus::kOk) {
      return "register " + std::to_string(address) + " (" + r.field + ") gives " +
             hostrt::status_key(status);
    }
    const bool judged = r.codes != nullptr && r.codes != &zavro::codes::kFaultCode;
    if (judged && value_text(r, reply.value) == zavro::kInvalidValueLabel) {
      return "register " + std::to_string(address) + " (" + r.field + ") holds " +
             std::to_string(reply.value) + ", no " + r.label + " value";
    }
  }
  return "";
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

class Scan {
 public:
  explicit Scan(const Options& options) : options_(options), tty_(::isatty(STDERR_FILENO) == 1) {
    timeout_ms_ =
        options.response_timeout_given ? options.response_timeout_ms : kScanResponseTimeoutMs;
    for (int unit = options.unit_low; unit <= options.unit_high; ++unit) {
      (unit <= kLikelyUnits ? likely_ : others_).push_back(unit);
    }
  }

  /// Runs the search; false when a stop signal cut it short.
  bool run() {
    if (options_.line == LineKind::kTcp) {
      hostrt::TcpSettings s;
      s.host = options_.tcp_host;
      s.port = options_.tcp_port;
      s.response_timeout_ms = timeout_ms_;
      auto line = hostrt::make_tcp_transport(s);
      if (!line->open()) throw Failure(kExitUnavailable, "cannot open " + line->last_error());
      const Setting tcp{0, 0, line->describe_line()};
      return scan_units(*line, tcp, likely_) && scan_units(*line, tcp, others_);
    }
    std::vector<Setting> settings;
    std::vector<int> rates = options_.scan_bauds;
    if (rates.empty()) rates.assign(std::begin(kScanRates), std::end(kScanRates));
    std::vector<char> parities = options_.scan_parities;
    if (parities.empty()) parities.assign(std::begin(kScanParities), std::end(kScanParities));
    for (int baud : rates) {
      for (char parity : parities) {
        settings.push_back({baud, parity, std::to_string(baud) + " 8" + parity + "1"});
      }
    }
    // The likely units at every setting first: a controller at a common
    // setting is found in seconds; then the other units. One line, moved
    // from setting to setting: a new one would pay its opening guard each
    // time.
    std::unique_ptr<hostrt::ModbusTransport> line;
    for (const std::vector<int>* units : {&likely_, &others_}) {
      for (std::size_t i = 0; i < settings.size(); ++i) {
        const Setting& setting = settings[i];
        if (units->empty() || noisy_rates_.count(setting.baud)) continue;
        set_line(line, setting);
        progress("setting " + std::to_string(i + 1) + "/" + std::to_string(settings.size()) + ": " +
                 setting.name + ", units " + range_text(*units));
        if (!scan_units(*line, setting, *units)) return false;
        // A bus talks at one setting: once a frame came back at this one,
        // its remaining units are tried and the other settings would only
        // cost time.
        if (framed_) return units != &likely_ || scan_units(*line, setting, others_);
      }
    }
    return true;
  }

  const std::vector<Found>& found() const { return found_; }
  long tries() const { return tries_; }
  long noise() const { return total_noise_; }

 private:
  /// Opens the serial line at `setting`, or moves the open one there.
  void set_line(std::unique_ptr<hostrt::ModbusTransport>& line, const Setting& setting) {
    hostrt::SerialSettings s;
    s.path = options_.serial_path;
    s.baud = setting.baud;
    s.parity = setting.parity;
    s.response_timeout_ms = timeout_ms_;
    s.local_echo = options_.local_echo;
    if (line) {
      if (!line->change_setting(s)) {
        throw Failure(kExitUnavailable, "cannot set " + setting.name + ": " + line->last_error());
      }
      return;
    }
    line = hostrt::make_rtu_transport(s);
    if (!line->open()) throw Failure(kExitUnavailable, "cannot open " + line->last_error());
  }

  static std::string range_text(const std::vector<int>& units) {
    return std::to_string(units.front()) +
           (units.size() > 1 ? "-" + std::to_string(units.back()) : std::string());
  }

  bool scan_units(hostrt::ModbusTransport& line, const Setting& setting,
                  const std::vector<int>& units) {
    long noise = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const int unit = units[i];
      if (stop_requested()) return false;
      if (tty_) {
        err("\r  " + setting.name + ": unit " + std::to_string(unit) + " (" +
            std::to_string(i + 1) + "/" + std::to_string(units.size()) + ")  ");
      }
      ++tries_;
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
                      "speed): the other parities at this rate are skipped"
                    : " (a device talking at another speed or parity?)"));
      if (whatever_unit) noisy_rates_.insert(setting.baud);
    }
    return true;
  }

  /// What answered at `unit`: the controller (and on which pages), or
  /// another device, told by the registers of the map.
  Found identify(hostrt::ModbusTransport& line, const Setting& setting, int unit) {
    Found f;
    f.unit = unit;
    f.setting = setting;
    std::string why_not_paged;
    for (int page = 0; page <= options_.scan_pages; ++page) {
      const std::string why = mismatch(line, unit, page, true);
      if (why.empty()) {
        f.pages.push_back(page);
      } else if (why_not_paged.empty()) {
        why_not_paged = "page " + std::to_string(page) + ": " + why;
      }
    }
    const std::string why_not_shared = mismatch(line, unit, 0, false);
    f.controller = !f.pages.empty() && why_not_shared.empty();
    if (!f.controller) f.why_not = f.pages.empty() ? why_not_paged : why_not_shared;
    return f;
  }

  /// The poll command that reaches a controller found, ready to paste.
  std::string poll_command(const Found& f) const {
    std::string line = options_.line == LineKind::kTcp
                           ? "--tcp " + options_.tcp_host + ":" + std::to_string(options_.tcp_port)
                           : "--serial " + options_.serial_path + " --baud " +
                                 std::to_string(f.setting.baud) + " --parity " +
                                 std::string(1, f.setting.parity);
    return "zavroctl poll " + line + " --unit " + std::to_string(f.unit) + " --index " +
           std::to_string(f.pages.front());
  }

  void progress(const std::string& text) { err("scan: " + text + "\n"); }

  void report(const Found& f) {
    if (options_.json) {
      Json::Value pages(Json::arrayValue);
      for (int p : f.pages) pages.append(p);
      OrderedObject o("found");
      o.add("unit", f.unit);
      if (f.setting.baud) {
        o.add("baud", f.setting.baud).add("parity", std::string(1, f.setting.parity));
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
    std::string pages;
    for (int p : f.pages) pages += (pages.empty() ? "" : ", ") + std::to_string(p);
    out(styled("1", "controller at " + where) + ": registers on page" +
        (f.pages.size() > 1 ? "s " : " ") + pages + "\n  " + poll_command(f) + "\n");
  }

  const Options& options_;
  bool tty_;
  int timeout_ms_ = kScanResponseTimeoutMs;
  std::vector<int> likely_, others_;  ///< the units asked, in the two rounds
  std::set<int> noisy_rates_;
  std::vector<Found> found_;
  long tries_ = 0;
  long total_noise_ = 0;
  bool framed_ = false;
};

}  // namespace

int scan_main(const Options& options) {
  if (options.line == LineKind::kSimulate) {
    throw usage_error("scan wants a line: --serial PATH or --tcp HOST[:PORT]");
  }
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
    err(std::string("zavroctl: ") + stop_words(signal) + "; the list above is what the scan found" +
        " before\n");
    return stop_status(signal);
  }
  if (controllers > 0) return kExitOk;
  if (others > 0) {
    err("zavroctl: no controller found: what answered is not this controller (check the unit "
        "and the device)\n");
  } else if (options.line == LineKind::kTcp && scan.noise() > 0) {
    err("zavroctl: no controller answered: the peer at " + options.tcp_host + ":" +
        std::to_string(options.tcp_port) +
        " answered with something that is not Modbus TCP (check the host and port)\n");
  } else {
    err("zavroctl: no controller answered (check wiring, the A/B polarity, the unit range and the "
        "power)\n");
  }
  return kExitFailed;
}

}  // namespace zavroctl
