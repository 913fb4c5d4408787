#include "tool/scan.h"

#include <unistd.h>

#include <iterator>
#include <memory>

#include "modbus/protocol.h"
#include "runtime/modbus_transport.h"
#include "tool/output.h"
#include "tool/stop.h"
#include "zavrocontroller/register_map.h"

namespace zavroctl {

namespace {

/// One controller that answered.
struct Found {
  int unit = 0;
  std::string line;  ///< "9600 8N1", or "tcp HOST:PORT"
  int baud = 0;      ///< 0 over TCP
  char parity = 0;
  std::vector<int> pages;  ///< pages whose first polled register it serves
};

/// What a try says about the unit asked.
enum class Answer { kNone, kController, kNoise };

/// A read of the first polled register on `page`: any reply that is a valid
/// frame for the request means a device is at that unit, except a gateway
/// saying it has none there.
Answer probe(hostrt::Transport& line, int unit, int page, bool* serves = nullptr) {
  hostrt::Request request;
  request.kind = hostrt::RequestKind::kRead;
  request.address = zavro::register_address(zavro::kRegisterMap.front(), page);
  request.count = 1;
  hostrt::Reply reply;
  const hostrt::LineStatus status = line.exchange(unit, request, reply);
  if (serves) *serves = status == hostrt::LineStatus::kOk;
  switch (status) {
    case hostrt::LineStatus::kOk:
      return Answer::kController;
    case hostrt::LineStatus::kException:
      return reply.exception_code == modbus::kGatewayTargetFailed ? Answer::kNone
                                                                  : Answer::kController;
    case hostrt::LineStatus::kCrcError:
    case hostrt::LineStatus::kMalformed:
      return Answer::kNoise;
    default:
      return Answer::kNone;
  }
}

class Scan {
 public:
  explicit Scan(const Options& options) : options_(options), tty_(::isatty(STDERR_FILENO) == 1) {
    timeout_ms_ =
        options.response_timeout_given ? options.response_timeout_ms : kScanResponseTimeoutMs;
    if (options.line == LineKind::kSerial) {
      rates_ = options.scan_bauds;
      if (rates_.empty()) rates_.assign(std::begin(kScanRates), std::end(kScanRates));
      parities_ = options.scan_parities;
      if (parities_.empty()) parities_.assign(std::begin(kScanParities), std::end(kScanParities));
    }
  }

  /// Runs the search; false when a stop signal cut it short.
  bool run() {
    if (options_.line == LineKind::kTcp) return scan_tcp();
    const long settings = static_cast<long>(rates_.size() * parities_.size());
    long setting = 0;
    for (int baud : rates_) {
      for (char parity : parities_) {
        ++setting;
        hostrt::SerialSettings s;
        s.path = options_.serial_path;
        s.baud = baud;
        s.parity = parity;
        s.response_timeout_ms = timeout_ms_;
        auto line = hostrt::make_rtu_transport(s);
        if (!line->open()) throw Failure(kExitUnavailable, "cannot open " + line->last_error());
        const std::string name = std::to_string(baud) + " 8" + parity + "1";
        progress("setting " + std::to_string(setting) + "/" + std::to_string(settings) + ": " +
                 name);
        if (!scan_units(*line, name, baud, parity)) return false;
        // A bus talks at one setting: once a frame came back at this one,
        // the others would only cost time.
        if (framed_) return true;
      }
    }
    return true;
  }

  const std::vector<Found>& found() const { return found_; }
  long tries() const { return tries_; }

 private:
  bool scan_tcp() {
    hostrt::TcpSettings s;
    s.host = options_.tcp_host;
    s.port = options_.tcp_port;
    s.response_timeout_ms = timeout_ms_;
    auto line = hostrt::make_tcp_transport(s);
    if (!line->open()) throw Failure(kExitUnavailable, "cannot open " + line->last_error());
    return scan_units(*line, line->describe_line(), 0, 0);
  }

  bool scan_units(hostrt::ModbusTransport& line, const std::string& name, int baud, char parity) {
    const int units = options_.unit_high - options_.unit_low + 1;
    for (int unit = options_.unit_low; unit <= options_.unit_high; ++unit) {
      if (stop_requested()) return false;
      if (tty_) {
        err("\r  " + name + ": unit " + std::to_string(unit) + " (" +
            std::to_string(unit - options_.unit_low + 1) + "/" + std::to_string(units) + ")  ");
      }
      ++tries_;
      const Answer answer = probe(line, unit, 0);
      if (answer == Answer::kNoise) ++noise_;
      if (answer != Answer::kController) continue;
      framed_ = true;
      Found f{unit, name, baud, parity, {}};
      for (int page = 0; page <= options_.scan_pages; ++page) {
        bool serves = false;
        if (probe(line, unit, page, &serves) == Answer::kController && serves) {
          f.pages.push_back(page);
        }
      }
      if (tty_) err("\n");
      progress("found unit " + std::to_string(unit) + " at " + name);
      report(f);
      found_.push_back(f);
    }
    if (tty_) err("\n");
    if (noise_ > 0 && !framed_) {
      progress("  " + std::to_string(noise_) + " replies were noise at " + name +
               " (a device talking at another speed?)");
    }
    noise_ = 0;
    return true;
  }

  void progress(const std::string& text) { err("scan: " + text + "\n"); }

  void report(const Found& f) {
    if (options_.json) {
      Json::Value pages(Json::arrayValue);
      for (int p : f.pages) pages.append(p);
      OrderedObject o;
      o.add("type", "found").add("unit", f.unit);
      if (f.baud) {
        o.add("baud", f.baud).add("parity", std::string(1, f.parity));
      }
      o.add("line", f.line).add("pages", pages);
      out(o.line() + "\n");
      return;
    }
    std::string pages;
    for (int p : f.pages) pages += (pages.empty() ? "" : ", ") + std::to_string(p);
    out("unit " + std::to_string(f.unit) + " at " + f.line + ": " +
        (pages.empty()
             ? std::string("answers, but none of pages 0-") + std::to_string(options_.scan_pages) +
                   " holds the registers"
             : "registers on page" + std::string(f.pages.size() > 1 ? "s " : " ") + pages) +
        "\n");
  }

  const Options& options_;
  bool tty_;
  int timeout_ms_ = kScanResponseTimeoutMs;
  std::vector<int> rates_;
  std::vector<char> parities_;
  std::vector<Found> found_;
  long tries_ = 0;
  long noise_ = 0;
  bool framed_ = false;
};

}  // namespace

int scan_main(const Options& options) {
  if (options.line == LineKind::kSimulate) {
    throw usage_error("scan wants a line: --serial PATH or --tcp HOST[:PORT]");
  }
  defer_stop();
  Scan scan(options);
  const bool complete = scan.run();
  const int signal = stop_requested();
  if (options.json) {
    OrderedObject o;
    o.add("type", "scan").add("found", static_cast<int>(scan.found().size()));
    o.add("tries", static_cast<Json::Int64>(scan.tries())).add("complete", complete);
    out(o.line() + "\n");
  } else if (scan.found().empty()) {
    out("no controller answered\n");
  }
  if (!complete) {
    err(std::string("zavroctl: ") + stop_words(signal) + "; the list above is what the scan found" +
        " before\n");
    return stop_status(signal);
  }
  if (scan.found().empty()) {
    err("zavroctl: no controller answered (check wiring, the A/B polarity, the unit range and the "
        "power)\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace zavroctl
