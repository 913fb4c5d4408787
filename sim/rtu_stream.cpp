#include "sim/rtu_stream.h"

#include <algorithm>

namespace zsim {
namespace {

/// The RTU frame of `pdu` from `unit`.
Bytes framed(std::uint8_t unit, const std::vector<std::uint8_t>& pdu) {
  Bytes frame;
  frame.reserve(modbus::kRtuAddressLength + pdu.size() + modbus::kRtuCrcLength);
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = modbus::crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

/// Whether a request of `function` has a length the function decides.
bool sized_by_function(std::uint8_t function) {
  const std::uint8_t probe[7] = {0, function, 0, 0, 0, 0, 0};
  return modbus::rtu_request_length(probe, sizeof probe) != 0;
}

// The shortest frame: address, function, CRC.
constexpr std::size_t kMinFrame = modbus::kRtuAddressLength + 1 + modbus::kRtuCrcLength;

}  // namespace

int RtuStream::receive(const std::uint8_t* data, std::size_t size, const RtuLine& line,
                       Outbox& outbox, Flood& flood) {
  if (controller_.options().adapter_echo) {
    // The adapter hears the master's own bytes as they go out.
    outbox.push(Clock::now() + modbus::wire_time(line.baud, line.bits, size),
                Bytes(data, data + size));
  }
  if (resyncing_) return 0;  // discarded up to the next frame gap
  buffer_.insert(buffer_.end(), data, data + size);
  const int taken = take_frames(line, outbox, flood);
  // No request is longer than the longest frame: a stream without pauses
  // that frames nothing is noise, dropped until the line falls silent.
  if (framing_ == Framing::kGaps && buffer_.size() > modbus::kMaxRtuFrame) {
    buffer_.clear();
    resyncing_ = true;
  }
  return taken;
}

void RtuStream::silence(const RtuLine& line, Outbox& outbox, Flood& flood) {
  if (modbus::crc_ok(buffer_.data(), buffer_.size()))
    answer(buffer_.data(), buffer_.size(), line, outbox, flood);
  buffer_.clear();
  resyncing_ = false;
}

std::size_t RtuStream::front_length() const {
  const std::size_t length = modbus::rtu_request_length(buffer_.data(), buffer_.size());
  if (length != 0 || framing_ == Framing::kGaps || buffer_.size() < 2 ||
      sized_by_function(buffer_[1]))
    return length;
  // A function of unknown length ends at the first CRC that checks.
  const std::size_t longest = std::min(buffer_.size(), modbus::kMaxRtuFrame);
  for (std::size_t len = kMinFrame; len <= longest; ++len)
    if (modbus::crc_ok(buffer_.data(), len)) return len;
  return 0;
}

std::size_t RtuStream::noise_length() const {
  // The front ends no frame yet: it is noise once a whole request that
  // checks follows it, or once no frame could be that long.
  for (std::size_t at = 1; at + kMinFrame <= buffer_.size(); ++at) {
    const std::size_t len = modbus::rtu_request_length(&buffer_[at], buffer_.size() - at);
    if (len != 0 && at + len <= buffer_.size() && modbus::crc_ok(&buffer_[at], len)) return at;
  }
  return buffer_.size() >= modbus::kMaxRtuFrame ? 1 : 0;
}

/// Answers every complete frame at the front of the buffer; a frame whose
/// CRC fails costs its first byte, so the next frame is found again.
int RtuStream::take_frames(const RtuLine& line, Outbox& outbox, Flood& flood) {
  int taken = 0;
  for (;;) {
    const std::size_t len = front_length();
    if (len == 0 && framing_ == Framing::kBytes) {
      const std::size_t noise = noise_length();
      if (noise == 0) return taken;
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(noise));
      continue;
    }
    if (len == 0 || buffer_.size() < len) return taken;
    if (modbus::crc_ok(buffer_.data(), len)) {
      answer(buffer_.data(), len, line, outbox, flood);
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(len));
      ++taken;
    } else {
      buffer_.erase(buffer_.begin());
    }
  }
}

void RtuStream::answer(const std::uint8_t* frame, std::size_t len, const RtuLine& line,
                       Outbox& outbox, Flood& flood) {
  if (!line.speed_matches) {
    // A UART at another speed makes no frame of the request, and what it
    // sends back reads as noise at the master's speed.
    std::vector<std::uint8_t> noise(frame, frame + len);
    for (auto& b : noise) b = static_cast<std::uint8_t>(b * 37 + 0x5B);
    if (modbus::crc_ok(noise.data(), noise.size())) noise.back() ^= 0xff;
    outbox.push(Clock::now(), noise);
    return;
  }
  const Response response = controller_.handle(Link::kRtu, frame[0], frame + 1, len - 3);
  if (response.action != Response::Action::kReply) return;
  Bytes reply = framed(frame[0], response.pdu);
  if (response.corrupt) reply.back() ^= 0xff;
  Bytes first;
  if (!response.first_pdu.empty()) {
    first = framed(static_cast<std::uint8_t>(frame[0] + (response.first_foreign ? 1 : 0)),
                   response.first_pdu);
  }
  if (response.flood.count() > 0) {
    flood.start(first, response.flood);
    return;
  }
  outbox.schedule(reply_time(line.baud, line.bits, len, reply.size()), reply, response, first);
}

}  // namespace zsim
