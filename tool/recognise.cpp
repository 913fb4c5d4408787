#include "tool/recognise.h"

#include <algorithm>

#include "modbus/protocol.h"
#include "tool/registers.h"

namespace zavroctl {

namespace {

using Kind = Recognition::Kind;

/// What a failed read says of the unit. A refusal is a Modbus device without
/// that register, except a gateway's "no device there"; bytes that make no
/// reply are no Modbus; anything else is silence.
Kind kind_of(hostrt::LineStatus status, std::uint8_t exception_code) {
  static const std::pair<hostrt::LineStatus, Kind> kKinds[] = {
      {hostrt::LineStatus::kException, Kind::kOther},
      {hostrt::LineStatus::kCrcError, Kind::kNotModbus},
      {hostrt::LineStatus::kMalformed, Kind::kNotModbus},
      {hostrt::LineStatus::kNoise, Kind::kNotModbus},
  };
  if (status == hostrt::LineStatus::kException && exception_code == modbus::kGatewayTargetFailed) {
    return Kind::kSilent;
  }
  for (const auto& [s, kind] : kKinds) {
    if (s == status) return kind;
  }
  return Kind::kSilent;
}

std::string named(const zavro::RegisterSpec& r, long long address) {
  return "register " + std::to_string(address) + " (" + r.field + ")";
}

}  // namespace

hostrt::Request read_of(int address) {
  hostrt::Request request;
  request.kind = hostrt::RequestKind::kRead;
  request.address = address;
  request.count = 1;
  return request;
}

bool garbled_not_lost(hostrt::LineStatus status, long noise_before,
                      const hostrt::Line& line) {
  return status == hostrt::LineStatus::kDisconnected && line.discarded().noise > noise_before;
}

namespace {

/// One exchange, where bytes that make no reply are malformed on any link.
hostrt::LineStatus judged_exchange(hostrt::Line& line, int unit,
                                   const hostrt::Request& request, hostrt::Reply& reply) {
  const long noise = line.discarded().noise;
  const hostrt::LineStatus status = line.exchange(unit, request, reply);
  return garbled_not_lost(status, noise, line) ? hostrt::LineStatus::kMalformed : status;
}

}  // namespace

hostrt::LineStatus careful_exchange(hostrt::Line& line, int unit,
                                    const hostrt::Request& request, hostrt::Reply& reply) {
  const hostrt::LineStatus status = judged_exchange(line, unit, request, reply);
  const bool again =
      kind_of(status, 0) == Kind::kNotModbus || status == hostrt::LineStatus::kDisconnected;
  return again ? judged_exchange(line, unit, request, reply) : status;
}

std::string value_mismatch(const zavro::RegisterSpec& r, long long address, std::uint16_t value) {
  const bool judged = r.codes != nullptr && r.codes != &zavro::codes::kFaultCode;
  if (!judged || value_text(r, value) != zavro::kInvalidValueLabel) return "";
  return named(r, address) + " holds " + std::to_string(value) + ", no " + r.label + " value";
}

Recognition recognise_registers(hostrt::Line& line, int unit, int page, bool paged) {
  Recognition seen;
  for (const zavro::RegisterSpec& r : zavro::kRegisterMap) {
    if (r.paged != paged) continue;
    const long long address = zavro::register_address(r, page);
    hostrt::Reply reply;
    const hostrt::LineStatus status =
        careful_exchange(line, unit, read_of(static_cast<int>(address)), reply);
    if (status != hostrt::LineStatus::kOk) {
      seen.kind = kind_of(status, reply.exception_code);
      seen.status = status;
      seen.why = named(r, address) + " gives " + hostrt::status_key(status);
      return seen;
    }
    seen.held[static_cast<int>(address)] = reply.value;
    seen.why = value_mismatch(r, address, reply.value);
    if (!seen.why.empty()) {
      seen.kind = Kind::kOther;
      return seen;
    }
  }
  return seen;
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
    case Kind::kSilent:
      break;
  }
  return "nothing answered at " + where + " (" + seen.why + ")";
}

Recognition recognise(hostrt::Line& line, int unit, int page) {
  Recognition seen = recognise_registers(line, unit, page, true);
  if (seen.kind != Kind::kController) {
    seen.why = "page " + std::to_string(page) + ": " + seen.why;
    return seen;
  }
  Recognition shared = recognise_registers(line, unit, page, false);
  shared.held.insert(seen.held.begin(), seen.held.end());
  return shared;
}

std::string record_mismatch(const std::vector<std::uint8_t>& record, int page) {
  for (const zavro::RegisterSpec& r : zavro::kRegisterMap) {
    const std::string why =
        value_mismatch(r, zavro::register_address(r, page), field_value(record, r));
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace zavroctl
