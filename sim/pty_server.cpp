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
#include "sim/serial_port.h"
#include "sim/server_thread.h"

namespace zsim {
namespace {

// A frame of unknown length ends with a silence on the line; on a pty the
// bytes of one write arrive together, so a short wait is enough.
constexpr std::chrono::milliseconds kFrameGap{20};
// How long a reply may wait for room in the pty before it is given up.
constexpr std::chrono::milliseconds kWriteWait{200};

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

class PtyServer : public ServerThread {
 public:
  explicit PtyServer(Controller& controller) : controller_(controller) {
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
      : controller_(controller), master_(fd), path_(std::move(path)) {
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
      const bool gap_pending = !buffer_.empty() || resyncing_;
      Clock::time_point wake = Clock::time_point::max();
      if (gap_pending) wake = last_input_ + kFrameGap;
      const bool flooding = Clock::now() < flood_until_;
      if (outbox_.due()) {
        wake = std::min(wake, blocked_since_ + kWriteWait);  // POLLOUT wakes first
      } else if (!outbox_.empty()) {
        wake = std::min(wake, outbox_.next());
      }
      if (flooding) wake = std::min(wake, flood_until_);
      const bool want_out = outbox_.due() || flooding;
      pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                       {wake_fd(), POLLIN, 0}};
      const int ready = poll_until(fds, 2, wake);
      if (stopping()) return;
      if (flooding && (fds[0].revents & POLLOUT)) flood();
      send_due();
      // A hung-up device (the emulator that held its other end has gone)
      // reads as nothing: receive() waits a little rather than spin.
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        receive();
      } else if (gap_pending && Clock::now() >= last_input_ + kFrameGap) {
        // Silence: whatever is buffered is one frame, and a resync ends.
        if (modbus::crc_ok(buffer_.data(), buffer_.size())) answer(buffer_.data(), buffer_.size());
        buffer_.clear();
        resyncing_ = false;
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
    if (controller_.options().adapter_echo) {
      // The adapter hears the master's own bytes as they go out.
      const auto [baud, bits] = line_speed();
      outbox_.push(last_input_ + modbus::wire_time(baud, bits, static_cast<std::size_t>(n)),
                   Bytes(chunk, chunk + n));
    }
    if (resyncing_) return;  // discarded up to the next frame gap
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    take_frames();
    // No request is longer than the longest frame: a stream without pauses
    // that frames nothing is noise, dropped until the line falls silent.
    if (buffer_.size() > modbus::kMaxRtuFrame) {
      buffer_.clear();
      resyncing_ = true;
    }
  }

  /// Answers every complete frame at the front of the buffer; a frame whose
  /// CRC fails costs its first byte, so the next frame is found again.
  void take_frames() {
    for (;;) {
      const std::size_t len = modbus::rtu_request_length(buffer_.data(), buffer_.size());
      if (len == 0 || buffer_.size() < len) return;
      if (modbus::crc_ok(buffer_.data(), len)) {
        answer(buffer_.data(), len);
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(len));
      } else {
        buffer_.erase(buffer_.begin());
      }
    }
  }

  void answer(const std::uint8_t* frame, std::size_t len) {
    if (!speed_matches()) {
      // A UART at another speed makes no frame of the request, and what it
      // sends back reads as noise at the master's speed.
      std::vector<std::uint8_t> noise(frame, frame + len);
      for (auto& b : noise) b = static_cast<std::uint8_t>(b * 37 + 0x5B);
      if (modbus::crc_ok(noise.data(), noise.size())) noise.back() ^= 0xff;
      outbox_.push(Clock::now(), noise);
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
      flood_frame_ = first;
      flood_until_ = Clock::now() + response.flood;
      return;
    }
    const auto [baud, bits] = line_speed();
    outbox_.schedule(reply_time(baud, bits, len, reply.size()), reply, response, first);
    bound_backlog();
  }

  /// The speed replies are timed at, and the bits of a character: the
  /// controller's own speed (8N1), else the one the master set (a pty keeps
  /// the speed but not the parity: the longest framing, 11 bits).
  std::pair<int, int> line_speed() const {
    const int own = controller_.options().emulate_baud;
    if (own > 0) return {own, modbus::kBits8N1};
    return {master_speed(), modbus::character_bits('E', 8, 1)};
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

  /// Writes stale frames for as long as the pty takes them.
  void flood() {
    if (flood_frame_.empty()) return;
    Bytes copies;
    while (copies.size() < 4096)
      copies.insert(copies.end(), flood_frame_.begin(), flood_frame_.end());
    for (int i = 0; i < 16; ++i) {
      if (::write(master_, copies.data(), copies.size()) <= 0) return;
    }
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
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  Bytes buffer_;
  bool resyncing_ = false;
  Clock::time_point last_input_{};
  Outbox outbox_;
  Clock::time_point blocked_since_{};
  bool dropping_ = false;  ///< in a spell of dropped replies
  std::size_t dropped_ = 0;
  Bytes flood_frame_;
  Clock::time_point flood_until_{};
};

}  // namespace

std::unique_ptr<Server> serve_pty(Controller& controller) {
  return std::make_unique<PtyServer>(controller);
}

std::unique_ptr<Server> serve_serial(Controller& controller, const SerialLine& line) {
  return std::make_unique<PtyServer>(controller, open_serial_device(line), line.path);
}

}  // namespace zsim
