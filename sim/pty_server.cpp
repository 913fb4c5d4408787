// Modbus RTU over a pseudo-terminal pair.
//
// The simulator holds the master side and keeps a slave descriptor of its own
// open, so that a master closing the serial port does not hang the pair up:
// whoever opens the slave path next is served as before.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "sim/server_thread.h"

namespace zsim {
namespace {

// A frame of unknown length ends with a silence on the line; on a pty the
// bytes of one write arrive together, so a short wait is enough.
constexpr int kFrameGapMs = 20;
// How long a reply may wait for room in the pty before it is given up.
constexpr int kWriteWaitMs = 200;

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

  ~PtyServer() override {
    stop();
    close(slave_);
    close(master_);
  }

  std::string endpoint() const override { return path_; }

 private:
  void serve() override {
    std::vector<std::uint8_t> buffer;
    while (!stopping()) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
      const int ready = poll(fds, 2, buffer.empty() ? -1 : kFrameGapMs);
      if (stopping()) return;
      if (ready == 0) {  // silence: whatever is buffered is one frame
        if (modbus::crc_ok(buffer.data(), buffer.size())) answer(buffer.data(), buffer.size());
        buffer.clear();
        continue;
      }
      if (ready < 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::uint8_t chunk[512];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) {
        // No slave open (only possible if ours failed): wait for one.
        poll(fds + 1, 1, 10);
        continue;
      }
      buffer.insert(buffer.end(), chunk, chunk + n);
      take_frames(buffer);
    }
  }

  /// Answers every complete frame at the front of `buffer`; a frame whose CRC
  /// fails costs its first byte, so the next frame is found again.
  void take_frames(std::vector<std::uint8_t>& buffer) {
    for (;;) {
      const std::size_t len = modbus::rtu_request_length(buffer.data(), buffer.size());
      if (len == 0 || buffer.size() < len) return;
      if (modbus::crc_ok(buffer.data(), len)) {
        answer(buffer.data(), len);
        buffer.erase(buffer.begin(), buffer.begin() + len);
      } else {
        buffer.erase(buffer.begin());
      }
    }
  }

  void answer(const std::uint8_t* frame, std::size_t len) {
    const Response response = controller_.handle(Link::kRtu, frame[0], frame + 1, len - 3);
    if (response.action != Response::Action::kReply) return;
    std::vector<std::uint8_t> reply;
    reply.reserve(response.pdu.size() + 3);
    reply.push_back(frame[0]);
    reply.insert(reply.end(), response.pdu.begin(), response.pdu.end());
    const std::uint16_t crc = modbus::crc16(reply.data(), reply.size());
    reply.push_back(static_cast<std::uint8_t>(crc & 0xff));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (response.corrupt) reply.back() ^= 0xff;
    emulate_line(controller_, len, reply.size());
    send(reply);
  }

  void send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && !stopping()) {
      const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd out = {master_, POLLOUT, 0};
      if (poll(&out, 1, kWriteWaitMs) <= 0) return;  // nobody reads: the reply is lost
    }
  }

  Controller& controller_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace

std::unique_ptr<Server> serve_pty(Controller& controller) {
  return std::make_unique<PtyServer>(controller);
}

}  // namespace zsim
