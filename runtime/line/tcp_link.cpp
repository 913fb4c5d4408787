// A TCP connection to a Modbus TCP server, a gateway or a serial-to-Ethernet
// converter: the set-up bounded by the response time-out, and a connection
// the peer closed while idle found before a request is lost on it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/line/link.h"

namespace hostrt {

namespace {

class TcpLink : public Link {
 public:
  explicit TcpLink(const TcpSettings& s) : settings_(s) {}
  ~TcpLink() override { close(); }

  bool open(std::chrono::milliseconds timeout, std::string& error) override {
    if (fd_ >= 0) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc =
        getaddrinfo(settings_.host.c_str(), std::to_string(settings_.port).c_str(), &hints, &found);
    if (rc != 0) {
      error = describe() + ": cannot resolve host: " + gai_strerror(rc);
      return false;
    }
    std::string why = "no address";
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) connect_to(a, timeout, why);
    freeaddrinfo(found);
    if (fd_ < 0) {
      error = describe() + ": " + why;
      return false;
    }
    return true;
  }

  void close() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

  bool is_open() const override { return fd_ >= 0; }
  int descriptor() const override { return fd_; }
  std::string describe() const override {
    return "tcp " + settings_.host + ":" + std::to_string(settings_.port);
  }

  bool closed_while_idle() override {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    if (gone) close();
    return gone;
  }

 protected:
  long write_some(const std::uint8_t* bytes, std::size_t size) override {
    return static_cast<long>(::send(fd_, bytes, size, MSG_NOSIGNAL));
  }
  bool eof_is_loss() const override { return true; }

 private:
  void connect_to(const addrinfo* a, std::chrono::milliseconds timeout, std::string& why) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      return;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      ::close(fd);
      return;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (ready == 0) {
      why = "connect timed out after " + std::to_string(timeout.count()) +
            " ms (nothing answered at that address and port: check the gateway's address, "
            "port and network)";
    } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      why = std::strerror(errno);
    } else if (err != 0) {
      why = std::strerror(err);
    } else {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return;
    }
    ::close(fd);
  }

  TcpSettings settings_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Link> make_tcp_link(const TcpSettings& settings) {
  return std::make_unique<TcpLink>(settings);
}

}  // namespace hostrt
