// The line's rules against a far end scripted request by request: each row
// of a table is a run of exchanges whose answers (right, silent, spoilt,
// refused, doubled, re-tagged, hung up) are fixed beforehand, and each step
// checks what the line gave, how many requests the far end heard (the cost
// of agreement and read backs), and how many connections it took. A rule
// broken alone changes one of those, whatever the machine's speed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/protocol.h"
#include "runtime/line/line.h"
#include "tests/line_support.h"
#include "tests/loopback_server.h"
#include "tests/pty_peer.h"

namespace {

using hostrt::LineStatus;
using hostrt::RequestKind;
using line_support::Link;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kUnit = 1;
// Long enough that a loaded machine answers within it: a rule broken shows
// as a count or a status, never as a race with the clock.
constexpr int kTimeoutMs = 300;
constexpr int kBaud = 115200;
/// How long a flood lasts: twice the two guards of a line of kTimeoutMs.
constexpr int kFloodMs = 1500;

/// What the far end does with one request.
enum class Answer {
  kRight,      ///< the right answer (a read: the register's value)
  kSilent,     ///< nothing
  kSpoilt,     ///< a whole frame that answers no request sent (a byte count not asked for)
  kRefused,    ///< a Modbus exception
  kEchoOther,  ///< a single write taken, its echo naming another value
  kTwice,      ///< the right answer and the same again right behind it
  kAfterLast,  ///< the right answer and the last one sent again right behind it
  kOtherId,    ///< TCP: a frame under an id never sent, then the right answer
  kId0,        ///< TCP: the right answer under transaction id 0
  kIdPlus1,    ///< TCP: the right answer under the request's id plus one
  kHangUp,     ///< TCP: the connection closed instead of an answer
  kGarbage,    ///< TCP: bytes that are not Modbus TCP
  kFlood,      ///< RTU: a byte that makes no frame every few ms, for kFloodMs
};

/// One answer: what, and for a read the value it gives (0: the register's).
struct Scripted {
  Answer answer = Answer::kRight;
  std::uint16_t value = 0;
};

using pty_peer::with_crc;

void put(Bytes& out, int word) {
  out.push_back(static_cast<std::uint8_t>((word >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

/// The far end of an RTU line (a pty) or of a Modbus TCP connection (a
/// loopback listener), answering each request by the script, then rightly.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(Link link) : link_(link) {
    fd_ = link == Link::kRtu ? pty_peer::open_far_end(path_) : -1;
    if (link == Link::kTcp) listener_ = loopback_listener(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
  }

  std::unique_ptr<hostrt::Line> line(int timeout_ms = kTimeoutMs) const {
    if (link_ == Link::kRtu) {
      hostrt::SerialSettings s;
      s.path = path_;
      s.baud = kBaud;
      s.response_timeout_ms = timeout_ms;
      return hostrt::make_rtu_transport(s);
    }
    hostrt::TcpSettings s;
    s.port = port_;
    s.response_timeout_ms = timeout_ms;
    return hostrt::make_tcp_transport(s);
  }

  void script(std::vector<Scripted> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  void set(int address, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[address] = value;
  }
  int heard() const { return heard_; }
  int connections() const { return connections_; }

  /// Sends the last answer again, unasked: a frame for a request already
  /// answered. Returns once it is on its way.
  void repeat_last() { order(Order::kRepeat); }
  /// Closes the connection while nothing is asked (a gateway's idle time-out).
  void hang_up() { order(Order::kHangUp); }

 private:
  enum class Order { kNone, kRepeat, kHangUp };

  void order(Order o) {
    order_ = o;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (order_ != Order::kNone && Clock::now() < until)
      std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(order_, Order::kNone) << "the peer did not carry out an order";
  }

  void serve() {
    Bytes in;
    while (!stop_) {
      if (link_ == Link::kTcp && fd_ < 0) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) {
          if (order_ == Order::kHangUp) order_ = Order::kNone;
          continue;
        }
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Each answer on its way at once, not held for the master's ack.
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        in.clear();
        continue;
      }
      if (order_ == Order::kRepeat) {
        send(last_);
        order_ = Order::kNone;
      } else if (order_ == Order::kHangUp) {
        if (link_ == Link::kTcp) hang_up_now();
        order_ = Order::kNone;
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      std::uint8_t chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        if (link_ == Link::kTcp) hang_up_now();
        continue;
      }
      in.insert(in.end(), chunk, chunk + n);
      for (std::size_t length; (length = request_length(in)) > 0 && in.size() >= length;) {
        const Bytes request(in.begin(), in.begin() + static_cast<long>(length));
        in.erase(in.begin(), in.begin() + static_cast<long>(length));
        answer(request);
        if (fd_ < 0) break;
      }
    }
  }

  void hang_up_now() {
    ::close(fd_);
    fd_ = -1;
  }

  std::size_t request_length(const Bytes& in) const {
    if (link_ == Link::kRtu) return modbus::rtu_request_length(in.data(), in.size());
    if (in.size() < 6) return 0;
    return 6 + modbus::word_at(&in[4]);
  }

  void answer(const Bytes& request) {
    // The request's PDU, and its transaction id on TCP.
    const std::size_t head = link_ == Link::kRtu ? 1 : modbus::kMbapHeaderLength;
    const Bytes pdu(request.begin() + static_cast<long>(head),
                    request.end() - (link_ == Link::kRtu ? 2 : 0));
    const int id = link_ == Link::kTcp ? modbus::word_at(request.data()) : -1;
    Scripted s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!script_.empty()) {
        s = script_.front();
        script_.pop_front();
      }
    }
    ++heard_;
    const std::uint8_t function = pdu[0];
    const int address = modbus::word_at(&pdu[1]);
    Bytes reply;
    if (s.answer == Answer::kRefused) {
      reply = {static_cast<std::uint8_t>(function | modbus::kExceptionBit),
               modbus::kSlaveDeviceFailure};
    } else if (function == modbus::kReadHoldingRegisters) {
      const int count = modbus::word_at(&pdu[3]);
      reply = {function, static_cast<std::uint8_t>(2 * count)};
      for (int i = 0; i < count; ++i)
        put(reply, i == 0 && s.value != 0 ? s.value : get(address + i));
    } else if (function == modbus::kWriteSingleRegister) {
      set(address, modbus::word_at(&pdu[3]));
      reply = pdu;
      if (s.answer == Answer::kEchoOther) reply[4] = static_cast<std::uint8_t>(reply[4] + 5);
    } else {
      const int count = modbus::word_at(&pdu[3]);
      for (int i = 0; i < count; ++i) set(address + i, modbus::word_at(&pdu[6 + 2 * i]));
      reply.assign(pdu.begin(), pdu.begin() + 5);
    }
    switch (s.answer) {
      case Answer::kSilent:
        return;
      case Answer::kHangUp:
        hang_up_now();
        return;
      case Answer::kFlood:
        for (const auto until = Clock::now() + milliseconds(kFloodMs); Clock::now() < until;) {
          send({0xFF});
          std::this_thread::sleep_for(milliseconds(5));
        }
        return;
      case Answer::kGarbage:
        send({0, 1, 0, 7, 0, 3, kUnit, 3, 0});
        return;
      case Answer::kSpoilt:
        // A whole frame (its CRC good) whose byte count is not the request's.
        reply[1] = static_cast<std::uint8_t>(reply[1] + 2);
        reply.insert(reply.end(), {0, 0});
        send(frame(reply, id));
        return;
      case Answer::kOtherId: {
        Bytes other = reply;
        if (function == modbus::kReadHoldingRegisters) other[2] = other[3] = 0xDE;
        send(frame(other, 0x7777));
        break;
      }
      case Answer::kId0:
        send(frame(reply, 0));
        return;
      case Answer::kIdPlus1:
        send(frame(reply, (id + 1) & 0xFFFF));
        return;
      default:
        break;
    }
    const Bytes before = last_;
    last_ = frame(reply, id);
    if (s.answer == Answer::kTwice || s.answer == Answer::kAfterLast) {
      Bytes both = last_;
      const Bytes& behind = s.answer == Answer::kTwice ? last_ : before;
      both.insert(both.end(), behind.begin(), behind.end());
      send(both);
    } else {
      send(last_);
    }
  }

  Bytes frame(const Bytes& pdu, int id) const {
    if (link_ == Link::kRtu) {
      Bytes f = {static_cast<std::uint8_t>(kUnit)};
      f.insert(f.end(), pdu.begin(), pdu.end());
      return with_crc(f);
    }
    Bytes f;
    put(f, id);
    put(f, 0);
    put(f, static_cast<int>(pdu.size() + 1));
    f.push_back(kUnit);
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
  }

  std::uint16_t get(int address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = registers_.find(address);
    return it == registers_.end() ? line_support::marker(address) : it->second;
  }

  void send(const Bytes& bytes) {
    if (fd_ >= 0 && !bytes.empty() && ::write(fd_, bytes.data(), bytes.size()) < 0) {
      ADD_FAILURE() << "peer write failed";
    }
  }

  Link link_;
  int fd_ = -1;
  int listener_ = -1;
  int port_ = 0;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<Order> order_{Order::kNone};
  std::atomic<int> heard_{0};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::deque<Scripted> script_;
  std::map<int, std::uint16_t> registers_;
  Bytes last_;
};

/// What a step does.
enum class Do {
  kRead,           ///< reads `address`
  kWrite,          ///< writes `value` to `address` with a single write
  kWriteMultiple,  ///< writes `value` to `address` with a multiple write
  kReopen,         ///< closes the line and opens it again
  kRepeat,         ///< the peer sends its last answer again, unasked
  kHangUp,         ///< the peer closes the connection while nothing is asked
};

/// One step and what must come of it.
struct Step {
  Do what;
  int address = 0;
  std::uint16_t value = 0;  ///< written; for a read, what it must give when kOk
  LineStatus status = LineStatus::kOk;
  int heard = -1;          ///< requests the peer has heard after it, in all (-1: not checked)
  int connections = -1;    ///< TCP: connections taken, in all (-1: not checked)
  const char* error = "";  ///< a part of last_error() after it
  bool guarded = false;    ///< it waited at least a guard of silence first
};

struct Case {
  const char* name;
  std::vector<Link> links;
  std::vector<Scripted> script;
  std::vector<Step> steps;
};

constexpr LineStatus kOk = LineStatus::kOk;
constexpr LineStatus kLate = LineStatus::kLate;
constexpr LineStatus kTimeout = LineStatus::kTimeout;
const std::vector<Link> kBoth = {Link::kRtu, Link::kTcp};
const std::vector<Link> kRtuOnly = {Link::kRtu};
const std::vector<Link> kTcpOnly = {Link::kTcp};

constexpr std::uint16_t kA = 7, kB = 8, kC = 9;  // values a read is scripted to give
constexpr int kReg = 21, kOther = 22;
/// The register's own value when no answer names one.
const std::uint16_t kHeld = line_support::marker(kReg);
const std::uint16_t kOtherHeld = line_support::marker(kOther);

void run(const Case& c, Link link) {
  SCOPED_TRACE(std::string(c.name) + " on " + line_support::link_name(link));
  ScriptedPeer peer(link);
  peer.script(c.script);
  auto line = peer.line();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    hostrt::Reply reply;
    LineStatus status = kOk;
    const Clock::time_point begin = Clock::now();
    switch (s.what) {
      case Do::kRead:
        status =
            line->exchange(kUnit, line_support::make_request(RequestKind::kRead, s.address), reply);
        break;
      case Do::kWrite:
        status = line->exchange(
            kUnit, line_support::make_request(RequestKind::kWriteSingle, s.address, {s.value}),
            reply);
        break;
      case Do::kWriteMultiple:
        status = line->exchange(
            kUnit, line_support::make_request(RequestKind::kWriteMultiple, s.address, {s.value}),
            reply);
        break;
      case Do::kReopen:
        line->close();
        ASSERT_TRUE(line->open()) << line->last_error();
        break;
      case Do::kRepeat:
        peer.repeat_last();
        std::this_thread::sleep_for(milliseconds(20));  // on its way to the master
        break;
      case Do::kHangUp:
        peer.hang_up();
        std::this_thread::sleep_for(milliseconds(20));
        break;
    }
    const auto took = Clock::now() - begin;
    EXPECT_EQ(status, s.status) << line->last_error();
    if (s.what == Do::kRead && s.status == kOk && status == kOk) {
      EXPECT_EQ(reply.value, s.value);
    }
    if (s.heard >= 0) {
      EXPECT_EQ(peer.heard(), s.heard) << "requests heard";
    }
    if (s.connections >= 0 && link == Link::kTcp) {
      EXPECT_EQ(peer.connections(), s.connections) << "connections taken";
    }
    EXPECT_NE(line->last_error().find(s.error), std::string::npos) << line->last_error();
    if (s.guarded && link == Link::kRtu) {
      EXPECT_GE(took, line->guard_time()) << "no guard was kept";
    }
  }
}

