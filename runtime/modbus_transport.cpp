#include "runtime/modbus_transport.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hostrt {

namespace {

using modbus::kExceptionBit;

void put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

constexpr auto get16 = modbus::word_at;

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

/// errno values that mean the connection or device is gone.
bool link_lost(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case EBADF:
    case EIO:
    case ENXIO:
    case ENODEV:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint8_t> encode_request(const Request& request) {
  std::vector<std::uint8_t> pdu;
  pdu.push_back(function_of(request.kind));
  put16(pdu, request.address);
  switch (request.kind) {
    case RequestKind::kRead:
      put16(pdu, request.count);
      break;
    case RequestKind::kWriteSingle:
      put16(pdu, request.values.empty() ? 0 : request.values[0]);
      break;
    case RequestKind::kWriteMultiple:
      put16(pdu, request.count);
      pdu.push_back(static_cast<std::uint8_t>(request.values.size() * 2));
      for (std::uint16_t v : request.values) put16(pdu, v);
      break;
  }
  return pdu;
}

LineStatus decode_reply(const Request& request, const std::uint8_t* pdu, std::size_t length,
                        Reply& reply) {
  reply = Reply{};
  if (length < 2) return LineStatus::kMalformed;
  const std::uint8_t function = function_of(request.kind);
  if (pdu[0] == (function | kExceptionBit)) {
    if (length != 2) return LineStatus::kMalformed;
    reply.exception_code = pdu[1];
    return LineStatus::kException;
  }
  if (pdu[0] != function) return LineStatus::kMalformed;
  switch (request.kind) {
    case RequestKind::kRead: {
      const std::size_t bytes = static_cast<std::size_t>(request.count) * 2;
      if (pdu[1] != bytes || length != 2 + bytes || bytes == 0) return LineStatus::kMalformed;
      reply.value = get16(pdu + 2);
      reply.value2 = 0;
      return LineStatus::kOk;
    }
    case RequestKind::kWriteSingle:
      if (length != 5) return LineStatus::kMalformed;
      reply.value = get16(pdu + 3);
      reply.value2 = get16(pdu + 1);
      return LineStatus::kOk;
    case RequestKind::kWriteMultiple:
      if (length != 5) return LineStatus::kMalformed;
      reply.value = modbus::kWriteMultipleRegisters;
      reply.value2 = get16(pdu + 3);
      return LineStatus::kOk;
  }
  return LineStatus::kMalformed;
}

// ---- common exchange ---------------------------------------------------------

ModbusTransport::~ModbusTransport() { close(); }

void ModbusTransport::close() {
  if (!ctx_) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
}

void ModbusTransport::set_response_timeout_ms(int ms) {
  timeout_ms_ = ms;
  if (ctx_) {
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(ms / 1000),
                                static_cast<std::uint32_t>((ms % 1000) * 1000));
  }
}

bool ModbusTransport::open() {
  if (ctx_) return true;
  if (!precheck()) return false;
  ctx_ = make_context();
  if (!ctx_) {
    error_ = describe_line() + ": " + std::strerror(errno);
    return false;
  }
  set_response_timeout_ms(timeout_ms_);
  if (modbus_connect(ctx_) == -1) {
    error_ = describe_line() + ": " + modbus_strerror(errno);
    modbus_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  ++opens_;
  error_.clear();
  return true;
}

LineStatus ModbusTransport::fail(LineStatus status, const std::string& what) {
  error_ = what;
  if (status == LineStatus::kDisconnected) close();
  return status;
}

LineStatus ModbusTransport::exchange(int unit, const Request& request, Reply& reply) {
  reply = Reply{};
  if (!open()) return LineStatus::kDisconnected;
  modbus_set_slave(ctx_, unit);
  before_send();
  // A reply that came after its time-out must not be taken for this one:
  // drop what arrived, as late as possible before the request goes out.
  modbus_flush(ctx_);
  if (!send_request(unit, encode_request(request))) {
    const int err = errno;
    return fail(link_lost(err) ? LineStatus::kDisconnected : LineStatus::kMalformed,
                std::string("send failed: ") + modbus_strerror(err));
  }
  std::uint8_t adu[MODBUS_MAX_ADU_LENGTH];
  const int n = receive_reply(unit, adu);
  after_receive();
  if (n < 0) {
    const int err = errno;
    if (err == ETIMEDOUT) return fail(LineStatus::kTimeout, "no reply within the time-out");
    if (err == EMBBADCRC) return fail(LineStatus::kCrcError, "reply failed its CRC check");
    if (link_lost(err)) {
      return fail(LineStatus::kDisconnected, std::string("line lost: ") + modbus_strerror(err));
    }
    return fail(LineStatus::kMalformed, std::string("bad reply: ") + modbus_strerror(err));
  }
  if (n == 0) return fail(LineStatus::kMalformed, "reply from another unit");
  if (n < header_length() + trailer_length() + 2) {
    return fail(LineStatus::kMalformed, "reply too short");
  }
  const std::size_t pdu_length = static_cast<std::size_t>(n - header_length() - trailer_length());
  const LineStatus status = decode_reply(request, adu + header_length(), pdu_length, reply);
  switch (status) {
    case LineStatus::kOk:
      error_.clear();
      break;
    case LineStatus::kException:
      error_ = "controller refused: Modbus exception " + std::to_string(reply.exception_code) +
               " (" + modbus_strerror(MODBUS_ENOBASE + reply.exception_code) + ")";
      break;
    default:
      error_ = "malformed reply for the request sent";
      break;
  }
  return status;
}

// ---- RTU ---------------------------------------------------------------------

namespace {

class RtuTransport : public ModbusTransport {
 public:
  explicit RtuTransport(const SerialSettings& s)
      : ModbusTransport(s.response_timeout_ms),
        settings_(s),
        bits_(modbus::character_bits(s.parity, s.data_bits, s.stop_bits)),
        silence_(modbus::inter_frame_silence(s.baud, bits_)) {}

  std::string describe_line() const override {
    return "serial " + settings_.path + " " + std::to_string(settings_.baud) + " " +
           std::to_string(settings_.data_bits) + settings_.parity +
           std::to_string(settings_.stop_bits);
  }

 protected:
  modbus_t* make_context() override {
    return modbus_new_rtu(settings_.path.c_str(), settings_.baud, settings_.parity,
                          settings_.data_bits, settings_.stop_bits);
  }
  // libmodbus sends without waiting for the line to fall silent; a slave
  // that sees the next frame too early merges it with the previous one.
  void before_send() override { std::this_thread::sleep_until(line_free_at_ + silence_); }
  bool send_request(int unit, const std::vector<std::uint8_t>& pdu) override {
    std::vector<std::uint8_t> raw;
    raw.push_back(static_cast<std::uint8_t>(unit));
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    const int n = modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size()));
    // The frame is on the wire for its length in characters (+ CRC).
    line_free_at_ =
        Clock::now() + modbus::wire_time(settings_.baud, bits_, raw.size() + modbus::kRtuCrcLength);
    return n > 0;
  }
  int receive_reply(int unit, std::uint8_t* adu) override {
    const int n = modbus_receive_confirmation(ctx_, adu);
    if (n > 0 && adu[0] != unit) return 0;
    return n;
  }
  void after_receive() override {
    const auto now = Clock::now();
    if (now > line_free_at_) line_free_at_ = now;
  }
  int header_length() const override { return 1; }
  int trailer_length() const override { return 2; }

 private:
  using Clock = std::chrono::steady_clock;
  SerialSettings settings_;
  int bits_;  ///< per character
  std::chrono::microseconds silence_;
  Clock::time_point line_free_at_{};
};

// libmodbus leaves the MBAP transaction id of a raw request at zero, so a
// late reply could not be told from the awaited one. The header is built
// here with a fresh id, and replies with another id are skipped.
class TcpTransport : public ModbusTransport {
 public:
  explicit TcpTransport(const TcpSettings& s)
      : ModbusTransport(s.response_timeout_ms), settings_(s) {}

