#include <modbus/modbus.h>
#include <netdb.h>
#include <sys/socket.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/modbus_transport.h"

namespace hostrt {

namespace {

using modbus::word_at;
using Pdu = std::vector<std::uint8_t>;

// libmodbus leaves the MBAP transaction id of a raw request at zero, so a
// late reply could not be told from the awaited one. The header is built
// here with a fresh id, and replies with another id are discarded.
class TcpTransport : public ModbusTransport {
 public:
  explicit TcpTransport(const TcpSettings& s)
      : ModbusTransport(s.response_timeout_ms), settings_(s) {
    eof_is_loss_ = true;
  }

  std::string describe_line() const override {
    return "tcp " + settings_.host + ":" + std::to_string(settings_.port);
  }

 protected:
  // libmodbus reports a name that does not resolve as a refused connection.
  bool precheck() override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(settings_.host.c_str(), nullptr, &hints, &found);
    if (found) freeaddrinfo(found);
    if (rc == 0) return true;
    error_ = describe_line() + ": cannot resolve host: " + gai_strerror(rc);
    return false;
  }
  modbus_t* make_context() override {
    return modbus_new_tcp_pi(settings_.host.c_str(), std::to_string(settings_.port).c_str());
  }
  LineStatus prepare(int, const Request& request) override {
    // A second frame for a request already answered, come before this one
    // goes out: that answer was doubtful, as on a serial line.
    // A few looks (a flood is counted by the exchange, within its deadline).
    for (int look = 0; look < 16 && read_some(input_, Clock::now()) > 0; ++look) {
    }
    long doubtful = -1;
    const LineStatus taken = take_frames([&](std::uint16_t id, std::uint8_t, Pdu&&) {
      if (answered_[id]) doubtful = id;
      count_discarded(1, 0);
      return false;
    });
    if (taken != LineStatus::kOk) return taken;
    // A read now would complete a round built on that answer; a write's echo
    // stands alone.
    if (doubtful >= 0 && request.kind == RequestKind::kRead) return doubt(doubtful);
    return LineStatus::kOk;
  }
  bool send_request(int unit, const std::vector<std::uint8_t>& pdu) override {
    ++transaction_;
    answered_[transaction_] = false;  // the ids wrap round
    std::vector<std::uint8_t> adu;
    put_word(adu, transaction_);
    put_word(adu, 0);
    put_word(adu, static_cast<int>(pdu.size() + 1));
    adu.push_back(static_cast<std::uint8_t>(unit));
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    const ssize_t n = ::send(modbus_get_socket(ctx_), adu.data(), adu.size(), MSG_NOSIGNAL);
    observe(LineEvent::Kind::kSent, adu.data(), adu.size());
    return n == static_cast<ssize_t>(adu.size());
  }
  LineStatus receive(Exchange& x, std::vector<std::uint8_t>& pdu) override {
    bool found = false;
    long doubtful = -1;
    std::uint8_t from = 0;
    for (;;) {
      const LineStatus taken = take_frames([&](std::uint16_t id, std::uint8_t unit, Pdu&& body) {
        if (id != transaction_) {
          // A late reply to an earlier request: expected after a time-out,
          // a doubt when that request was answered.
          if (answered_[id]) doubtful = id;
          count_discarded(1, 0);
          return false;
        }
        found = true;
        from = unit;
        pdu = std::move(body);
        return true;
      });
      if (taken != LineStatus::kOk) return taken;
      if (doubtful >= 0) return doubt(doubtful);
      if (found) break;
      // Whatever streams in, the exchange ends at its deadline.
      const Clock::time_point until = x.heard ? x.deadline : x.silent_until;
      const int n = Clock::now() >= until ? 0 : read_some(input_, until);
      if (n < 0) return lost();
      if (n == 0) return leave(LineStatus::kTimeout, "no reply within the time-out");
      x.heard = true;
    }
    x.replied_at = Clock::now();
    if (from != x.unit) {
      return fail(LineStatus::kMalformed,
                  "reply from unit " + std::to_string(from) + ", not " + std::to_string(x.unit));
    }
    return LineStatus::kOk;
  }
  LineStatus settle(LineStatus status, const Exchange&, Clock::time_point listen) override {
    if (status != LineStatus::kOk) return status;
    // A second frame with this request's id, come while this controller
    // would usually still be answering: the one taken may have been a decoy.
    // A stream keeps its frames apart and in order, so there is no silence
    // to keep: what is already here is looked at, and no more.
    const Clock::time_point until = std::max(Clock::now(), listen);
    bool repeated = false;
    long doubtful = -1;
    for (bool looked = false;; looked = true) {
      const LineStatus taken = take_frames([&](std::uint16_t id, std::uint8_t, Pdu&&) {
        repeated = repeated || id == transaction_;
        if (answered_[id]) doubtful = id;
        count_discarded(1, 0);
        return false;
      });
      if (taken != LineStatus::kOk) return taken;
      if (repeated) {
        return leave(LineStatus::kLate,
                     "a second reply with this request's transaction id followed: the one taken "
                     "may not have been the controller's");
      }
      if (doubtful >= 0) return doubt(doubtful);
      if (looked && Clock::now() >= until) break;
      const int n = read_some(input_, until);
      if (n < 0) return lost();
      if (n == 0) break;
    }
    answered_[transaction_] = true;
    return status;
  }
  // The connection is fresh: no earlier connection's bytes come on it, and
  // every reply names its request's transaction id. A frame ahead of the
  // real reply with this request's id is still possible (a decoy, a gateway
  // that re-tags): in a round, the real reply is found by the next exchange
  // as a second frame for an answered id, and the round fails.
  Clock::time_point first_read_listen_until(const Exchange& x) const override {
    return x.replied_at;
  }
  void on_close() override {
    input_.clear();
    answered_.reset();
  }