// ---- reads taken by agreement ----------------------------------------------

const Case kAgreement[] = {
    {"a value the register gave last is taken on one read",
     kBoth,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2}, {Do::kRead, kReg, kHeld, kOk, 3}}},
    {"a value that moved is read again and taken when two agree",
     kBoth,
     {{Answer::kRight, kA}, {Answer::kRight, kA}, {Answer::kRight, kB}, {Answer::kRight, kB}},
     {{Do::kRead, kReg, kA, kOk, 2}, {Do::kRead, kReg, kB, kOk, 4}}},
    {"a register never read on a unit in step is read twice",
     kBoth,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2}, {Do::kRead, kOther, kOtherHeld, kOk, 4}}},
    {"two that disagree: the third is taken when it agrees with the second",
     kBoth,
     {{Answer::kRight, kA}, {Answer::kRight, kB}, {Answer::kRight, kB}, {Answer::kRight, kB}},
     {{Do::kRead, kReg, kB, kOk, 3, 2, "", true}, {Do::kRead, kReg, kB, kOk, 4}}},
    {"two that disagree: a third like the first only is not taken",
     kBoth,
     {{Answer::kRight, kA}, {Answer::kRight, kB}, {Answer::kRight, kA}},
     {{Do::kRead, kReg, 0, kLate, 3, 2, "read three times"}}},
    {"three that all differ are not taken",
     kBoth,
     {{Answer::kRight, kA}, {Answer::kRight, kB}, {Answer::kRight, kC}},
     {{Do::kRead, kReg, 0, kLate, 3, 2}}},
};

