// What the simulator's servers share: a serving thread that a pipe wakes for
// stopping, and the line-speed delay of a reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "sim/simulator.h"

namespace zsim {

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
  /// Holds a reply back for its time on the line when a line speed is
  /// emulated: the request's wire time, the silence that ends it and the
  /// reply's own wire time (sizes of the RTU frames).
  static void emulate_line(const Controller& controller, std::size_t request_bytes,
                           std::size_t reply_bytes);

 private:
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// Throws std::system_error for the failed call `what` with errno.
[[noreturn]] void throw_errno(const char* what);

}  // namespace zsim
