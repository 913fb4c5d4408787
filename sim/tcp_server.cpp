// Modbus TCP on loopback, as an RS-485 gateway in front of the controller
// would serve it, or RTU frames over TCP, as a transparent serial-to-Ethernet
// converter carries them: clients side by side, each request answered in
// turn.
//
// Sockets are non-blocking and every client's replies wait in its own
// outbox, so a client that stops reading holds up nobody: it is no longer
// read from once its replies pile up, and closed when they have waited
// kSendTimeout. A new client beyond kMaxClients takes the place of the one
// idle longest. The box's own quirks (segments cut or glued, idle clients
// closed, one client at a time, a gateway's transaction ids and
// exceptions) are the controller's options.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <string>
#include <vector>

#include "sim/rtu_stream.h"

namespace zsim {
namespace {

constexpr std::size_t kHeader = modbus::kMbapHeaderLength;
constexpr int kMaxLength = modbus::kMaxMbapLength;
// Replies waiting for a client before it is no longer read from.
constexpr std::size_t kMaxPendingOutput = 16 * modbus::kMaxTcpFrame;
// The kernel's send buffer of each client's socket.
constexpr int kSocketSendBuffer = 32 * 1024;

/// What a connection carries.
enum class Carried {
  kMbap,  ///< Modbus TCP
  kRtu,   ///< RTU frames, as a transparent converter passes them
};

struct Client {
  Client(int socket, Controller& controller)
      : fd(socket), rtu(controller, RtuStream::Framing::kBytes) {}
  int fd = -1;
  Bytes input;
  Outbox outbox;
  Clock::time_point last_active;   ///< last request, reply or flood sent
  Clock::time_point output_since;  ///< since when a due reply has found no room
  std::uint8_t last_transaction[2] = {0, 0};
  bool spoke = false;  ///< it sent a valid request
  Flood flood;
  RtuStream rtu;  ///< the framing of RTU over TCP
  /// A reply a re-tagging gateway holds back; when it goes out it answers
  /// the request the client sent last (its transaction id).
  std::vector<std::uint8_t> held_pdu;
  std::uint8_t held_unit = 0;
  Clock::time_point held_until{};
};

/// The MBAP frame of `pdu` for transaction `hi:lo` from `unit`, with the
/// transaction id a gateway with `quirk` puts in its replies.
Bytes framed(std::uint8_t hi, std::uint8_t lo, std::uint8_t unit,
             const std::vector<std::uint8_t>& pdu, TidQuirk quirk) {
  if (quirk != TidQuirk::kNone) {
    const int id = quirk == TidQuirk::kZero ? 0 : ((hi << 8) | lo) + 1;
    hi = static_cast<std::uint8_t>((id >> 8) & 0xff);
    lo = static_cast<std::uint8_t>(id & 0xff);
  }
  const std::size_t length = pdu.size() + 1;
  Bytes frame;
  frame.reserve(kHeader + pdu.size());
  for (std::uint8_t b :
       {hi, lo, std::uint8_t{0}, std::uint8_t{0}, static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length & 0xff), unit})
    frame.push_back(b);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

class TcpServer : public ServerThread {
 public:
  TcpServer(Controller& controller, int port, Carried carried)
      : controller_(controller), carried_(carried) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
      Clock::time_point wake = Clock::time_point::max();
      for (const Client& c : clients_) {
        short events = 0;
        const bool flooding = c.flood.active();
        if (c.outbox.bytes() < kMaxPendingOutput) events |= POLLIN;
        if (c.outbox.due() || flooding) events |= POLLOUT;
        if (flooding) wake = std::min(wake, c.flood.until());
        if (!c.held_pdu.empty()) wake = std::min(wake, c.held_until);
        if (idle_close().count() > 0) wake = std::min(wake, c.last_active + idle_close());
        fds.push_back({c.fd, events, 0});
        // Due output waits for POLLOUT, up to the send time-out; later output
        // for its time.
        if (c.outbox.due()) {
          wake = std::min(wake, c.output_since + kSendTimeout);
        } else if (!c.outbox.empty()) {
          wake = std::min(wake, c.outbox.next());
        }
      }
      if (poll_until(fds.data(), fds.size(), wake) < 0 || stopping()) continue;
      std::size_t i = 2;
      for (auto it = clients_.begin(); it != clients_.end(); ++i) {
        if (serve_client(*it, fds[i].revents)) {
          ++it;
        } else {
          close(it->fd);
          it = clients_.erase(it);
        }
      }
      if (fds[1].revents & POLLIN) accept_clients();
    }
  }