  std::string describe_line() const override {
    return "tcp " + settings_.host + ":" + std::to_string(settings_.port);
  }

 protected:
  // libmodbus reports a name that does not resolve as a refused connection.
  bool precheck() override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(settings_.host.c_str(), nullptr, &hints, &found);
    if (found) freeaddrinfo(found);
    if (rc == 0) return true;
    error_ = describe_line() + ": cannot resolve host: " + gai_strerror(rc);
    return false;
  }
  modbus_t* make_context() override {
    return modbus_new_tcp_pi(settings_.host.c_str(), std::to_string(settings_.port).c_str());
  }
  bool send_request(int unit, const std::vector<std::uint8_t>& pdu) override {
    ++transaction_;
    std::vector<std::uint8_t> adu;
    put16(adu, transaction_);
    put16(adu, 0);
    put16(adu, static_cast<int>(pdu.size() + 1));
    adu.push_back(static_cast<std::uint8_t>(unit));
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    const ssize_t n = ::send(modbus_get_socket(ctx_), adu.data(), adu.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(adu.size());
  }
  int receive_reply(int unit, std::uint8_t* adu) override {
    for (;;) {
      const int n = modbus_receive_confirmation(ctx_, adu);
      if (n <= 0) {
        // libmodbus reports a closed peer as a zero-length read.
        if (n == 0) errno = ECONNRESET;
        return -1;
      }
      if (n < 8) return n;
      if (get16(adu) != transaction_) continue;  // a late reply to an earlier request
      if (get16(adu + 2) != 0 || get16(adu + 4) != n - 6) {
        errno = EMBBADDATA;
        return -1;
      }
      return adu[6] == unit ? n : 0;
    }
  }
  int header_length() const override { return 7; }
  int trailer_length() const override { return 0; }

 private:
  TcpSettings settings_;
  std::uint16_t transaction_ = 0;
};

}  // namespace

std::unique_ptr<ModbusTransport> make_rtu_transport(const SerialSettings& settings) {
  return std::make_unique<RtuTransport>(settings);
}

std::unique_ptr<ModbusTransport> make_tcp_transport(const TcpSettings& settings) {
  return std::make_unique<TcpTransport>(settings);
}

}  // namespace hostrt
