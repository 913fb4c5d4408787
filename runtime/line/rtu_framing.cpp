// RTU framing: address, PDU, CRC. A frame carries no length, so the
// function code gives it; where bytes arrive (a serial line's characters, a
// converter's TCP segments, split or glued) says nothing about frames.
#include <memory>

#include "modbus/protocol.h"
#include "runtime/line/framing.h"

namespace hostrt {

namespace {

class RtuFraming : public Framing {
 public:
  const char* name() const override { return "RTU"; }

  std::vector<std::uint8_t> encode(int unit, const std::vector<std::uint8_t>& pdu) override {
    std::vector<std::uint8_t> frame;
    frame.push_back(static_cast<std::uint8_t>(unit));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc = modbus::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
  }

  Cut cut(std::vector<std::uint8_t>& in, Frame& frame, LineStatus& bad, std::string& why) override {
    const std::size_t want = modbus::rtu_reply_length(in.data(), in.size());
    if (want == 0) {
      if (in.size() < 3) return Cut::kNeedMore;
      bad = LineStatus::kMalformed;
      why = "reply of unknown function " + std::to_string(in[1]) + " cannot be framed";
      return Cut::kBad;
    }
    if (in.size() < want) return Cut::kNeedMore;
    if (!modbus::crc_ok(in.data(), want)) {
      bad = LineStatus::kCrcError;
      why = request_at_front(in) ? "a request of another master came instead of the reply"
                                 : "reply failed its CRC check";
      return Cut::kBad;
    }
    frame.unit = in[0];
    frame.transaction = -1;
    frame.pdu.assign(in.begin() + 1, in.begin() + static_cast<long>(want - modbus::kRtuCrcLength));
    in.erase(in.begin(), in.begin() + static_cast<long>(want));
    return Cut::kFrame;
  }

  std::size_t request_at_front(const std::vector<std::uint8_t>& in) const override {
    const std::size_t length = modbus::rtu_request_length(in.data(), in.size());
    if (length == 0 || in.size() < length || !modbus::crc_ok(in.data(), length)) return 0;
    // A read request and a write's echo share their shape; a read's reply
    // of one register is shorter. Only a read request is told apart: its
    // CRC fails when the bytes are taken as a reply.
    const std::size_t as_reply = modbus::rtu_reply_length(in.data(), in.size());
    const bool reply_too =
        as_reply > 0 && as_reply <= in.size() && modbus::crc_ok(in.data(), as_reply);
    return reply_too ? 0 : length;
  }
};

}  // namespace

Framing::~Framing() {}

std::unique_ptr<Framing> make_rtu_framing() { return std::make_unique<RtuFraming>(); }

}  // namespace hostrt
