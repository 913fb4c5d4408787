#include "sim/server_thread.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

namespace zsim {

void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

namespace {

/// write() or, on a socket, send() without blocking or SIGPIPE.
ssize_t put(int fd, bool socket, const std::uint8_t* data, std::size_t size) {
  return socket ? ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(fd, data, size);
}

bool peer_gone(ssize_t written) {
  return written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

void Outbox::segment(std::size_t split, std::chrono::milliseconds glue) {
  split_ = split;
  glue_ = glue;
}

void Outbox::push(Clock::time_point at, Bytes bytes) {
  bytes_ += bytes.size();
  if (glue_.count() > 0) {
    // The converter sends once the line has been quiet `glue_`: bytes due
    // before the last chunk goes out join it, and it waits for them.
    if (!chunks_.empty() && chunks_.back().sent == 0 && at < chunks_.back().at) {
      Chunk& last = chunks_.back();
      last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
      last.at = std::max(last.at, at + glue_);
      return;
    }
    at += glue_;
  }
  if (!chunks_.empty() && at < chunks_.back().at) at = chunks_.back().at;
  chunks_.push_back(Chunk{at, std::move(bytes), 0});
}

void Outbox::schedule(Clock::time_point at, const Bytes& frame, const Response& response,
                      const Bytes& first) {
  at += response.hold;
  Clock::time_point reply_at = at + response.response;
  if (!first.empty()) {
    push(at, first);
    // The gap counts from the start of the first frame, and a longer response delay wins: 50 ms
    // against a gap of 20 gives 50.
    reply_at = std::max(reply_at, at + response.first_gap);
  }
  if (response.byte_gap.count() > 0) {
    for (std::uint8_t b : frame) {
      push(reply_at, Bytes{b});
      reply_at += response.byte_gap;
    }
  } else {
    push(reply_at, frame);
  }
  if (response.repeat.count() > 0) push(reply_at + response.repeat, frame);
}

std::size_t Outbox::drop_oldest(std::size_t keep) {
  std::size_t dropped = 0;
  // A chunk partly written stays: its rest would garble the next frame.
  auto oldest = chunks_.begin();
  if (oldest != chunks_.end() && oldest->sent > 0) ++oldest;
  while (bytes_ > keep && oldest != chunks_.end()) {
    dropped += oldest->bytes.size();
    bytes_ -= oldest->bytes.size();
    oldest = chunks_.erase(oldest);
  }
  return dropped;
}

bool Outbox::flush(int fd, bool socket) {
  while (due()) {
    Chunk& c = chunks_.front();
    const std::size_t left = c.bytes.size() - c.sent;
    const std::size_t piece = split_ > 0 ? std::min(split_, left) : left;
    const ssize_t n = put(fd, socket, c.bytes.data() + c.sent, piece);
    if (n < 0) return !peer_gone(n);
    c.sent += static_cast<std::size_t>(n);
    if (c.sent < c.bytes.size()) {
      // A piece of a split frame gone, the next after the converter's gap;
      // else the line is full, and the rest goes when there is room.
      if (split_ > 0 && static_cast<std::size_t>(n) == piece) c.at = Clock::now() + kSegmentGap;
      return true;
    }
    bytes_ -= c.bytes.size();
    chunks_.pop_front();
  }
  return true;
}

void Flood::start(const Bytes& frame, std::chrono::milliseconds how_long) {
  copies_.clear();
  sent_ = 0;
  if (frame.empty()) return;
  while (copies_.size() < 4096) copies_.insert(copies_.end(), frame.begin(), frame.end());
  until_ = Clock::now() + how_long;
}

bool Flood::write(int fd, bool socket) {
  for (int i = 0; i < 64 && active(); ++i) {
    const std::size_t left = copies_.size() - sent_;
    const ssize_t n = put(fd, socket, copies_.data() + sent_, left);
    if (peer_gone(n)) return false;
    if (n <= 0) break;
    // The copies end on a frame's end, so starting them over keeps frames whole.
    sent_ = (sent_ + static_cast<std::size_t>(n)) % copies_.size();
    if (static_cast<std::size_t>(n) < left) break;  // full; the rest next time
  }
  return true;
}

void Outbox::clear() {
  chunks_.clear();
  bytes_ = 0;
}

int poll_until(pollfd* fds, std::size_t count, Clock::time_point at) {
  if (at == Clock::time_point::max()) return ppoll(fds, count, nullptr, nullptr);
  const auto left = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now()).count());
  const timespec timeout{static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};
  return ppoll(fds, count, &timeout, nullptr);
}

ServerThread::ServerThread() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
}

ServerThread::~ServerThread() {
  // By now the derived part is gone, so a derived class must already have called stop() in its own
  // destructor, as its serve() uses its members.
  stop();
  close(wake_[0]);
  close(wake_[1]);
}

void ServerThread::start() {
  thread_ = std::thread([this] { serve(); });
}

void ServerThread::stop() {
  // Only the first call writes the byte.
  if (!stopping_.exchange(true)) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }
  // A thread cannot join itself, so a stop from within serve() only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Clock::time_point reply_time(int baud, int bits, std::size_t request_bytes,
                             std::size_t reply_bytes) {
  return Clock::now() + modbus::wire_time(baud, bits, request_bytes) +
         modbus::inter_frame_silence(baud, bits) + modbus::wire_time(baud, bits, reply_bytes);
}

}  // namespace zsim
