// A TCP server on the loopback address for the tool's tests: each
// connection handed to the test's own peer in turn.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

/// A socket listening on 127.0.0.1 at a free port, which `port` names.
inline int loopback_listener(int& port, int backlog = 4) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, backlog);
  socklen_t length = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return listener;
}

/// A TCP server on 127.0.0.1 at a free port that hands each connection to
/// `serve` in turn, until it is destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this, serve] {
      for (int c; (c = accept(listener_, nullptr, nullptr)) >= 0; close(c)) serve(c);
    });
  }
  ~LoopbackServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};
