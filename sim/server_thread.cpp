#include "sim/server_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zsim {

void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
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

void ServerThread::emulate_line(const Controller& controller, std::size_t request_bytes,
                                std::size_t reply_bytes) {
  const int baud = controller.options().emulate_baud;
  if (baud <= 0) return;
  std::this_thread::sleep_for(modbus::wire_time(baud, modbus::kBits8N1, request_bytes) +
                              modbus::inter_frame_silence(baud, modbus::kBits8N1) +
                              modbus::wire_time(baud, modbus::kBits8N1, reply_bytes));
}

}  // namespace zsim
