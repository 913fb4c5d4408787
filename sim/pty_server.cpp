// Modbus RTU over a pseudo-terminal pair, or over a serial device that
// exists already (served the same way, see serve_serial).
//
// The simulator holds the master side and keeps a slave descriptor of its own
// open, so that a master closing the serial port does not hang the pair up:
// whoever opens the slave path next is served as before.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "modbus/serial_rates.h"
#include "sim/rtu_stream.h"
#include "sim/serial_port.h"

namespace zsim {
namespace {

// A frame of unknown length ends with a silence on the line; on a pty the
// bytes of one write arrive together, so a short wait is enough.
constexpr std::chrono::milliseconds kFrameGap{20};
// How long a reply may wait for room in the pty before it is given up.
constexpr std::chrono::milliseconds kWriteWait{200};

class PtyServer : public ServerThread {
 public:
  explicit PtyServer(Controller& controller)
      : controller_(controller), stream_(controller, RtuStream::Framing::kGaps) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw_errno("posix_openpt");
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      close(master_);
      throw_errno("pseudo-terminal");
    }
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
      close(master_);
      throw_errno("open pty slave");
    }
    // A serial line carries bytes, not text: no echo, no line editing.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    start();
  }

  /// Serves `fd`, an opened serial device at `path`, read and written as
  /// the pty's master side is; no slave of its own, no speed compared.
  PtyServer(Controller& controller, int fd, std::string path)
      : controller_(controller),
        stream_(controller, RtuStream::Framing::kGaps),
        master_(fd),
        path_(std::move(path)) {
    start();
  }

  ~PtyServer() override {
    stop();
    if (slave_ >= 0) close(slave_);
    close(master_);
  }

  std::string endpoint() const override { return path_; }

 private:
  void serve() override {
    while (!stopping()) {
      // Wake for the frame gap after the last byte, and for the next reply due.
      const bool gap_pending = stream_.waiting_for_gap();
      Clock::time_point wake = Clock::time_point::max();
      if (gap_pending) wake = last_input_ + kFrameGap;
      const bool flooding = flood_.active();
      if (outbox_.due()) {
        wake = std::min(wake, blocked_since_ + kWriteWait);  // POLLOUT wakes first
      } else if (!outbox_.empty()) {
        wake = std::min(wake, outbox_.next());
      }
      if (flooding) wake = std::min(wake, flood_.until());
      const bool want_out = outbox_.due() || flooding;
      pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                       {wake_fd(), POLLIN, 0}};
      const int ready = poll_until(fds, 2, wake);
      if (stopping()) return;
      if (flooding && (fds[0].revents & POLLOUT)) flood_.write(master_, false);
      send_due();
      // A hung-up device (the emulator that held its other end has gone)
      // reads as nothing: receive() waits a little rather than spin.
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        receive();
      } else if (gap_pending && Clock::now() >= last_input_ + kFrameGap) {
        stream_.silence(line(), outbox_, flood_);
        bound_backlog();
      }
    }
  }

  void receive() {
    std::uint8_t chunk[512];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) {
      // No slave open (only possible if ours failed), or a serial device
      // hung up: wait for the line to come back.
      pollfd wake = {wake_fd(), POLLIN, 0};
      poll(&wake, 1, 10);
      return;
    }
    last_input_ = Clock::now();
    stream_.receive(chunk, static_cast<std::size_t>(n), line(), outbox_, flood_);
    bound_backlog();
  }

  /// The line replies are timed on: the controller's own speed (8N1), else
  /// the one the master set (a pty keeps the speed but not the parity: the
  /// longest framing, 11 bits).
  RtuLine line() const {
    const int own = controller_.options().emulate_baud;
    if (own > 0) return {own, modbus::kBits8N1, speed_matches()};
    return {master_speed(), modbus::character_bits('E', 8, 1), true};
  }

  /// Old replies nobody reads are dropped beyond the backlog's bound; a
  /// master wants none of them any more.
  void bound_backlog() {
    const std::size_t dropped = outbox_.drop_oldest(kMaxPtyBacklog);
    if (dropped == 0) return;
    dropped_ += dropped;
    if (!dropping_) {
      std::fprintf(stderr,
                   "zavrosim: the master does not read its replies; dropping the oldest beyond "
                   "%zu bytes\n",
                   kMaxPtyBacklog);
    }
    dropping_ = true;
  }

  /// Whether the master set the line to the controller's speed. A pty keeps
  /// the speed setting (and drops parity), so the speed alone is compared;
  /// a controller without a speed of its own talks at any, and a serial
  /// device was set to the controller's speed when it was opened.
  bool speed_matches() const {
    const int baud = controller_.options().emulate_baud;
    return baud <= 0 || slave_ < 0 || master_speed() == baud;
  }

  /// The speed the master set on the pseudo-terminal (0 when unknown).
  int master_speed() const {
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) return 0;
    return modbus::serial_rate_of(cfgetospeed(&tio));
  }

  /// Writes the replies that are due; one that finds no room for a while is
  /// given up (nobody reads the line).
  void send_due() {
    const bool had_due = outbox_.due();
    const std::size_t before = outbox_.bytes();
    outbox_.flush(master_, false);
    const Clock::time_point now = Clock::now();
    if (!had_due || outbox_.bytes() < before || !outbox_.due()) {
      blocked_since_ = now;
    } else if (now - blocked_since_ > kWriteWait) {
      outbox_.clear();
    }
    if (outbox_.empty() && dropping_) {
      std::fprintf(stderr, "zavrosim: %zu bytes of replies nobody read were dropped\n", dropped_);
      dropping_ = false;
      dropped_ = 0;
    }
  }

  Controller& controller_;
  RtuStream stream_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  Clock::time_point last_input_{};
  Outbox outbox_;
  Clock::time_point blocked_since_{};
  bool dropping_ = false;  ///< in a spell of dropped replies
  std::size_t dropped_ = 0;
  Flood flood_;
};

}  // namespace

std::unique_ptr<Server> serve_pty(Controller& controller) {
  return std::make_unique<PtyServer>(controller);
}

std::unique_ptr<Server> serve_serial(Controller& controller, const SerialLine& line) {
  return std::make_unique<PtyServer>(controller, open_serial_device(line), line.path);
}

}  // namespace zsim
