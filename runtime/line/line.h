// A real line for the stand-in host: a link that moves bytes (a serial port,
// a TCP connection), a framing that cuts and matches frames by content (RTU,
// Modbus TCP), and the rules that decide what is taken, each a small unit
// of its own (the adapter's echo, the guard, agreement) that the exchange
// here only asks. docs/line.md states the rules, their evidence, cost and
// residual risks; docs/architecture.md indexes the files.
//
// Trust rests on content and agreement, never on when this process saw
// bytes: a USB adapter's latency timer, a virtual COM port, a gateway or a
// busy machine rearranges time. The clock only bounds how long to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/line/agreement.h"
#include "runtime/line/echo.h"
#include "runtime/line/framing.h"
#include "runtime/line/guard.h"
#include "runtime/line/link.h"
#include "runtime/line/settings.h"
#include "runtime/transport.h"

namespace hostrt {

/// What a trace sees of a line: the bytes that went out, those that came
/// in, and the end of each exchange with what the line made of it.
struct LineEvent {
  enum class Kind : std::uint8_t { kSent, kReceived, kEnded };
  Kind kind = Kind::kSent;
  std::chrono::steady_clock::time_point at;
  int unit = 0;
  const std::uint8_t* bytes = nullptr;  ///< kSent, kReceived: the bytes as on the wire
  std::size_t size = 0;
  LineStatus status = LineStatus::kOk;  ///< kEnded: the exchange's outcome
  Discards discarded;                   ///< kEnded: what the exchange threw away
};

class Line : public Transport {
 public:
  using Clock = std::chrono::steady_clock;
  using Observer = std::function<void(const LineEvent&)>;
  using Notice = std::function<void(const std::string&)>;

  /// `local_echo`: the link's adapter is known to echo every request (an
  /// RS-485 adapter whose receiver stays on); only a serial RTU line has one.
  Line(std::unique_ptr<Link> link, std::unique_ptr<Framing> framing, int timeout_ms,
       bool local_echo = false);
  ~Line() override;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  /// Opens the line now; it is otherwise opened by the first exchange and
  /// reopened by the next exchange after it was lost. False, with
  /// last_error() saying why, when it cannot be opened.
  bool open();
  void close();
  bool is_open() const { return link_->is_open(); }
  /// The open line's descriptor, -1 when closed.
  int descriptor() const { return link_->descriptor(); }

  /// One request and its answer, by the rules above. A read is answered
  /// only once a second exchange agrees with it where the first alone
  /// cannot be taken; a lost link is kDisconnected and reopened by the next
  /// call.
  LineStatus exchange(int unit, const Request& request, Reply& reply) override;
  Discards discarded() const override { return discards_; }
  /// One exchange whose reply is taken on its content alone, no second one
  /// asked: for a read whose values are only judged (is a device there,
  /// what device is it), never given out as a register's value.
  LineStatus exchange_once(int unit, const Request& request, Reply& reply) {
    return once(unit, request, reply);
  }

  /// What the last failure was, in words (empty after a good exchange).
  const std::string& last_error() const { return error_; }
  /// "serial /dev/ttyUSB0 9600 8N1", "tcp 127.0.0.1:502", "rtu-over-tcp ...".
  std::string describe_line() const;
  void set_response_timeout_ms(int ms) { timeout_ms_ = ms; }
  int response_timeout_ms() const { return timeout_ms_; }
  /// The longest one exchange of `request` waits, from the request going out.
  std::chrono::microseconds deadline_for(const Request& request) const;
  /// How long one exchange of `request` waits when nothing at all arrives:
  /// the response time-out plus the wire time of the request and its reply.
  std::chrono::microseconds silent_wait_for(const Request& request) const;
  /// The silence kept after bytes that made no reply.
  std::chrono::microseconds guard_time() const;
  /// Times the line was (re)opened.
  int opens() const { return opens_; }
  /// Whether the adapter echoes the requests (declared or learnt).
  bool adapter_echoes() const { return echo_.present(); }
  /// Serial lines: moves the open line to another speed and framing in
  /// place, as a scan does between tries. False, with last_error(), when
  /// the line cannot be set so or is no serial line.
  bool change_setting(const SerialSettings& settings);
  /// Watches every byte of the line (a trace).
  void set_observer(Observer observer) { observer_ = std::move(observer); }
  /// Hears why the line waits, when it waits over a second.
  void set_notice(Notice notice) { notice_ = std::move(notice); }

 private:
  /// A read taken by agreement (see agreement.h).
  LineStatus agreed_read(int unit, const Request& request, Reply& reply);
  /// Checks a multiple write whose echo alone cannot be trusted.
  LineStatus read_back(int unit, const Request& write);
  /// One request on the wire and its reply, told to the observer.
  LineStatus once(int unit, const Request& request, Reply& reply);
  LineStatus transact(int unit, const Request& request, Reply& reply);
  /// Readies the line for a request to `unit`; kOk to send it.
  LineStatus before_request(const Request& request);
  /// Reads the reply to the request just sent.
  LineStatus receive(int unit, const Request& request, Reply& reply, Clock::time_point silent_until,
                     Clock::time_point deadline, bool& heard);
  /// Cuts the whole frames waiting on a numbered stream, counting each as
  /// thrown away: `repeated` when one names the request in flight,
  /// `doubtful` the id of one that answers a request already answered.
  LineStatus sweep(bool& repeated, long& doubtful);
  /// Looks behind a reply taken: a frame there means it may have answered
  /// something else.
  LineStatus behind_reply();
  /// What an exchange's end leaves for the next one.
  LineStatus ended(int unit, const Request& request, LineStatus status, bool sent, bool heard);
  /// Takes the adapter's echo off the front of what came; sets `judged`
  /// once the front is no (more) echo.
  LineStatus strip_echo(const Request& request, bool& judged);
  /// A link's read that tells the observer what came.
  int read(Clock::time_point until);
  /// Leaves a stream out of step: what is still on its way (the rest of a
  /// dripping reply, a late one, one a gateway would re-tag for the next
  /// request) stays with the old connection.
  void leave_connection();
  /// Frames came out of step with the requests: whatever of them is still
  /// on its way is left with the connection (a numbered stream) or waited
  /// out by a guard before the next request (RTU).
  void out_of_step(const std::string& why = "bytes came that made no reply");
  LineStatus fail(LineStatus status, const std::string& what);
  LineStatus lost();
  void observe(LineEvent::Kind kind, const std::uint8_t* bytes, std::size_t size);
  bool echo_applies() const;

  std::unique_ptr<Link> link_;
  std::unique_ptr<Framing> framing_;
  int timeout_ms_;
  RtuEcho echo_;
  Guard guard_;
  Agreement agreement_;
  std::string error_;
  int opens_ = 0;
  int unit_ = 0;  ///< of the exchange under way, for the observer
  Observer observer_;
  Notice notice_;
  Discards discards_;
  std::vector<std::uint8_t> in_;    ///< received, not yet taken
  std::vector<std::uint8_t> sent_;  ///< the request as it went out
  Clock::time_point line_free_at_{};
  /// The last exchange ended with its answer taken and nothing behind it.
  bool clean_end_ = false;
  /// The exchange under way lost its link (not a stream left out of step).
  bool link_lost_ = false;
};

std::unique_ptr<Line> make_rtu_transport(const SerialSettings& settings);
std::unique_ptr<Line> make_tcp_transport(const TcpSettings& settings);
/// RTU frames in a TCP stream: a serial-to-Ethernet converter in its
/// transparent mode.
std::unique_ptr<Line> make_rtu_over_tcp_transport(const TcpSettings& settings);

}  // namespace hostrt