// ---- doubt after an exchange out of step, and on opening -------------------

const Case kDoubt[] = {
    {"after a time-out the unit's next read is verified though it gives the book's value",
     kBoth,
     {{}, {}, {}, {Answer::kSilent}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRead, kReg, kHeld, kOk, 3},
      {Do::kRead, kReg, 0, kTimeout, 4},
      {Do::kRead, kReg, kHeld, kOk, 6}}},
    {"after a spoilt reply the unit's next read is verified, behind a guard",
     kBoth,
     {{}, {}, {Answer::kSpoilt}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRead, kReg, 0, LineStatus::kMalformed, 3},
      {Do::kRead, kReg, kHeld, kOk, 5, 2, "", true}}},
    {"a line opened again doubts every unit",
     kBoth,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2}, {Do::kReopen}, {Do::kRead, kReg, kHeld, kOk, 4, 2}}},
};

// ---- writes and the book ---------------------------------------------------

const Case kWrites[] = {
    {"a single write echoed records its value: reading it back costs one read",
     kBoth,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kWrite, kReg, 5, kOk, 3},
      {Do::kRead, kReg, 5, kOk, 4}}},
    {"a single write refused forgets the register: the old value is read twice",
     kBoth,
     {{}, {}, {Answer::kRefused}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kWrite, kReg, 5, LineStatus::kException, 3},
      {Do::kRead, kReg, kHeld, kOk, 5}}},
    {"a single write whose echo names another value records nothing",
     kBoth,
     {{}, {}, {Answer::kEchoOther}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kWrite, kReg, 5, kOk, 3},
      {Do::kRead, kReg, 5, kOk, 5}}},
    // Until the line knows whether its adapter echoes, a single write's
    // answer cannot be told from its echo: a read of the register goes first.
    {"a single write on a line that does not know its adapter goes after a read",
     kRtuOnly,
     {},
     {{Do::kWrite, kReg, 5, kOk, 2}, {Do::kWrite, kReg, 6, kOk, 3}}},
    {"a single write whose read before it could not tell is not sent",
     kRtuOnly,
     {{Answer::kSpoilt}},
     {{Do::kWrite, kReg, 5, LineStatus::kMalformed, 1, -1, "the write was not sent"}}},
    {"a multiple write on a unit never read is read back",
     kBoth,
     {},
     {{Do::kWriteMultiple, kReg, 5, kOk, 2}}},
    {"a multiple write on a unit out of step since is read back",
     kBoth,
     {{}, {}, {Answer::kSilent}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRead, kOther, 0, kTimeout, 3},
      {Do::kWriteMultiple, kReg, 5, kOk, 5}}},
    {"a multiple write read back holding another value is late",
     kBoth,
     {{}, {Answer::kRight, kA}},
     {{Do::kWriteMultiple, kReg, 5, kLate, 2, -1, "read back, they hold 7"}}},
    {"a multiple write on a unit in step is not read back",
     kBoth,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kWriteMultiple, kReg, 5, kOk, 3},
      {Do::kRead, kReg, 5, kOk, 4}}},
};

