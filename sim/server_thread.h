// What the simulator's servers share: a serving thread that a pipe wakes for
// stopping, an outbox that sends replies at their time (cut into segments as
// a serial-to-Ethernet converter cuts them), and a flood of stale frames.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include "sim/simulator.h"

namespace zsim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

/// Replies waiting to go out, each at its time: the emulated line speed and
/// the timing faults delay a reply without holding up the serving thread.
class Outbox {
 public:
  /// Cuts what goes out as a converter in front of a serial line does: each
  /// write at most `split` bytes, kSegmentGap apart (0: whole chunks); bytes
  /// held `glue` after they are due, and bytes falling due meanwhile sent
  /// in the same write (0: at once, alone).
  void segment(std::size_t split, std::chrono::milliseconds glue);
  /// Queues `bytes` to go out at `at`, after everything queued before.
  void push(Clock::time_point at, Bytes bytes);
  /// Queues `frame` as `response` says, the reply starting at `at`: held
  /// back, dripped, or after `first` (the response's first frame, framed).
  void schedule(Clock::time_point at, const Bytes& frame, const Response& response,
                const Bytes& first);
  /// Writes what is due to `fd` without blocking; false when the peer is gone.
  bool flush(int fd, bool socket);
  bool empty() const { return chunks_.empty(); }
  /// Whether something is due now.
  bool due() const { return !chunks_.empty() && chunks_.front().at <= Clock::now(); }
  /// When the next chunk is due.
  Clock::time_point next() const { return chunks_.front().at; }
  std::size_t bytes() const { return bytes_; }
  void clear();
  /// Drops whole chunks from the front until at most `keep` bytes wait;
  /// returns how many bytes went.
  std::size_t drop_oldest(std::size_t keep);

 private:
  struct Chunk {
    Clock::time_point at;
    Bytes bytes;
    std::size_t sent = 0;
  };
  std::deque<Chunk> chunks_;
  std::size_t bytes_ = 0;
  std::size_t split_ = 0;
  std::chrono::milliseconds glue_{0};
};

/// A flood of stale frames: copies of one frame without pause until its
/// time is up, the copy on its way sent whole.
class Flood {
 public:
  /// Floods copies of `frame` for `how_long` from now.
  void start(const Bytes& frame, std::chrono::milliseconds how_long);
  /// Whether copies are still to go: its time is not up, or a copy is half sent.
  bool active() const { return !copies_.empty() && (Clock::now() < until_ || sent_ > 0); }
  Clock::time_point until() const { return until_; }
  /// Whether a block of copies is part way out: nothing else may go between.
  bool mid_copy() const { return sent_ > 0; }
  /// Writes copies while `fd` takes them; false when the peer is gone.
  bool write(int fd, bool socket);

 private:
  Bytes copies_;          ///< copies of the frame, some KiB
  std::size_t sent_ = 0;  ///< so much of `copies_` is on its way
  Clock::time_point until_{};
};

/// poll() on FDS until one is ready or until `at` (Clock::time_point::max():
/// no limit), to the nanosecond: poll()'s whole milliseconds held every reply
/// up to a millisecond past its wire time, a fifth of an exchange at 115200
/// baud. Returns what ppoll() returns.
int poll_until(pollfd* fds, std::size_t count, Clock::time_point at);

class ServerThread : public Server {
 public:
  ServerThread();
  ~ServerThread() override;
  /// Stops and joins the serving thread; safe to call more than once.
  void stop() override;

 protected:
  /// Starts `serve()` on the thread; call once the derived object is ready.
  void start();
  /// The serving loop; returns once `stopping()`.
  virtual void serve() = 0;
  bool stopping() const { return stopping_.load(); }
  /// Read end of the wake-up pipe: readable once stop() is called.
  int wake_fd() const { return wake_[0]; }

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// When a reply can have reached the master on a line at `baud` (`bits` a
/// character): after the request's wire time, the silence that ends it and
/// the reply's own wire time (sizes of the RTU frames); now without a speed.
Clock::time_point reply_time(int baud, int bits, std::size_t request_bytes,
                             std::size_t reply_bytes);

/// Throws std::system_error for the failed call `what` with errno.
[[noreturn]] void throw_errno(const char* what);

}  // namespace zsim
