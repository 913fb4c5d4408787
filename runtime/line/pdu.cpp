#include "runtime/line/pdu.h"

#include <algorithm>

#include "modbus/protocol.h"

namespace hostrt {

namespace {

using modbus::word_at;

std::uint8_t function_of(RequestKind kind) {
  switch (kind) {
    case RequestKind::kRead:
      return modbus::kReadHoldingRegisters;
    case RequestKind::kWriteSingle:
      return modbus::kWriteSingleRegister;
    case RequestKind::kWriteMultiple:
      return modbus::kWriteMultipleRegisters;
  }
  return 0;
}

std::string register_text(int address) { return "register " + std::to_string(address); }

}  // namespace

void put_word(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::vector<std::uint8_t> encode_request(const Request& request) {
  std::vector<std::uint8_t> pdu;
  pdu.push_back(function_of(request.kind));
  put_word(pdu, request.address);
  switch (request.kind) {
    case RequestKind::kRead:
      put_word(pdu, request.count);
      break;
    case RequestKind::kWriteSingle:
      put_word(pdu, request.values.empty() ? 0 : request.values[0]);
      break;
    case RequestKind::kWriteMultiple:
      put_word(pdu, request.count);
      pdu.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
      for (std::uint16_t v : request.values) put_word(pdu, v);
      break;
  }
  return pdu;
}

LineStatus decode_reply(const Request& request, const std::uint8_t* pdu, std::size_t length,
                        Reply& reply, std::string* why) {
  reply = Reply{};
  auto malformed = [why](const std::string& what) {
    if (why) *why = what;
    return LineStatus::kMalformed;
  };
  if (length < 2) return malformed("reply too short");
  const std::uint8_t function = function_of(request.kind);
  if (pdu[0] == (function | modbus::kExceptionBit)) {
    if (length != 2) return malformed("exception reply of the wrong length");
    reply.exception_code = pdu[1];
    return LineStatus::kException;
  }
  if (pdu[0] != function) {
    return malformed("reply of function " + std::to_string(pdu[0]) + " to a request of function " +
                     std::to_string(function));
  }
  switch (request.kind) {
    case RequestKind::kRead: {
      const std::size_t bytes = static_cast<std::size_t>(request.count) * 2;
      if (pdu[1] != bytes || length != 2 + bytes || bytes == 0) {
        return malformed("read reply of the wrong length");
      }
      reply.value = word_at(pdu + 2);
      reply.value2 = 0;
      for (std::size_t i = 0; i < bytes; i += 2) reply.words.push_back(word_at(pdu + 2 + i));
      return LineStatus::kOk;
    }
    case RequestKind::kWriteSingle:
    case RequestKind::kWriteMultiple: {
      if (length != 5) return malformed("write echo of the wrong length");
      // An echo for another register, or of another count, answers another
      // write: it must never reach the device as this one's.
      const int address = word_at(pdu + 1);
      if (address != request.address) {
        return malformed("the echo names " + register_text(address) + ", the write went to " +
                         register_text(request.address));
      }
      if (request.kind == RequestKind::kWriteSingle) {
        reply.value = word_at(pdu + 3);
        reply.value2 = static_cast<std::uint16_t>(address);
        return LineStatus::kOk;
      }
      const int count = word_at(pdu + 3);
      if (count != request.count) {
        return malformed("the echo counts " + std::to_string(count) + " registers, the write " +
                         std::to_string(request.count));
      }
      reply.value = modbus::kWriteMultipleRegisters;
      reply.value2 = static_cast<std::uint16_t>(count);
      return LineStatus::kOk;
    }
  }
  return malformed("reply for no known request");
}

std::size_t rtu_request_bytes(const Request& request) {
  return encode_request(request).size() + modbus::kRtuAddressLength + modbus::kRtuCrcLength;
}

std::size_t rtu_reply_bytes(const Request& request) {
  const std::size_t pdu = request.kind == RequestKind::kRead
                              ? 2 + 2 * static_cast<std::size_t>(std::max(0, request.count))
                              : 5;
  return pdu + modbus::kRtuAddressLength + modbus::kRtuCrcLength;
}

}  // namespace hostrt