// ---- frames that answer something else -------------------------------------

const Case kStrays[] = {
    {"bytes waiting before a read after a clean end fail it",
     kBoth,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRepeat},
      {Do::kRead, kReg, 0, kLate, 2, -1, "", true},
      {Do::kRead, kReg, kHeld, kOk, 4}}},
    {"bytes waiting before a write after a clean end do not fail it",
     kBoth,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRepeat},
      {Do::kWrite, kReg, 5, kOk, 3, -1, "", true}}},
    // Even a value the register gave last, which one read would take.
    {"a reply with the same again right behind it is late",
     kRtuOnly,
     {{}, {}, {Answer::kTwice}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRead, kReg, 0, kLate, 3, -1, "more bytes followed the reply"}}},
    {"a reply with the same again right behind it is late",
     kTcpOnly,
     {{}, {}, {Answer::kTwice}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRead, kReg, 0, kLate, 3, -1, "a second reply with this request's transaction id"}}},
    {"a reply with an earlier answer again right behind it is late",
     kRtuOnly,
     {{}, {}, {Answer::kAfterLast}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRead, kReg, 0, kLate, 3, -1, "more bytes followed the reply"}}},
    {"a reply with an earlier answer again right behind it is late",
     kTcpOnly,
     {{}, {}, {Answer::kAfterLast}},
     {{Do::kRead, kReg, kHeld, kOk, 2},
      {Do::kRead, kReg, 0, kLate, 3, -1, "a second reply came for transaction 2"}}},
    {"a frame under an id never sent is passed over for the request's own",
     kTcpOnly,
     {{Answer::kOtherId}, {Answer::kOtherId}},
     {{Do::kRead, kReg, kHeld, kOk, 2}}},
    {"a gateway answering with id 0 is refused and named",
     kTcpOnly,
     {{Answer::kId0}},
     {{Do::kRead, kReg, 0, kTimeout, 1, 1, "transaction id 0"}}},
    {"a gateway answering with the id plus one is refused and named",
     kTcpOnly,
     {{Answer::kIdPlus1}},
     {{Do::kRead, kReg, 0, kTimeout, 1, 1, "transaction id plus one"}}},
};