 private:
  /// Takes the whole frames waiting in `input_`, oldest first, handing each
  /// (transaction id, unit, PDU) to `take` until it returns true. kOk, or
  /// kDisconnected when the stream is out of step.
  template <class Take>
  LineStatus take_frames(Take take) {
    while (input_.size() >= modbus::kMbapHeaderLength) {
      const int protocol = word_at(input_.data() + 2);
      const int length = word_at(input_.data() + 4);
      if (protocol != 0 || length < 2 || length > modbus::kMaxMbapLength) {
        // Out of step with the stream: only a new connection resynchronises.
        count_discarded(0, 1);
        return fail(LineStatus::kDisconnected,
                    "the peer answered with something that is not Modbus TCP; reconnecting");
      }
      const std::size_t total = 6 + static_cast<std::size_t>(length);
      if (input_.size() < total) break;
      const std::uint16_t id = word_at(input_.data());
      const std::uint8_t unit = input_[6];
      std::vector<std::uint8_t> body(input_.begin() + modbus::kMbapHeaderLength,
                                     input_.begin() + static_cast<long>(total));
      input_.erase(input_.begin(), input_.begin() + static_cast<long>(total));
      if (take(id, unit, std::move(body))) break;
    }
    return LineStatus::kOk;
  }

  /// Ends the exchange with `status` and leaves the connection: whatever
  /// is still on its way (the rest of a dripping reply, a late one, one a
  /// gateway would hand to the next request as its own, the rest of a
  /// stream that carried a doubtful frame) stays with it, and the next
  /// exchange starts on a new one.
  LineStatus leave(LineStatus status, const std::string& what) {
    fail(status, what);
    close();
    return status;
  }
  /// A second frame for transaction `id`, whose reply was delivered.
  LineStatus doubt(long id) {
    return leave(LineStatus::kLate,
                 "a second reply came for transaction " + std::to_string(id) +
                     ", already answered: that answer may have been another request's, so the "
                     "round is given up");
  }
  LineStatus lost() {
    return fail(LineStatus::kDisconnected, std::string("line lost: ") + std::strerror(errno));
  }

  TcpSettings settings_;
  std::uint16_t transaction_ = 0;
  /// The transactions of this connection whose replies were delivered: a
  /// second frame for one of them, whenever it comes, means the reply
  /// delivered may have been another's.
  std::bitset<1 << 16> answered_;
  std::vector<std::uint8_t> input_;  ///< received, not yet taken
};

}  // namespace

std::unique_ptr<ModbusTransport> make_tcp_transport(const TcpSettings& settings) {
  return std::make_unique<TcpTransport>(settings);
}

}  // namespace hostrt
