// Modbus TCP on loopback: any number of clients, one request at a time, as
// an RS-485 gateway in front of the controller would serve them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sim/server_thread.h"

namespace zsim {
namespace {

constexpr std::size_t kHeader = modbus::kMbapHeaderLength;
constexpr int kMaxLength = modbus::kMaxMbapLength;
constexpr int kMaxClients = 16;

struct Client {
  int fd = -1;
  std::vector<std::uint8_t> buffer;
};

class TcpServer : public ServerThread {
 public:
  TcpServer(Controller& controller, int port) : controller_(controller) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw_errno("socket");
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, kMaxClients) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      const int saved = errno;
      close(listener_);
      errno = saved;
      throw_errno("bind 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    start();
  }

  ~TcpServer() override {
    stop();
    for (Client& c : clients_) close(c.fd);
    close(listener_);
  }

  std::string endpoint() const override { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() override {
    while (!stopping()) {
      std::vector<pollfd> fds = {{wake_fd(), POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 || stopping()) continue;
      if (fds[1].revents & POLLIN) accept_client();
      // Walk backwards so that closing a client keeps the others' indices.
      for (std::size_t i = fds.size(); i-- > 2;) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          if (!receive(clients_[i - 2])) {
            close(clients_[i - 2].fd);
            clients_.erase(clients_.begin() + static_cast<long>(i - 2));
          }
        }
      }
    }
  }

  void accept_client() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients) {
      close(fd);
      return;
    }
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    clients_.push_back(Client{fd, {}});
  }

  /// Reads what the client sent and answers its complete requests; false when
  /// the connection is to be closed.
  bool receive(Client& client) {
    std::uint8_t chunk[512];
    const ssize_t n = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    std::vector<std::uint8_t>& buf = client.buffer;
    buf.insert(buf.end(), chunk, chunk + n);
    while (buf.size() >= kHeader) {
      const int protocol = (buf[2] << 8) | buf[3];
      const int length = (buf[4] << 8) | buf[5];
      if (protocol != 0 || length < 2 || length > kMaxLength) return false;  // not Modbus
      const std::size_t total = 6 + static_cast<std::size_t>(length);
      if (buf.size() < total) break;
      if (!answer(client.fd, buf.data(), total)) return false;
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
    }
    return true;
  }

  bool answer(int fd, const std::uint8_t* frame, std::size_t len) {
    const Response response =
        controller_.handle(Link::kTcp, frame[6], frame + kHeader, len - kHeader);
    if (response.action == Response::Action::kDrop) return false;
    if (response.action != Response::Action::kReply) return true;
    const std::size_t length = response.pdu.size() + 1;
    std::vector<std::uint8_t> reply = {frame[0],
                                       frame[1],
                                       0,
                                       0,
                                       static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length & 0xff),
                                       frame[6]};
    reply.insert(reply.end(), response.pdu.begin(), response.pdu.end());
    if (response.corrupt) {
      // TCP has no CRC: spoil what a master checks instead, the transaction
      // and protocol identifiers, keeping the length so that it reads a whole
      // frame and rejects it.
      reply[0] ^= 0xff;
      reply[1] ^= 0xff;
      reply[2] = 0xde;
      reply[3] = 0xad;
    }
    // The line behind the gateway: the RTU frames are 3 bytes longer than the PDU.
    emulate_line(controller_, len - kHeader + 3, response.pdu.size() + 3);
    std::size_t done = 0;
    while (done < reply.size()) {
      const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  Controller& controller_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<Client> clients_;
};

}  // namespace

std::unique_ptr<Server> serve_tcp(Controller& controller, int port) {
  return std::make_unique<TcpServer>(controller, port);
}

}  // namespace zsim