// ---- a link lost, a stream spoilt, a connection closed while idle ----------

const Case kLinks[] = {
    {"a read whose connection was closed under it is asked again on a new one",
     kTcpOnly,
     {{}, {}, {Answer::kHangUp}},
     {{Do::kRead, kReg, kHeld, kOk, 2, 1}, {Do::kRead, kReg, kHeld, kOk, 5, 2}}},
    {"a write whose connection was closed under it is not sent again",
     kTcpOnly,
     {{}, {}, {Answer::kHangUp}},
     {{Do::kRead, kReg, kHeld, kOk, 2, 1}, {Do::kWrite, kReg, 5, LineStatus::kDisconnected, 3, 1}}},
    {"a stream of garbage is left, not asked again",
     kTcpOnly,
     {{}, {}, {Answer::kGarbage}},
     {{Do::kRead, kReg, kHeld, kOk, 2, 1},
      {Do::kRead, kReg, 0, LineStatus::kMalformed, 3, 1, "not Modbus TCP"}}},
    {"a connection the gateway closed while idle is opened again for the next write",
     kTcpOnly,
     {},
     {{Do::kRead, kReg, kHeld, kOk, 2, 1},
      {Do::kHangUp},
      {Do::kWrite, kReg, 5, kOk, 3, 2},
      {Do::kRead, kReg, 5, kOk, 5, 2}}},
};

