// A serial port, opened and set here with termios: raw, the speed, data
// bits, parity and stop bits asked for, and RS-485 direction control when
// asked. The port is taken for this process alone: its UUCP lock file, as
// other serial programs take it, and the device opened exclusively.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "modbus/protocol.h"
#include "modbus/serial_rates.h"
#include "runtime/line/link.h"
#include "runtime/port_lock.h"

namespace hostrt {

namespace {

struct ParityFlags {
  char letter;
  tcflag_t flags;
};
constexpr ParityFlags kParities[] = {{'N', 0}, {'E', PARENB}, {'O', PARENB | PARODD}};

struct DataBits {
  int bits;
  tcflag_t flag;
};
constexpr DataBits kDataBits[] = {{5, CS5}, {6, CS6}, {7, CS7}, {8, CS8}};

/// `tio` made raw at the settings' speed and framing of characters; false
/// with `why` for one no serial driver takes.
bool set_line(termios& tio, const SerialSettings& s, std::string& why) {
  const modbus::SerialRate* rate = modbus::find_serial_rate(s.baud);
  const ParityFlags* parity = nullptr;
  for (const auto& p : kParities)
    if (p.letter == s.parity) parity = &p;
  const DataBits* bits = nullptr;
  for (const auto& b : kDataBits)
    if (b.bits == s.data_bits) bits = &b;
  if (!rate) {
    why = "no serial driver runs at " + std::to_string(s.baud) + " baud (one of " +
          modbus::serial_rate_list() + ")";
    return false;
  }
  if (!parity || !bits || (s.stop_bits != 1 && s.stop_bits != 2)) {
    why = "no serial line has the framing " + std::to_string(s.data_bits) + s.parity +
          std::to_string(s.stop_bits);
    return false;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= bits->flag | CLOCAL | CREAD | parity->flags | (s.stop_bits == 2 ? CSTOPB : 0);
  // A byte with a parity error is dropped: what is left fails the CRC.
  tio.c_iflag &= ~(INPCK | IGNPAR | PARMRK);
  if (parity->flags) tio.c_iflag |= INPCK | IGNPAR;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, rate->code) != 0 || cfsetospeed(&tio, rate->code) != 0) {
    why = std::string("cannot set ") + std::to_string(s.baud) + " baud: " + std::strerror(errno);
    return false;
  }
  return true;
}

class SerialLink : public Link {
 public:
  explicit SerialLink(const SerialSettings& s) : settings_(s) {}
  ~SerialLink() override { close(); }

  bool open(std::chrono::milliseconds, std::string& error) override {
    if (fd_ >= 0) return true;
    if (!lock_) {
      PortLock::Refusal refused;
      lock_ = PortLock::take(settings_.path, lock_directory(), refused);
      if (!lock_) {
        error = describe() + ": " + refused.reason;
        return false;
      }
    }
    termios wanted{};
    std::string why;
    if (!set_line(wanted, settings_, why)) {
      error = describe() + ": " + why;
      return false;
    }
    // Non-blocking from the start: a modem line without carrier would block
    // the open itself.
    fd_ = ::open(settings_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error = describe() + ": " + std::strerror(errno);
      return false;
    }
    // Exclusive against programs that do not look at lock files (as root,
    // the kernel lets any open through all the same).
    ::ioctl(fd_, TIOCEXCL);
    // The port is left as it was found: the next program on it (and a
    // pty's other side) expects its own settings.
    had_settings_ = ::tcgetattr(fd_, &found_) == 0;
    if (!apply(error)) {
      close();
      return false;
    }
    return true;
  }

  void close() override {
    if (fd_ < 0) return;
    // The exclusive mark stays with the device while any descriptor of it is
    // open (a pseudo-terminal's other side): the next opener must not find it.
    ::ioctl(fd_, TIOCNXCL);
    if (had_settings_) ::tcsetattr(fd_, TCSANOW, &found_);
    ::close(fd_);
    fd_ = -1;
  }

  bool is_open() const override { return fd_ >= 0; }
  int descriptor() const override { return fd_; }
  std::string describe() const override {
    return "serial " + settings_.path + " " + std::to_string(settings_.baud) + " " +
           std::to_string(settings_.data_bits) + settings_.parity +
           std::to_string(settings_.stop_bits);
  }

  std::chrono::microseconds wire_time(std::size_t bytes) const override {
    return modbus::wire_time(settings_.baud, bits(), bytes);
  }
  std::chrono::microseconds silence() const override {
    return modbus::inter_frame_silence(settings_.baud, bits());
  }

  bool change_setting(const SerialSettings& s, std::string& error) override {
    const bool same_port = s.path == settings_.path;
    settings_ = s;
    if (!same_port) {
      close();
      lock_.reset();
      return open(std::chrono::milliseconds(0), error);
    }
    if (fd_ < 0) return open(std::chrono::milliseconds(0), error);
    return apply(error);
  }

 protected:
  long write_some(const std::uint8_t* bytes, std::size_t size) override {
    return static_cast<long>(::write(fd_, bytes, size));
  }
  bool eof_is_loss() const override { return false; }

 private:
  int bits() const {
    return modbus::character_bits(settings_.parity, settings_.data_bits, settings_.stop_bits);
  }

  /// Sets the open port to the settings; false with `error`.
  bool apply(std::string& error) {
    termios tio{};
    std::string why;
    if (::tcgetattr(fd_, &tio) != 0) {
      error = describe() + ": not a serial device (" + std::strerror(errno) + ")";
      return false;
    }
    if (!set_line(tio, settings_, why)) {
      error = describe() + ": " + why;
      return false;
    }
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0 && !took_speed_anyway(tio)) {
      error = describe() + ": cannot set the line: " + std::strerror(errno);
      return false;
    }
    if (settings_.rs485.enabled && !direction_control(error)) return false;
    ::tcflush(fd_, TCIOFLUSH);
    return true;
  }

  /// A driver that cannot keep a setting (a pty has no parity: it drops the
  /// flag, then refuses the same request again) may still run at the
  /// speed: that is what a line without a wire needs.
  bool took_speed_anyway(const termios& wanted) const {
    termios now{};
    return errno == EINVAL && ::tcgetattr(fd_, &now) == 0 &&
           cfgetospeed(&now) == cfgetospeed(&wanted) &&
           (now.c_cflag & CSIZE) == (wanted.c_cflag & CSIZE);
  }

  /// RS-485 direction control by the driver; false with `error` where the
  /// driver has none (a USB adapter switches by itself, a pty has no wire).
  bool direction_control(std::string& error) {
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED |
               (settings_.rs485.rts_on_send ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
    rs.delay_rts_before_send = static_cast<__u32>(settings_.rs485.delay_before_ms);
    rs.delay_rts_after_send = static_cast<__u32>(settings_.rs485.delay_after_ms);
    if (::ioctl(fd_, TIOCSRS485, &rs) == 0) return true;
    error = describe() + ": the serial driver has no RS-485 direction control (TIOCSRS485: " +
            std::strerror(errno) +
            "); a USB RS-485 adapter switches direction by itself: leave --rs485 out";
    return false;
  }

  SerialSettings settings_;
  int fd_ = -1;
  termios found_{};  ///< the port's settings as it was opened
  bool had_settings_ = false;
  std::unique_ptr<PortLock> lock_;
};

}  // namespace

std::unique_ptr<Link> make_serial_link(const SerialSettings& settings) {
  return std::make_unique<SerialLink>(settings);
}

}  // namespace hostrt
