/*
 * Runs the deadline loops that concrete links share: they supply a descriptor and a single write
 * attempt, and the loops add retries, partial progress and a steady-clock limit, with errno
 * carrying the cause of a failure.
 */
#include "runtime/line/link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "modbus/protocol.h"

namespace hostrt {

Link::~Link() {}

bool Link::change_setting(const SerialSettings&, std::string& error) {
  error = describe() + ": not a serial line";
  return false;
}

bool Link::write(const std::uint8_t* bytes, std::size_t size, Clock::time_point until) {
  std::size_t done = 0;
  while (done < size) {
    const long n = write_some(bytes + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Clock::now() >= until) {
        errno = ETIMEDOUT;
        return false;
      }
      // Waits in slices of at most 10 ms, so the deadline is looked at again even if no room
      // appears.
      pollfd p{descriptor(), POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    return false;
  }
  return true;
}

int Link::read_until(std::vector<std::uint8_t>& into, Clock::time_point until) {
  const int fd = descriptor();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    // Clamped at zero, so a deadline already past still polls once and takes bytes that are
    // waiting.
    const auto left = std::max(Clock::duration::zero(), until - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // 1.5 s left becomes 1 s and 500000000 ns.
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready == 0) return 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    std::uint8_t chunk[modbus::kMaxTcpFrame * 4];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.insert(into.end(), chunk, chunk + n);
      // Returns after the first chunk, without waiting out the deadline for more.
      return static_cast<int>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0 && !eof_is_loss() && !(p.revents & (POLLHUP | POLLERR))) {
      if (Clock::now() >= until) return 0;
      continue;
    }
    // A read of 0 bytes sets no errno, so the loss is given one here.
    if (n == 0) errno = ECONNRESET;
    return -1;
  }
}

}  // namespace hostrt