class LineScripted : public ::testing::TestWithParam<Link> {
 protected:
  template <std::size_t N>
  void run_all(const Case (&cases)[N]) {
    int ran = 0;
    for (const Case& c : cases) {
      for (Link link : c.links) {
        if (link != GetParam()) continue;
        run(c, link);
        ++ran;
      }
    }
    if (ran == 0) GTEST_SKIP() << "no case on this link";
  }
};

TEST_P(LineScripted, ReadsAreTakenByAgreement) { run_all(kAgreement); }
TEST_P(LineScripted, AnExchangeOutOfStepOrAnOpeningMakesTheNextReadVerified) { run_all(kDoubt); }
TEST_P(LineScripted, WritesKeepTheBookToWhatTheUnitAnswered) { run_all(kWrites); }
TEST_P(LineScripted, FramesThatMayAnswerSomethingElseAreNeverTaken) { run_all(kStrays); }
TEST_P(LineScripted, LostLinksAreAskedAgainOnlyWhereHarmless) { run_all(kLinks); }

// A unit never read in step stays doubtful after a single write's echo: the
// echo says what one register holds, not that the unit answers in step, so
// a read back of that register is still verified.
const Case kEchoKeepsDoubt[] = {
    // RTU: the write goes after a read that shows whether the adapter echoes.
    {"a single write's echo on a unit never read leaves it doubtful",
     kRtuOnly,
     {},
     {{Do::kWrite, kReg, 5, kOk, 2}, {Do::kRead, kReg, 5, kOk, 4}}},
    {"a single write's echo on a unit never read leaves it doubtful",
     kTcpOnly,
     {},
     {{Do::kWrite, kReg, 5, kOk, 1}, {Do::kRead, kReg, 5, kOk, 3}}},
};
TEST_P(LineScripted, ASingleWritesEchoLeavesTheUnitsDoubt) { run_all(kEchoKeepsDoubt); }

INSTANTIATE_TEST_SUITE_P(Lines, LineScripted, ::testing::Values(Link::kRtu, Link::kTcp),
                         [](const auto& info) { return line_support::link_name(info.param); });

// ---- the guard after bytes that made no reply ------------------------------

// A line that does not fall silent within two guards fails the request
// unsent, as noise, well before the noise itself ends.
TEST(LineGuard, ALineThatDoesNotFallSilentFailsUnsent) {
  ScriptedPeer peer(Link::kRtu);
  peer.script({{}, {}, {Answer::kFlood}});
  auto line = peer.line();
  hostrt::Reply reply;
  const auto read = line_support::make_request(RequestKind::kRead, kReg);
  ASSERT_EQ(line->exchange(kUnit, read, reply), kOk) << line->last_error();
  EXPECT_NE(line->exchange(kUnit, read, reply), kOk) << "the flood made a reply";
  const int heard = peer.heard();
  EXPECT_EQ(line->exchange(kUnit, read, reply), LineStatus::kNoise) << line->last_error();
  EXPECT_NE(line->last_error().find("did not fall silent"), std::string::npos)
      << line->last_error();
  EXPECT_EQ(peer.heard(), heard) << "the request went out into the noise";
}

