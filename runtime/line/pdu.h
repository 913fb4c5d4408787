// What a request and its reply are in bytes, whatever line carries them: the
// PDU (function code onwards) that is sent, the check of the PDU that came
// back, and the RTU lengths of both frames, which the timing of every line
// is counted in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/line/outcome.h"
#include "runtime/line/request.h"

namespace hostrt {

/// Request PDU (function code and data) for `request`.
std::vector<std::uint8_t> encode_request(const Request& request);

/// Checks a reply PDU (function code onwards, no address, no checksum)
/// against the request that was sent and decodes it into the words the host
/// hands the device. A single write's echo with another value is kOk (the
/// device judges the value); an echo naming another register, or another
/// count for a multiple write, is kMalformed, as is anything else that does
/// not fit the request; an exception reply is kException with its code.
/// `why`, when given, says what did not fit.
LineStatus decode_reply(const Request& request, const std::uint8_t* pdu, std::size_t length,
                        Reply& reply, std::string* why = nullptr);

/// Appends `value` as a big-endian 16-bit word.
void put_word(std::vector<std::uint8_t>& out, int value);

/// The RTU length of the frame that carries `request`.
std::size_t rtu_request_bytes(const Request& request);
/// The RTU length of the reply `request` asks for (an exception is shorter).
std::size_t rtu_reply_bytes(const Request& request);

}  // namespace hostrt
