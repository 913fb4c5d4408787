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

void Outbox::push(Clock::time_point at, Bytes bytes) {
  if (!chunks_.empty() && at < chunks_.back().at) at = chunks_.back().at;
  bytes_ += bytes.size();
  chunks_.push_back(Chunk{at, std::move(bytes), 0});
}

void Outbox::schedule(Clock::time_point at, const Bytes& frame, const Response& response,
                      const Bytes& first) {
  at += response.hold;
  Clock::time_point reply_at = at + response.response;
  if (!first.empty()) {
    push(at, first);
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
    const ssize_t n = socket ? ::send(fd, c.bytes.data() + c.sent, c.bytes.size() - c.sent,
                                      MSG_NOSIGNAL | MSG_DONTWAIT)
                             : ::write(fd, c.bytes.data() + c.sent, c.bytes.size() - c.sent);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.sent += static_cast<std::size_t>(n);
    if (c.sent < c.bytes.size()) return true;  // full: the rest when there is room
    bytes_ -= c.bytes.size();
    chunks_.pop_front();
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
  stop();
  close(wake_[0]);
  close(wake_[1]);
}

void ServerThread::start() {
  thread_ = std::thread([this] { serve(); });
}

void ServerThread::stop() {
  if (!stopping_.exchange(true)) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Clock::time_point reply_time(int baud, int bits, std::size_t request_bytes,
                             std::size_t reply_bytes) {
  return Clock::now() + modbus::wire_time(baud, bits, request_bytes) +
         modbus::inter_frame_silence(baud, bits) + modbus::wire_time(baud, bits, reply_bytes);
}

}  // namespace zsim
