#include "sim/serial_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "modbus/serial_rates.h"

namespace zsim {
namespace {

/// The control flags of each parity a Modbus line may use.
struct ParityFlags {
  char letter;
  tcflag_t flags;
};
constexpr ParityFlags kParities[] = {{'N', 0}, {'E', PARENB}, {'O', PARENB | PARODD}};

[[noreturn]] void fail(const std::string& what, int fd) {
  const int error = errno;
  if (fd >= 0) close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

bool set_serial_line(termios& tio, const SerialLine& line) {
  const modbus::SerialRate* rate = modbus::find_serial_rate(line.baud);
  const ParityFlags* parity = nullptr;
  for (const auto& p : kParities) {
    if (p.letter == line.parity) parity = &p;
  }
  if (!rate || !parity) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD | parity->flags;
  // A byte with a parity error is dropped, as a controller's UART drops it:
  // what is left fails the frame's CRC.
  if (parity->flags) tio.c_iflag |= INPCK | IGNPAR;
  return cfsetispeed(&tio, rate->code) == 0 && cfsetospeed(&tio, rate->code) == 0;
}

int open_serial_device(const SerialLine& line) {
  termios tio{};
  if (!set_serial_line(tio, line))
    throw std::invalid_argument("no serial line runs at " + std::to_string(line.baud) +
                                " baud, parity '" + line.parity + "'");
  // Non-blocking from the start: a modem line without carrier would block
  // the open itself.
  const int fd = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(line.path, -1);
  termios current{};
  if (tcgetattr(fd, &current) != 0) fail(line.path + ": not a serial device", fd);
  if (!set_serial_line(current, line) || tcsetattr(fd, TCSANOW, &current) != 0)
    fail(line.path + ": cannot set " + std::to_string(line.baud) + " baud", fd);
  tcflush(fd, TCIOFLUSH);
  return fd;
}

}  // namespace zsim
