#include "runtime/line/line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "modbus/protocol.h"
#include "runtime/line/pdu.h"

namespace hostrt {

namespace {

using Clock = Line::Clock;

/// errno values that mean the connection or device is gone.
bool link_lost(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case EBADF:
    case EIO:
    case ENXIO:
    case ENODEV:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string exception_text(std::uint8_t code) {
  const char* words = exception_words(code);
  const std::string named = " (Modbus exception " + std::to_string(code) +
                            (words ? std::string(": ") + words : std::string()) + ")";
  if (from_gateway(code)) return "the gateway answered for the controller" + named;
  return "controller refused" + named;
}

std::string second_reply_text(long transaction) {
  return "a second reply came for transaction " + std::to_string(transaction) +
         ", already answered: that answer may have been another request's, so the round is "
         "given up";
}

std::string words_text(const std::vector<std::uint16_t>& words) {
  std::string s;
  for (std::uint16_t w : words) s += (s.empty() ? "" : " ") + std::to_string(w);
  return s;
}

}  // namespace

Line::Line(std::unique_ptr<Link> link, std::unique_ptr<Framing> framing, int timeout_ms,
           bool local_echo)
    : link_(std::move(link)), framing_(std::move(framing)), timeout_ms_(timeout_ms) {
  if (local_echo) echo_.declare();
}

Line::~Line() { close(); }

std::string Line::describe_line() const {
  const std::string link = link_->describe();
  // RTU frames on a TCP link: a converter, named as the option that reaches it.
  if (!framing_->numbered() && link.rfind("tcp ", 0) == 0) return "rtu-over-tcp " + link.substr(4);
  return link;
}

bool Line::open() {
  if (link_->is_open()) return true;
  std::string why;
  if (!link_->open(std::chrono::milliseconds(timeout_ms_), why)) {
    error_ = why;
    return false;
  }
  ++opens_;
  error_.clear();
  in_.clear();
  framing_->restart();
  // Whatever a new line first hears may answer a request sent before it
  // was opened (another process's): every unit's next read is verified.
  agreement_.doubt_all();
  clean_end_ = false;
  return true;
}

void Line::close() {
  link_->close();
  in_.clear();
  guard_.clear();
  clean_end_ = false;
}

std::chrono::microseconds Line::deadline_for(const Request& request) const {
  return std::chrono::milliseconds(timeout_ms_) + link_->wire_time(rtu_request_bytes(request)) +
         link_->wire_time(modbus::kMaxRtuFrame);
}

std::chrono::microseconds Line::silent_wait_for(const Request& request) const {
  return std::chrono::milliseconds(timeout_ms_) + link_->wire_time(rtu_request_bytes(request)) +
         link_->wire_time(rtu_reply_bytes(request));
}

std::chrono::microseconds Line::guard_time() const {
  return std::chrono::milliseconds(timeout_ms_) + 2 * link_->wire_time(modbus::kMaxRtuFrame);
}

bool Line::change_setting(const SerialSettings& settings) {
  std::string why;
  timeout_ms_ = settings.response_timeout_ms;
  if (!link_->change_setting(settings, why)) {
    error_ = why;
    return false;
  }
  if (settings.local_echo) echo_.declare();
  // Bytes heard at the old setting are not this setting's frames; a guard
  // owed for them is still kept, since they may go on.
  in_.clear();
  agreement_.doubt_all();
  clean_end_ = false;
  return true;
}

bool Line::echo_applies() const {
  // Only a serial port's adapter hears its own requests; a converter's TCP
  // stream carries the controller's side alone.
  return !framing_->numbered() && link_->wire_time(1).count() > 0;
}

void Line::observe(LineEvent::Kind kind, const std::uint8_t* bytes, std::size_t size) {
  if (observer_) observer_({kind, Clock::now(), unit_, bytes, size, LineStatus::kOk, {}});
}

int Line::read(Clock::time_point until) {
  const std::size_t had = in_.size();
  const int n = link_->read_until(in_, until);
  if (n > 0) observe(LineEvent::Kind::kReceived, in_.data() + had, static_cast<std::size_t>(n));
  return n;
}

LineStatus Line::fail(LineStatus status, const std::string& what) {
  error_ = what;
  return status;
}

LineStatus Line::lost() {
  const std::string why = std::string("line lost: ") + std::strerror(errno);
  link_lost_ = true;
  close();
  return fail(LineStatus::kDisconnected, why);
}

void Line::out_of_step(const std::string& why) {
  if (framing_->numbered()) {
    leave_connection();
    return;
  }
  guard_.owe(in_, why);
  in_.clear();
}

void Line::leave_connection() {
  link_->close();
  in_.clear();
  framing_->restart();
}

LineStatus Line::exchange(int unit, const Request& request, Reply& reply) {
  reply = Reply{};
  if (request.kind == RequestKind::kRead) return agreed_read(unit, request, reply);
  if (request.kind == RequestKind::kWriteSingle && echo_applies() && echo_.unknown()) {
    // Until the line knows whether the adapter echoes, a single write's
    // answer (its own bytes) cannot be told from the echo, and no clock can
    // tell them apart. A read of the register about to be written teaches
    // it: its own bytes can never be a read's answer. Its reply goes to
    // nobody.
    Reply ignored;
    const LineStatus probed = once(unit, read_of(request.address, 1), ignored);
    if (echo_.unknown()) {
      if (probed == LineStatus::kDisconnected) return probed;
      return fail(probed == LineStatus::kOk ? LineStatus::kLate : probed,
                  "the write was not sent: the read that was to show whether the adapter echoes "
                  "failed (" +
                      error_ + ")");
    }
  }
  const bool doubtful = agreement_.doubtful(unit);
  LineStatus status = once(unit, request, reply);
  // Whatever the write's outcome, the registers it went to may hold
  // something new.
  agreement_.forget(unit, request.address, std::max(1, request.count));
  if (status == LineStatus::kOk && request.kind == RequestKind::kWriteMultiple && doubtful) {
    status = read_back(unit, request);
  }
  // An echo that answers this write says what the registers now hold (a
  // single write's echo names the value; a multiple write's was read back
  // where it could answer another): a read that gives it back agrees.
  const bool echoed = request.kind == RequestKind::kWriteMultiple ||
                      (!request.values.empty() && reply.value == request.values[0]);
  if (status == LineStatus::kOk && echoed)
    agreement_.written(unit, request.address, request.values);
  return status;
}

LineStatus Line::read_back(int unit, const Request& write) {
  // A multiple write's echo names the registers, not the values: where the
  // unit may still answer an earlier request (a write of other values that
  // went unanswered), that echo cannot tell this write from it. The
  // registers read back can.
  Reply held;
  const LineStatus status = once(unit, read_of(write.address, write.count), held);
  if (status == LineStatus::kOk && held.words == write.values) return LineStatus::kOk;
  const std::string seen = status == LineStatus::kOk ? "they hold " + words_text(held.words)
                                                     : "the read back failed (" + error_ + ")";
  return fail(LineStatus::kLate,
              "the write's echo names no values and the unit may still have been answering an "
              "earlier request; read back, " +
                  seen);
}

LineStatus Line::agreed_read(int unit, const Request& request, Reply& reply) {
  LineStatus status = once(unit, request, reply);
  if (status != LineStatus::kOk) return status;
  if (agreement_.takes_at_once(unit, request.address, reply.words)) return status;
  Reply again;
  status = once(unit, request, again);
  if (status != LineStatus::kOk) {
    reply = Reply{};
    return status;
  }
  if (again.words == reply.words) {
    agreement_.took(unit, request.address, reply.words);
    return status;
  }
  // The two disagree: one of the frames answered something else (a stray,
  // a late reply) or the register moved. Whatever of the other is still on
  // its way is waited out (a stream is left behind), then the register is
  // read once more and taken when it agrees with the second.
  const std::vector<std::uint16_t> first = reply.words;
  ++discards_.disagreed;
  out_of_step("register " + std::to_string(request.address) + " read twice gave " +
              words_text(first) + ", then " + words_text(again.words) +
              " (a late frame, or the register moved)");
  Reply third;
  status = once(unit, request, third);
  if (status != LineStatus::kOk) {
    reply = Reply{};
    return status;
  }
  if (third.words == again.words) {
    agreement_.took(unit, request.address, third.words);
    reply = third;
    return status;
  }
  reply = Reply{};
  agreement_.doubt(unit);
  return fail(LineStatus::kLate, "register " + std::to_string(request.address) +
                                     " read three times gave " + words_text(first) + ", then " +
                                     words_text(again.words) + ", then " + words_text(third.words) +
                                     ": the line is out of step (stray or late frames), so "
                                     "nothing is taken");
}

LineStatus Line::once(int unit, const Request& request, Reply& reply) {
  reply = Reply{};
  unit_ = unit;
  const Discards before = discards_;
  const bool was_open = link_->is_open();
  link_lost_ = false;
  LineStatus status = transact(unit, request, reply);
  if (status == LineStatus::kDisconnected && link_lost_ && was_open &&
      request.kind == RequestKind::kRead) {
    // The link went (a gateway that closed the connection as the request
    // went out, a port that vanished): a read is harmless to ask once more,
    // on a link opened again.
    reply = Reply{};
    status = transact(unit, request, reply);
  }
  if (status != LineStatus::kOk && status != LineStatus::kException) reply = Reply{};
  if (observer_) {
    LineEvent end;
    end.kind = LineEvent::Kind::kEnded;
    end.at = Clock::now();
    end.unit = unit;
    end.status = status;
    end.discarded = {discards_.late - before.late, discards_.noise - before.noise,
                     discards_.requests - before.requests, discards_.disagreed - before.disagreed};
    observer_(end);
  }
  return status;
}

LineStatus Line::transact(int unit, const Request& request, Reply& reply) {
  if (link_->closed_while_idle()) {
    // A gateway closes connections idle past its own time-out: nothing was
    // in flight, so a new one is opened for this request.
    in_.clear();
    framing_->restart();
  }
  if (!open()) return LineStatus::kDisconnected;
  const LineStatus ready = before_request(request);
  if (ready != LineStatus::kOk) return ended(unit, request, ready, false, false);
  const std::vector<std::uint8_t> bytes = framing_->encode(unit, encode_request(request));
  sent_ = bytes;
  const Clock::time_point sent_at = Clock::now();
  if (!link_->write(bytes.data(), bytes.size(), sent_at + deadline_for(request))) {
    const int err = errno;
    if (link_lost(err)) return ended(unit, request, lost(), true, false);
    return ended(unit, request,
                 fail(LineStatus::kMalformed, std::string("send failed: ") + std::strerror(err)),
                 true, false);
  }
  observe(LineEvent::Kind::kSent, bytes.data(), bytes.size());
  // The frame is on the wire for its length in characters.
  line_free_at_ = Clock::now() + link_->wire_time(bytes.size());
  bool heard = false;
  LineStatus status = receive(unit, request, reply, sent_at + silent_wait_for(request),
                              sent_at + deadline_for(request), heard);
  if (status == LineStatus::kOk || status == LineStatus::kException) {
    // The line was last busy as the answer ended: the silence listened
    // through behind it is the one the next request keeps, not a second.
    const Clock::time_point answered = Clock::now();
    const LineStatus behind = behind_reply();
    if (behind != LineStatus::kOk) status = behind;
    if (status == LineStatus::kOk || status == LineStatus::kException) {
      if (answered > line_free_at_) line_free_at_ = answered;
      if (status == LineStatus::kOk) error_.clear();
      return ended(unit, request, status, true, heard);
    }
  }
  return ended(unit, request, status, true, heard);
}

LineStatus Line::before_request(const Request& request) {
  // A slave that sees the next frame too early merges it with the previous
  // one: keep the silence that ends a frame.
  if (link_->silence().count() > 0) std::this_thread::sleep_until(line_free_at_ + link_->silence());
  // One look at what is waiting (a flood is the guard's to count).
  if (read(Clock::now()) < 0) return lost();
  const bool waiting = !in_.empty();
  const bool after_clean = clean_end_;
  clean_end_ = false;
  if (framing_->numbered()) {
    bool repeated = false;
    long doubtful = -1;
    const LineStatus swept = sweep(repeated, doubtful);
    if (swept != LineStatus::kOk) {
      leave_connection();
      return swept;  // bytes that are no Modbus TCP: the request was not sent
    }
    // A second frame for a request already answered: that answer was
    // doubtful. A read now would complete a round built on it; a write
    // stands alone.
    if (doubtful >= 0 && request.kind == RequestKind::kRead) {
      leave_connection();
      return fail(LineStatus::kLate, second_reply_text(doubtful));
    }
    return LineStatus::kOk;
  }
  if (waiting) guard_.owe(in_);
  in_.clear();
  const LineStatus guarded = guard_.keep(*link_, *framing_, guard_time(), discards_, notice_);
  if (guarded == LineStatus::kDisconnected) return lost();
  if (guarded == LineStatus::kNoise) {
    return fail(LineStatus::kNoise,
                discards_.requests > 0
                    ? "another master is polling this line: its requests kept it busy, and the "
                      "request was not sent"
                    : "the line did not fall silent; the request was not sent");
  }
  // Bytes after an answer taken cleanly: it may have answered something
  // else. A read now would complete a round built on it; a write's echo
  // stands alone.
  if (waiting && after_clean && request.kind == RequestKind::kRead) {
    return fail(LineStatus::kLate,
                "bytes came after the last reply had been taken: it may have been another "
                "request's, so the round is given up");
  }
  return LineStatus::kOk;
}

LineStatus Line::strip_echo(const Request& request, bool& judged) {
  // A read or multiple write can never be answered by its own bytes; a
  // single write's correct answer is its own bytes.
  const bool may_be_reply = request.kind == RequestKind::kWriteSingle;
  switch (echo_.strip(in_, sent_, may_be_reply)) {
    case RtuEcho::Seen::kNotAsSent:
      return fail(LineStatus::kMalformed,
                  "the adapter's echo of the request did not come back as sent (no echoing "
                  "adapter, or a collision on the line)");
    case RtuEcho::Seen::kWaiting:
      return LineStatus::kOk;
    case RtuEcho::Seen::kStripped:
    case RtuEcho::Seen::kNoEcho:
      break;
  }
  judged = true;
  return LineStatus::kOk;
}

LineStatus Line::receive(int unit, const Request& request, Reply& reply,
                         Clock::time_point silent_until, Clock::time_point deadline, bool& heard) {
  echo_.begin_exchange();
  bool echo_judged = !echo_applies() || echo_.absent();
  for (;;) {
    if (!echo_judged && !in_.empty()) {
      const LineStatus echo = strip_echo(request, echo_judged);
      if (echo != LineStatus::kOk) return echo;
    }
    if (echo_judged && !in_.empty()) {
      heard = true;
      Frame frame;
      LineStatus bad = LineStatus::kOk;
      std::string why;
      const Framing::Cut cut = framing_->cut(in_, frame, bad, why);
      if (cut == Framing::Cut::kBad) {
        if (framing_->request_at_front(in_) > 0) {
          ++discards_.requests;
        } else if (framing_->numbered()) {
          ++discards_.noise;  // a stream out of step: counted here, left with its connection
        }
        return fail(bad, why);
      }
      if (cut == Framing::Cut::kFrame) {
        const Framing::Match match = framing_->match(frame);
        if (match == Framing::Match::kEarlier) {
          // A late reply to an earlier request: expected after a time-out.
          ++discards_.late;
          continue;
        }
        if (match == Framing::Match::kDoubt) {
          ++discards_.late;
          return fail(LineStatus::kLate, second_reply_text(frame.transaction));
        }
        if (frame.unit != unit) {
          return fail(LineStatus::kMalformed, "reply from unit " + std::to_string(frame.unit) +
                                                  ", not " + std::to_string(unit));
        }
        std::string mismatch;
        const LineStatus status =
            decode_reply(request, frame.pdu.data(), frame.pdu.size(), reply, &mismatch);
        if (status == LineStatus::kException)
          return fail(status, exception_text(reply.exception_code));
        if (status != LineStatus::kOk) {
          return fail(status, "malformed reply for the request sent: " + mismatch);
        }
        return status;
      }
    }
    // Nothing of a reply yet: it is late once the time-out has passed.
    const Clock::time_point until = heard ? deadline : silent_until;
    const int n = Clock::now() >= until ? 0 : read(until);
    if (n < 0) return lost();
    if (n == 0) {
      std::string what = !heard ? "no reply within the time-out"
                                : "reply incomplete at the exchange's deadline (" +
                                      std::to_string(in_.size()) + " bytes)";
      const std::string quirk = framing_->quirk();
      if (!quirk.empty()) what += "; " + quirk;
      return fail(LineStatus::kTimeout, what);
    }
  }
}

LineStatus Line::sweep(bool& repeated, long& doubtful) {
  while (!in_.empty()) {
    Frame frame;
    LineStatus bad = LineStatus::kOk;
    std::string why;
    const Framing::Cut cut = framing_->cut(in_, frame, bad, why);
    if (cut == Framing::Cut::kNeedMore) break;
    if (cut == Framing::Cut::kBad) {
      ++discards_.noise;
      return fail(bad, why);
    }
    ++discards_.late;
    const Framing::Match match = framing_->match(frame);
    repeated = repeated || match == Framing::Match::kThis;
    if (match == Framing::Match::kDoubt) doubtful = frame.transaction;
  }
  return LineStatus::kOk;
}

LineStatus Line::behind_reply() {
  if (framing_->numbered()) {
    // A stream keeps its frames apart and in order: what has already come
    // is looked at, and no more is waited for.
    if (read(Clock::now()) < 0) return lost();
    bool repeated = false;
    long doubtful = -1;
    const LineStatus swept = sweep(repeated, doubtful);
    if (swept != LineStatus::kOk) return swept;
    if (repeated) {
      return fail(LineStatus::kLate,
                  "a second reply with this request's transaction id followed: the one taken may "
                  "not have been the controller's");
    }
    if (doubtful >= 0) return fail(LineStatus::kLate, second_reply_text(doubtful));
    framing_->answered();
    return LineStatus::kOk;
  }
  // RTU: the silence that ends the reply is kept anyway before the next
  // request; a frame within it means the reply taken may not have been ours.
  if (in_.empty() && read(Clock::now() + link_->silence()) < 0) return lost();
  if (in_.empty()) return LineStatus::kOk;
  return fail(LineStatus::kLate,
              "more bytes followed the reply: it may have been another request's");
}

LineStatus Line::ended(int unit, const Request& request, LineStatus status, bool sent, bool heard) {
  if (status != LineStatus::kOk && status != LineStatus::kException) {
    // Whatever else ended the exchange, the line was busy until now.
    const Clock::time_point now = Clock::now();
    if (now > line_free_at_) line_free_at_ = now;
  }
  switch (status) {
    case LineStatus::kOk:
    case LineStatus::kException:
      // Answered by content, and nothing behind it.
      clean_end_ = true;
      if (request.kind != RequestKind::kWriteSingle) echo_.answered_without_echo();
      return status;
    case LineStatus::kDisconnected:
      // A stream out of step is left; a lost link is closed already.
      if (link_->is_open()) leave_connection();
      agreement_.doubt_all();
      return status;
    case LineStatus::kTimeout:
      if (sent && !heard) {
        // Nothing at all came. Its reply may still come late; it can pass
        // as the next read's by content only, which agreement then tells.
        echo_.heard_nothing();
        agreement_.doubt(unit);
        if (framing_->numbered()) leave_connection();
        return status;
      }
      break;
    default:
      break;
  }
  // Bytes that made no reply: the rest of them may be on their way.
  agreement_.doubt(unit);
  out_of_step();
  return status;
}

std::unique_ptr<Line> make_rtu_transport(const SerialSettings& settings) {
  return std::make_unique<Line>(make_serial_link(settings), make_rtu_framing(),
                                settings.response_timeout_ms, settings.local_echo);
}

std::unique_ptr<Line> make_tcp_transport(const TcpSettings& settings) {
  return std::make_unique<Line>(make_tcp_link(settings), make_mbap_framing(),
                                settings.response_timeout_ms);
}

std::unique_ptr<Line> make_rtu_over_tcp_transport(const TcpSettings& settings) {
  return std::make_unique<Line>(make_tcp_link(settings), make_rtu_framing(),
                                settings.response_timeout_ms);
}

}  // namespace hostrt
