// The Modbus vocabulary that the stand-in runtime's lines and the controller
// simulator share: function and exception codes, the limits of a request and
// a frame, the RTU checksum and the RTU timing rules. Each fact lives here
// once; both ends of a line use the same definition.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace modbus {

// ---- function codes ----------------------------------------------------------

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
/// Set in the function code of an exception reply.
constexpr std::uint8_t kExceptionBit = 0x80;
// The other standard data functions: not served, but their frames must still
// be told apart on a shared line.
constexpr std::uint8_t kReadCoils = 0x01;
constexpr std::uint8_t kReadDiscreteInputs = 0x02;
constexpr std::uint8_t kReadInputRegisters = 0x04;
constexpr std::uint8_t kWriteSingleCoil = 0x05;
constexpr std::uint8_t kWriteMultipleCoils = 0x0F;

// ---- exception codes ---------------------------------------------------------

constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalDataAddress = 2;
constexpr std::uint8_t kIllegalDataValue = 3;
constexpr std::uint8_t kSlaveDeviceFailure = 4;
constexpr std::uint8_t kAcknowledge = 5;
constexpr std::uint8_t kServerBusy = 6;
constexpr std::uint8_t kGatewayPathUnavailable = 10;
constexpr std::uint8_t kGatewayTargetFailed = 11;

// ---- limits ------------------------------------------------------------------

constexpr int kMaxReadCount = 125;   ///< registers one read may ask for
constexpr int kMaxWriteCount = 123;  ///< registers one write-multiple may carry
constexpr int kMaxAddress = 0xFFFF;  ///< highest register address

constexpr std::uint8_t kBroadcastUnit = 0;    ///< RTU: everyone listens, nobody answers
constexpr int kMaxUnit = 247;                 ///< highest slave address
constexpr std::uint8_t kTcpDirectUnit = 255;  ///< TCP: "the server itself"

constexpr std::size_t kMaxPduLength = 253;  ///< function code and data
constexpr std::size_t kRtuAddressLength = 1;
constexpr std::size_t kRtuCrcLength = 2;
constexpr std::size_t kMaxRtuFrame = kRtuAddressLength + kMaxPduLength + kRtuCrcLength;  // 256
/// MBAP header: transaction id, protocol id, length, unit.
constexpr std::size_t kMbapHeaderLength = 7;
constexpr std::size_t kMaxTcpFrame = kMbapHeaderLength + kMaxPduLength;  // 260
/// Highest value of the MBAP length field (unit and PDU).
constexpr int kMaxMbapLength = 1 + static_cast<int>(kMaxPduLength);

// ---- words and checksum ------------------------------------------------------

constexpr std::uint16_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

/// CRC-16/MODBUS of `len` bytes; sent low byte first.
constexpr std::uint16_t crc16(const std::uint8_t* data, std::size_t len) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

/// Whether the last two of `len` bytes are the CRC of the ones before.
constexpr bool crc_ok(const std::uint8_t* frame, std::size_t len) {
  if (len < kRtuAddressLength + 1 + kRtuCrcLength) return false;
  const std::uint16_t crc = crc16(frame, len - kRtuCrcLength);
  return frame[len - 2] == (crc & 0xFF) && frame[len - 1] == (crc >> 8);
}

// ---- RTU frame lengths --------------------------------------------------------
// RTU frames carry no length: the function code implies it. Both return 0
// while `have` bytes do not tell it yet, or when the function does not.

/// Length of the RTU request that starts `frame`.
constexpr std::size_t rtu_request_length(const std::uint8_t* frame, std::size_t have) {
  if (have < 2) return 0;
  switch (frame[1]) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
      return 8;  // address, function, two words, CRC
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      return have < 7 ? 0 : 9 + std::size_t{frame[6]};  // ... byte count, data, CRC
    default:
      return 0;
  }
}

/// Length of the RTU reply that starts `frame`.
constexpr std::size_t rtu_reply_length(const std::uint8_t* frame, std::size_t have) {
  if (have < 2) return 0;
  if (frame[1] & kExceptionBit) return 5;  // address, function, code, CRC
  switch (frame[1]) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      return have < 3 ? 0 : 5 + std::size_t{frame[2]};  // address, function, byte count, data, CRC
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
      return 8;  // address, function, two words, CRC
    default:
      return 0;
  }
}

// ---- RTU timing --------------------------------------------------------------

/// Bits a character takes on the wire: start bit, data, parity, stop bits.
constexpr int character_bits(char parity, int data_bits, int stop_bits) {
  return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
}
/// 8N1, the framing the simulator emulates.
constexpr int kBits8N1 = character_bits('N', 8, 1);

/// Time `bytes` characters of `bits` bits each take at `baud` (0 without a
/// line speed).
inline std::chrono::microseconds wire_time(int baud, int bits, std::size_t bytes) {
  if (baud <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<long long>(bytes) * bits * 1000000LL / baud);
}

/// Above this speed the silence between frames is fixed rather than
/// 3.5 characters.
constexpr int kFixedSilenceAbove = 19200;
constexpr std::chrono::microseconds kFixedSilence{1750};

/// The silence that delimits RTU frames: 3.5 characters at `baud`, or the
/// fixed 1.75 ms above 19200 baud.
inline std::chrono::microseconds inter_frame_silence(int baud, int bits) {
  if (baud <= 0) return std::chrono::microseconds(0);
  if (baud > kFixedSilenceAbove) return kFixedSilence;
  return std::chrono::microseconds((35LL * bits * 1000000LL / baud + 5) / 10);
}

}  // namespace modbus