// Two answers that disagree are counted as a disagreement, not as a late
// frame: a register that moved between them gives the same two answers as a
// stray taken for the first, and a line that nothing disturbs must not be
// said to have thrown late frames away.
TEST(LineGuard, TwoAnswersThatDisagreeAreNoLateFrame) {
  for (const Link link : {Link::kRtu, Link::kTcp}) {
    SCOPED_TRACE(line_support::link_name(link));
    ScriptedPeer peer(link);
    peer.script({{Answer::kRight, kA}, {Answer::kRight, kB}, {Answer::kRight, kB}});
    auto line = peer.line();
    hostrt::Reply reply;
    const auto read = line_support::make_request(RequestKind::kRead, kReg);
    ASSERT_EQ(line->exchange(kUnit, read, reply), kOk) << line->last_error();
    EXPECT_EQ(reply.words, std::vector<std::uint16_t>{kB});
    EXPECT_EQ(line->discarded().late, 0);
    EXPECT_EQ(line->discarded().disagreed, 1);
  }
}

// A guard of over a second is said as it begins, with why; one shorter is
// kept without a word. Why is what made the line doubt its stream: bytes
// that made no reply, or two reads of a register that disagreed (a late
// frame, or a register that moved: the notice claims neither).
TEST(LineGuard, AWaitOverASecondIsSaid) {
  struct Cause {
    const char* name;
    std::vector<Scripted> script;
    int failed_reads;  ///< reads that fail before the one that waits
    const char* why;
  };
  const std::vector<Cause> causes = {
      {"a spoilt reply", {{Answer::kSpoilt}}, 1, "bytes came that made no reply"},
      {"two reads that disagree",
       {{Answer::kRight, kA}, {Answer::kRight, kB}, {Answer::kRight, kB}},
       0,
       "read twice gave 7, then 8 (a late frame, or the register moved)"},
  };
  for (const Cause& cause : causes) {
    for (const int timeout_ms : {kTimeoutMs, 1000}) {
      SCOPED_TRACE(std::string(cause.name) + ", time-out " + std::to_string(timeout_ms) + " ms");
      ScriptedPeer peer(Link::kRtu);
      peer.script(cause.script);
      auto line = peer.line(timeout_ms);
      std::vector<std::string> notices;
      line->set_notice([&](const std::string& text) { notices.push_back(text); });
      hostrt::Reply reply;
      const auto read = line_support::make_request(RequestKind::kRead, kReg);
      for (int i = 0; i < cause.failed_reads; ++i) {
        EXPECT_NE(line->exchange(kUnit, read, reply), kOk) << line->last_error();
      }
      const Clock::time_point begin = Clock::now();
      ASSERT_EQ(line->exchange(kUnit, read, reply), kOk) << line->last_error();
      EXPECT_GE(Clock::now() - begin, line->guard_time()) << "no guard was kept";
      if (line->guard_time() > std::chrono::seconds(1)) {
        ASSERT_EQ(notices.size(), 1u) << "the wait was not said";
        EXPECT_NE(notices[0].find("for the line to fall silent: "), std::string::npos)
            << notices[0];
        EXPECT_NE(notices[0].find(cause.why), std::string::npos) << notices[0];
      } else {
        EXPECT_TRUE(notices.empty()) << notices.front();
      }
    }
  }
}

// ---- connecting ------------------------------------------------------------

// A connection that nothing answers (a listener whose queue is full drops
// every SYN, as an address with nobody behind it would) is given up at the
// response time-out, and said so.
TEST(TcpConnect, IsBoundedByTheResponseTimeOut) {
  constexpr int kConnectMs = 200;
  int port = 0;
  const int listener = loopback_listener(port, 0);
  // Fill its queue, never accepted.
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    connect(waiting.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::this_thread::sleep_for(milliseconds(50));
  hostrt::TcpSettings s;
  s.port = port;
  s.response_timeout_ms = kConnectMs;
  auto line = hostrt::make_tcp_transport(s);
  const Clock::time_point begin = Clock::now();
  EXPECT_FALSE(line->open()) << "a full queue took the connection";
  const auto took = Clock::now() - begin;
  EXPECT_NE(line->last_error().find("connect timed out after 200 ms"), std::string::npos)
      << line->last_error();
  EXPECT_GE(took, milliseconds(kConnectMs));
  EXPECT_LT(took, 10 * milliseconds(kConnectMs)) << "the connect was not bounded by the time-out";
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

}  // namespace
