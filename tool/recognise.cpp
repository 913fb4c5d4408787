#include "tool/recognise.h"

#include <algorithm>
#include <set>

#include "modbus/protocol.h"
#include "tool/profile.h"

namespace zavroctl {

namespace {

using Kind = Recognition::Kind;

// Exceptions that say the device is there but cannot serve the read now, and
// those a gateway sends about the device behind it.

/// A gateway's exceptions in words: the device behind it may not have heard.
constexpr std::pair<std::uint8_t, const char*> kGatewayExceptions[] = {
    {modbus::kGatewayPathUnavailable,
     "the gateway found no path to the device (Modbus exception 10: gateway path unavailable)"},
    {modbus::kGatewayTargetFailed, "the gateway's target did not respond (Modbus exception 11)"},
};

bool busy(std::uint8_t exception_code) {
  return exception_code == modbus::kSlaveDeviceFailure || exception_code == modbus::kAcknowledge ||
         hostrt::busy(exception_code);
}

/// What a failed read says of the unit. A refusal is a Modbus device without
/// that register, or one that could not serve it now; a gateway's "no path"
/// or "no answer" is nobody heard; bytes that make no reply are no Modbus;
/// anything else is silence.
Kind kind_of(hostrt::LineStatus status, std::uint8_t exception_code) {
  if (status == hostrt::LineStatus::kException) {
    if (hostrt::from_gateway(exception_code)) return Kind::kSilent;
    return busy(exception_code) ? Kind::kBusy : Kind::kOther;
  }
  return hostrt::traits(status).garbled ? Kind::kNotModbus : Kind::kSilent;
}

/// Whether an outcome is worth one more try: lost, spoilt, out of step, busy,
/// or a gateway that could not reach the device.
bool worth_asking_again(hostrt::LineStatus status, std::uint8_t exception_code) {
  if (status == hostrt::LineStatus::kException) {
    return exception_code == modbus::kAcknowledge || hostrt::busy(exception_code) ||
           hostrt::from_gateway(exception_code);
  }
  return hostrt::traits(status).worth_retry;
}

std::string named(const profile::Register& r, long long address) {
  return "register " + std::to_string(address) + " (" + r.field + ")";
}

/// Units that refused a read of several registers: read one by one from then on.
std::set<int>& single_readers() {
  static std::set<int> units;
  return units;
}

/// A failed read's outcome in words: "timeout", "exception 2", or a gateway's words.
std::string failure_words(const RegisterRead& read) {
  if (read.status != hostrt::LineStatus::kException) return hostrt::status_key(read.status);
  const std::string gateway = gateway_words(read.exception_code);
  return gateway.empty() ? "exception " + std::to_string(read.exception_code) : gateway;
}

}  // namespace

std::string gateway_words(std::uint8_t exception_code) {
  for (const auto& [code, words] : kGatewayExceptions) {
    if (code == exception_code) return words;
  }
  return std::string();
}

hostrt::LineStatus careful_exchange(hostrt::Line& line, int unit, const hostrt::Request& request,
                                    hostrt::Reply& reply) {
  // One exchange each: the values are only judged (what device is there),
  // never taken, so they need no agreement.
  const hostrt::LineStatus status = line.exchange_once(unit, request, reply);
  return worth_asking_again(status, reply.exception_code) ? line.exchange_once(unit, request, reply)
                                                          : status;
}

RegisterRead read_registers(hostrt::Line& line, int unit, int first, int count) {
  RegisterRead read;
  auto one = [&](int address, int n) {
    hostrt::Reply reply;
    read.status = careful_exchange(line, unit, read_of(address, n), reply);
    if (read.status != hostrt::LineStatus::kOk) {
      read.failed_at = address;
      read.failed_count = n;
      read.exception_code = reply.exception_code;
      return false;
    }
    read.words.insert(read.words.end(), reply.words.begin(), reply.words.end());
    return true;
  };
  if (count > 1 && single_readers().count(unit) == 0) {
    if (one(first, count)) return read;
    const bool refused = read.status == hostrt::LineStatus::kException &&
                         (read.exception_code == modbus::kIllegalDataAddress ||
                          read.exception_code == modbus::kIllegalDataValue);
    if (!refused) return read;
    single_readers().insert(unit);
  }
  read = RegisterRead{};
  for (int address = first; address < first + count; ++address) {
    if (!one(address, 1)) return read;
  }
  return read;
}

std::string value_mismatch(const profile::Register& r, long long address, std::uint16_t value) {
  if (!profile::judged(r) || value_text(r, value) != profile::kInvalidValueLabel) return "";
  return named(r, address) + " holds " + std::to_string(value) + ", no " + r.label + " value";
}

namespace {

/// Which of the map's registers a reading takes.
enum class Which { kPaged, kShared, kBoth };

/// recognise_registers over `which`. Read together, the page's registers and
/// the shared ones make longer runs (on page 0 they meet), so fewer
/// exchanges; a paged register's words then say its page.
Recognition read_and_judge(hostrt::Line& line, int unit, int page, Which which) {
  std::vector<std::pair<int, const profile::Register*>> registers;
  for (const profile::Register& r : profile::kRegisters) {
    if (which == Which::kBoth || r.paged == (which == Which::kPaged)) {
      registers.emplace_back(static_cast<int>(profile::register_address(r, page)), &r);
    }
  }
  std::sort(registers.begin(), registers.end());
  const std::string on_page = "page " + std::to_string(page) + ": ";
  const auto where = [&](const profile::Register& r) {
    return which == Which::kBoth && r.paged ? on_page : std::string();
  };
  Recognition seen;
  std::vector<std::string> shared_strays;
  for (std::size_t start = 0; start < registers.size();) {
    std::size_t end = start + 1;  // the run of consecutive addresses from `start`
    while (end < registers.size() && registers[end].first == registers[end - 1].first + 1) ++end;
    const int first = registers[start].first;
    const RegisterRead read = read_registers(line, unit, first, static_cast<int>(end - start));
    if (read.status != hostrt::LineStatus::kOk) {
      const std::size_t at = start + static_cast<std::size_t>(read.failed_at - first);
      seen.kind = kind_of(read.status, read.exception_code);
      seen.status = read.status;
      seen.why = where(*registers[at].second) +
                 (read.failed_count == 1
                      ? named(*registers[at].second, read.failed_at) + " gives "
                      : "registers " + std::to_string(read.failed_at) + "-" +
                            std::to_string(read.failed_at + read.failed_count - 1) + " give ");
      seen.why += failure_words(read);
      seen.strays.clear();
      return seen;
    }
    for (std::size_t i = start; i < end; ++i) {
      const auto& [address, r] = registers[i];
      const std::uint16_t value = read.words.at(i - start);
      seen.held[address] = value;
      if (profile::judged(*r)) ++seen.judged;
      const std::string stray = value_mismatch(*r, address, value);
      if (stray.empty()) continue;
      // The page's strays first, as the page is what a reader sets.
      (r->paged ? seen.strays : shared_strays).push_back(where(*r) + stray);
    }
    start = end;
  }
  seen.strays.insert(seen.strays.end(), shared_strays.begin(), shared_strays.end());
  if (!seen.strays.empty()) {
    seen.kind = Kind::kOther;
    seen.why = seen.strays.front();
  }
  return seen;
}

}  // namespace

Recognition recognise_registers(hostrt::Line& line, int unit, int page, bool paged) {
  return read_and_judge(line, unit, page, paged ? Which::kPaged : Which::kShared);
}

std::string found_text(const Recognition& seen, const std::string& line, int unit) {
  const std::string where = "unit " + std::to_string(unit) + " on " + line;
  const bool tcp = line.rfind("tcp", 0) == 0;
  switch (seen.kind) {
    case Kind::kController:
      return "";
    case Kind::kOther:
      return where + " is not this controller (" + seen.why + ")";
    case Kind::kNotModbus:
      return where +
             (tcp ? " answered with something that is not Modbus TCP ("
                  : " sent back no Modbus reply: noise, another speed or parity, or "
                    "the adapter's echo with nobody answering (") +
             seen.why + ")";
    case Kind::kBusy:
      return where + " could not serve its registers (" + seen.why +
             ", asked twice): the unit is busy or failing";
    case Kind::kSilent:
      break;
  }
  if (!seen.held.empty()) {
    return where + " stopped answering after " + std::to_string(seen.held.size()) +
           " registers read (" + seen.why + ", asked twice)";
  }
  return "nothing answered at " + where + " (" + seen.why + ")";
}

Recognition recognise(hostrt::Line& line, int unit, int page) {
  Recognition seen = read_and_judge(line, unit, page, Which::kBoth);
  if (seen.kind != Kind::kController && seen.strays.empty()) return seen;
  // One coded value or two outside their tables is a controller set wrong
  // (and the write may be what mends it); most of them is another device's
  // registers that happen to answer where the map's do.
  const std::size_t strays = seen.strays.size();
  if (strays * 2 <= static_cast<std::size_t>(seen.judged)) {
    seen.kind = Kind::kController;
    seen.why.clear();
    return seen;
  }
  seen.kind = Kind::kOther;
  seen.why = seen.strays.front() + ", and " + std::to_string(strays - 1) + " more of its " +
             std::to_string(seen.judged) + " coded registers hold no value of their tables";
  return seen;
}

std::string record_mismatch(const std::vector<std::uint8_t>& record, int page) {
  for (const profile::Register& r : profile::kRegisters) {
    const std::string why =
        value_mismatch(r, profile::register_address(r, page), field_value(record, r));
    if (!why.empty()) return why;
  }
  return "";
}

void RequestWatch::see(const hostrt::LineEvent& event) {
  switch (event.kind) {
    case hostrt::LineEvent::Kind::kSent:
      take_apart();
      sent_.assign(event.bytes, event.bytes + event.size);
      break;
    case hostrt::LineEvent::Kind::kReceived:
      heard_.insert(heard_.end(), event.bytes, event.bytes + event.size);
      break;
    case hostrt::LineEvent::Kind::kEnded:
      take_apart();
      break;
  }
}

void RequestWatch::take_apart() {
  const std::uint8_t* b = heard_.data();
  const std::size_t n = heard_.size();
  bool answered = false;
  for (std::size_t i = 0; i < n;) {
    // A reply first: a single write's request and its answer are the same
    // bytes, and an answer is what a master hears from its own requests.
    const std::size_t reply = modbus::rtu_reply_length(b + i, n - i);
    if (reply != 0 && i + reply <= n && modbus::crc_ok(b + i, reply)) {
      answered = true;
      i += reply;
      continue;
    }
    const std::size_t request = modbus::rtu_request_length(b + i, n - i);
    if (request != 0 && i + request <= n && modbus::crc_ok(b + i, request)) {
      // The adapter's echo of our request comes ahead of the answer; the
      // same bytes after it are another master asking what we asked.
      const std::vector<std::uint8_t> frame(b + i, b + i + request);
      const bool echo = !answered && frame == sent_;
      if (!echo && b[i] == unit_) ++foreign_;
      i += request;
      continue;
    }
    ++i;
  }
  heard_.clear();
}

}  // namespace zavroctl
