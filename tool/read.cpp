#include "tool/read.h"

#include <cstdio>

#include "modbus/protocol.h"
#include "tool/commands.h"
#include "tool/output.h"

namespace zavroctl {

namespace {

/// One register: address, decimal, hexadecimal, signed, under their heading.
std::string value_row(long address, std::uint16_t value) {
  char text[64];
  // The same 16 bits three ways: 65531 prints as 65531, 0xFFFB and -5. The column widths match the
  // heading in read_main.
  std::snprintf(text, sizeof(text), "%7ld  %7u  0x%04X  %6d\n", address, value, value,
                static_cast<int>(static_cast<std::int16_t>(value)));
  return text;
}

/// Where a refused address may have come from: a reference number
/// (4xxxx, one-based) or another tool's one-based register number.
std::string address_hint(long address) {
  std::string hint =
      "; addresses here are the zero-based addresses on the line (mbpoll's -r 18 is read 17)";
  constexpr long kFirstReference = 40001, kLastReference = 49999;
  if (address >= kFirstReference && address <= kLastReference) {
    const long zero_based = address - kFirstReference;
    hint = "; " + std::to_string(address) + " reads as a holding register's reference number " +
           "(4xxxx, counted from 1): its address on the line is " + std::to_string(zero_based) +
           " (zavroctl read " + std::to_string(zero_based) + ")";
  }
  return hint;
}

}  // namespace

int read_main(Session& session, const Plan& options) {
  const long address = parse_whole_number("ADDRESS", options.args.at(0), 0, 0xFFFF);
  const long count =
      options.args.size() > 1 ? parse_whole_number("COUNT", options.args[1], 1, kMaxReadCount) : 1;
  if (address + count - 1 > 0xFFFF) throw usage_error("the registers run past 65535");
  Device& device = session.device(options.device);
  const hostrt::Request request =
      hostrt::read_of(static_cast<int>(address), static_cast<int>(count));
  hostrt::Reply reply;
  const hostrt::LineStatus status = session.line().exchange(device.config.unit, request, reply);
  if (status != hostrt::LineStatus::kOk) {
    const std::string why = session.line().last_error();
    // A read line as a good read's, its values null: one shape for each
    // type of line, and "error" is a failed round's.
    if (options.json) {
      OrderedObject o("read");
      o.add("unit", device.config.unit).add("address", static_cast<int>(address));
      o.add("values", Json::Value()).add("error", hostrt::status_key(status));
      if (status == hostrt::LineStatus::kException) o.add("exception", reply.exception_code);
      out(o.add("message", why).line() + "\n");
    }
    const bool refused_address = status == hostrt::LineStatus::kException &&
                                 reply.exception_code == modbus::kIllegalDataAddress;
    err("zavroctl: read " + std::to_string(address) + ": " + why +
        (refused_address ? address_hint(address) : std::string()) + "\n");
    return status == hostrt::LineStatus::kTimeout ? kExitNoReply : kExitFailed;
  }
  if (options.json) {
    Json::Value values(Json::arrayValue);
    for (std::uint16_t v : reply.words) values.append(v);
    OrderedObject o("read");
    o.add("unit", device.config.unit).add("address", static_cast<int>(address));
    out(o.add("values", values).line() + "\n");
    return kExitOk;
  }
  std::string text = "address  decimal     hex  signed\n";
  for (std::size_t i = 0; i < reply.words.size(); ++i) {
    text += value_row(address + static_cast<long>(i), reply.words[i]);
  }
  out(text);
  return kExitOk;
}

}  // namespace zavroctl