  void accept_clients() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (options().one_client && !clients_.empty()) {
        // A one-client box takes the connection and closes it at once.
        close(fd);
        continue;
      }
      if (clients_.size() >= static_cast<std::size_t>(kMaxClients)) close_idlest();
      const int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // A gateway's buffers are small: a client that stops reading is found
      // out after some thousand replies, not after the megabytes loopback's
      // own buffers would take first (however slowly the server runs).
      const int send_buffer = kSocketSendBuffer;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      Client& c = clients_.emplace_back(fd, controller_);
      c.outbox.segment(options().segment_split,
                       std::chrono::milliseconds(options().segment_glue_ms));
      c.last_active = c.output_since = Clock::now();
    }
  }

  /// Makes room: closes the oldest client that never sent a valid request,
  /// else the one idle longest, so that a stream of new connections cannot
  /// push out a master at work.
  void close_idlest() {
    auto idlest =
        std::min_element(clients_.begin(), clients_.end(), [](const Client& a, const Client& b) {
          if (a.spoke != b.spoke) return !a.spoke;
          return a.last_active < b.last_active;
        });
    close(idlest->fd);
    clients_.erase(idlest);
  }

  /// Sends what is due and reads new requests; false when the client is to
  /// be closed.
  bool serve_client(Client& client, short revents) {
    const Clock::time_point now = Clock::now();
    if (!client.held_pdu.empty() && now >= client.held_until) {
      client.outbox.push(now, framed(client.last_transaction[0], client.last_transaction[1],
                                     client.held_unit, client.held_pdu, options().tid_quirk));
      client.held_pdu.clear();
    }
    if (client.flood.active() && (revents & POLLOUT)) {
      if (!client.flood.write(client.fd, true)) return false;
      client.last_active = now;  // a flood is traffic to an idle timer
    }
    if (client.outbox.due() && !client.flood.mid_copy()) {
      const std::size_t before = client.outbox.bytes();
      if (!client.outbox.flush(client.fd, true)) return false;
      if (client.outbox.bytes() < before) client.output_since = client.last_active = now;
    }
    if (!client.outbox.due()) {
      client.output_since = now;
    } else if (now - client.output_since > kSendTimeout) {
      return false;  // it stopped reading its replies
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
      // The box drops a connection nothing has crossed for its idle time.
      return idle_close().count() == 0 || now - client.last_active < idle_close();
    }
    return receive(client);
  }

  /// Reads what the client sent and answers its complete requests; false when
  /// the connection is to be closed.
  bool receive(Client& client) {
    std::uint8_t chunk[512];
    const ssize_t n = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    client.last_active = Clock::now();
    if (carried_ == Carried::kRtu) {
      const RtuLine line{options().emulate_baud, modbus::kBits8N1, true};
      if (client.rtu.receive(chunk, static_cast<std::size_t>(n), line, client.outbox,
                             client.flood) > 0)
        client.spoke = true;
      return true;
    }
    Bytes& buf = client.input;
    buf.insert(buf.end(), chunk, chunk + n);
    while (buf.size() >= kHeader) {
      const int protocol = modbus::word_at(buf.data() + 2);
      const int length = modbus::word_at(buf.data() + 4);
      if (protocol != 0 || length < 2 || length > kMaxLength) return false;  // not Modbus
      const std::size_t total = 6 + static_cast<std::size_t>(length);
      if (buf.size() < total) break;
      client.spoke = true;
      if (!answer(client, buf.data(), total)) return false;
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
    }
    return true;
  }

  bool answer(Client& client, const std::uint8_t* frame, std::size_t len) {
    const Response response =
        controller_.handle(Link::kTcp, frame[6], frame + kHeader, len - kHeader);
    if (response.action == Response::Action::kDrop) return false;
    if (response.action != Response::Action::kReply) return true;
    if (response.retagged || !client.held_pdu.empty()) {
      // The gateway still waits for the controller: the reply it holds will
      // answer whichever request came last, and this one's own is dropped.
      client.last_transaction[0] = frame[0];
      client.last_transaction[1] = frame[1];
      if (!response.retagged) return true;
      client.held_pdu = response.pdu;
      client.held_unit = frame[6];
      client.held_until = Clock::now() + response.hold + response.response;
      return true;
    }
    const TidQuirk quirk = options().tid_quirk;
    Bytes reply = framed(frame[0], frame[1], frame[6], response.pdu, quirk);
    if (response.corrupt) {
      // TCP has no CRC: spoil what a master checks instead, the transaction
      // and protocol identifiers, keeping the length so that it reads a whole
      // frame and rejects it.
      reply[0] ^= 0xff;
      reply[1] ^= 0xff;
      reply[2] = 0xde;
      reply[3] = 0xad;
    }
    Bytes first;
    if (!response.first_pdu.empty()) {
      // A duplicate or a flood answers the previous transaction; the other
      // extra frames this one.
      const bool previous = response.first_previous;
      first = framed(previous ? client.last_transaction[0] : frame[0],
                     previous ? client.last_transaction[1] : frame[1],
                     static_cast<std::uint8_t>(frame[6] + (response.first_foreign ? 1 : 0)),
                     response.first_pdu, quirk);
    }
    client.last_transaction[0] = frame[0];
    client.last_transaction[1] = frame[1];
    if (response.flood.count() > 0) {
      client.flood.start(first, response.flood);
      return true;
    }
    // The line behind the gateway: the RTU frames are 3 bytes longer than the PDU.
    const std::size_t rtu_extra = modbus::kRtuAddressLength + modbus::kRtuCrcLength;
    client.outbox.schedule(reply_time(controller_.options().emulate_baud, modbus::kBits8N1,
                                      len - kHeader + rtu_extra, response.pdu.size() + rtu_extra),
                           reply, response, first);
    return true;
  }

  const Options& options() const { return controller_.options(); }
  std::chrono::milliseconds idle_close() const {
    return std::chrono::milliseconds(options().idle_close_ms);
  }

  Controller& controller_;
  Carried carried_;
  int listener_ = -1;
  int port_ = 0;
  std::list<Client> clients_;
};

}  // namespace

std::unique_ptr<Server> serve_tcp(Controller& controller, int port) {
  return std::make_unique<TcpServer>(controller, port, Carried::kMbap);
}

std::unique_ptr<Server> serve_rtu_over_tcp(Controller& controller, int port) {
  return std::make_unique<TcpServer>(controller, port, Carried::kRtu);
}

}  // namespace zsim
