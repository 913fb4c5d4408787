#include "runtime/rtu_line.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace hostrt {

namespace {

// Right after a reply taken, a frame too soon to answer the next request
// may be that reply's own, late: what was taken then was another's. As with
// bytes found waiting before the request, the round is given up.
constexpr const char* kEarlyAfterTaken =
    "a frame came sooner than the wire allows after the last reply had been taken: that reply "
    "may have been another request's, so the round is given up";

}  // namespace

RtuTransport::RtuTransport(const SerialSettings& s) : ModbusTransport(s.response_timeout_ms) {
  take_settings(s);
}

std::string RtuTransport::describe_line() const {
  return "serial " + settings_.path + " " + std::to_string(settings_.baud) + " " +
         std::to_string(settings_.data_bits) + settings_.parity +
         std::to_string(settings_.stop_bits);
}

modbus_t* RtuTransport::make_context() {
  return modbus_new_rtu(settings_.path.c_str(), settings_.baud, settings_.parity,
                        settings_.data_bits, settings_.stop_bits);
}

std::chrono::microseconds RtuTransport::wire_time(std::size_t bytes) const {
  return modbus::wire_time(settings_.baud, bits_, bytes);
}

void RtuTransport::take_settings(const SerialSettings& s) {
  settings_ = s;
  bits_ = modbus::character_bits(s.parity, s.data_bits, s.stop_bits);
  silence_ = modbus::inter_frame_silence(s.baud, bits_);
  if (s.local_echo) echo_.declare();
}

LineStatus RtuTransport::exchange(int unit, const Request& request, Reply& reply) {
  if (request.kind != RequestKind::kWriteSingle || !echo_.unknown()) {
    return exchange_once_more_if_early(unit, request, reply);
  }
  // Until the line knows whether the adapter echoes, a single write's answer
  // (its own bytes) cannot be told from the echo, and no clock can tell them
  // apart. A read of the register about to be written teaches it: its own
  // bytes can never be a read's answer. Its reply is the line's own and goes
  // to nobody.
  Request probe;
  probe.kind = RequestKind::kRead;
  probe.address = request.address;
  probe.count = 1;
  Reply ignored;
  const LineStatus probed = exchange_once_more_if_early(unit, probe, ignored);
  if (echo_.unknown()) {
    reply = Reply{};
    if (probed == LineStatus::kDisconnected) return probed;
    return fail(probed == LineStatus::kOk ? LineStatus::kLate : probed,
                "the write was not sent: the read that was to show whether the adapter echoes "
                "failed (" +
                    error_ + ")");
  }
  return ModbusTransport::exchange(unit, request, reply);
}

LineStatus RtuTransport::exchange_once_more_if_early(int unit, const Request& request,
                                                     Reply& reply) {
  const LineStatus status = ModbusTransport::exchange(unit, request, reply);
  if (status != LineStatus::kTimeout || !early_alone_) return status;
  // Only a frame sooner than the wire allows came: a stray frame in an
  // exchange the controller missed, or a slave faster than the wire (a
  // software slave on a pseudo-terminal answers at once). A read is
  // harmless to repeat: asked again after the guard, a controller on a wire
  // answers in its time and the stray is discarded; a frame that again comes
  // alone and too soon is the slave's, and this unit is then known to beat
  // the wire.
  take_early_ = true;
  const LineStatus again = ModbusTransport::exchange(unit, request, reply);
  take_early_ = false;
  if (again == LineStatus::kOk) {
    if (early_taken_) {
      faster_than_wire_.insert(unit);
    } else {
      count_discarded(1, 0);  // the first try's frame was a stray
    }
  }
  return again;
}

bool RtuTransport::send_request(int unit, const std::vector<std::uint8_t>& pdu) {
  sent_.clear();
  sent_.push_back(static_cast<std::uint8_t>(unit));
  sent_.insert(sent_.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = modbus::crc16(sent_.data(), sent_.size());
  const int n = modbus_send_raw_request(ctx_, sent_.data(), static_cast<int>(sent_.size()));
  sent_.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  sent_.push_back(static_cast<std::uint8_t>(crc >> 8));
  observe(LineEvent::Kind::kSent, sent_.data(), sent_.size());
  // The frame is on the wire for its length in characters.
  line_free_at_ = Clock::now() + wire_time(sent_.size());
  memory_.sending(unit, pdu.front(), Clock::now());
  return n > 0;
}

LineStatus RtuTransport::receive(Exchange& x, std::vector<std::uint8_t>& pdu) {
  std::vector<std::uint8_t>& frame = frame_;
  frame.clear();
  early_.clear();
  early_alone_ = early_taken_ = false;
  echo_.begin_exchange();
  bool echo_judged = echo_.absent();
  for (;;) {
    if (!echo_judged) {
      const LineStatus echo = strip_echo(x, echo_judged);
      if (echo != LineStatus::kOk) return echo;
    }
    const std::size_t want = modbus::rtu_reply_length(frame.data(), frame.size());
    if (echo_judged && want > 0 && frame.size() >= want) {
      bool held = false;
      const LineStatus judged = judge_frame(x, want, held);
      if (judged != LineStatus::kOk) return judged;
      if (!held) break;
      continue;  // too soon: held aside, listening on
    }
    if (echo_judged && want == 0 && frame.size() >= 3) {
      return fail(LineStatus::kMalformed,
                  "reply of unknown function " + std::to_string(frame[1]) + " cannot be framed");
    }
    // Nothing of a reply yet: it is late once the time-out has passed.
    const Clock::time_point until = frame.empty() ? x.silent_until : x.deadline;
    const int n = Clock::now() >= until ? 0 : read_some(frame, until);
    if (n < 0) return lost();
    if (n == 0) {
      x.heard = !frame.empty() || !early_.empty();
      if (frame.empty() && !early_.empty()) {
        if (take_early_) {
          frame.swap(early_);
          frame_at_ = early_at_;
          early_taken_ = true;
          break;
        }
        if (after_taken_reply_) {
          count_discarded(1, 0);
          return fail(LineStatus::kLate, kEarlyAfterTaken);
        }
        early_alone_ = true;
        return fail(LineStatus::kTimeout,
                    "no reply within the time-out but a frame complete sooner than the wire "
                    "allows");
      }
      return fail(LineStatus::kTimeout, frame.empty()
                                            ? "no reply within the time-out"
                                            : "reply incomplete at the exchange's deadline (" +
                                                  std::to_string(frame.size()) + " bytes)");
    }
    x.heard = true;
    frame_at_ = Clock::now();
  }
  if (!early_.empty()) {
    count_discarded(1, 0);  // the stray ahead of the reply taken
    early_.clear();
    if (after_taken_reply_) return fail(LineStatus::kLate, kEarlyAfterTaken);
  }
  x.replied_at = frame_at_;
  const std::size_t length = modbus::rtu_reply_length(frame.data(), frame.size());
  pdu.assign(frame.begin() + 1, frame.begin() + static_cast<long>(length - modbus::kRtuCrcLength));
  frame.erase(frame.begin(), frame.begin() + static_cast<long>(length));  // what came after it
  return LineStatus::kOk;
}

LineStatus RtuTransport::judge_frame(const Exchange& x, std::size_t length, bool& held) {
  std::vector<std::uint8_t>& frame = frame_;
  if (!modbus::crc_ok(frame.data(), length)) {
    return fail(LineStatus::kCrcError, "reply failed its CRC check");
  }
  if (frame[0] != x.unit) {
    return fail(LineStatus::kMalformed,
                "reply from unit " + std::to_string(frame[0]) + ", not " + std::to_string(x.unit));
  }
  // A read's answer cannot be complete before the request and the answer
  // have crossed the wire and the controller has heard the silence that
  // ends the request: a frame sooner than that answers something else. It
  // is held aside while the line listens on for the real answer. (A write's
  // answer is its own bytes, which only the write itself or its echo can
  // be.)
  const Clock::time_point earliest =
      x.sent_at + wire_time(sent_.size()) + wire_time(length) + silence_;
  const bool too_soon = x.request->kind == RequestKind::kRead && frame_at_ < earliest &&
                        faster_than_wire_.count(x.unit) == 0;
  held = too_soon;
  if (!too_soon) return LineStatus::kOk;
  if (!early_.empty()) count_discarded(1, 0);
  early_.assign(frame.begin(), frame.begin() + static_cast<long>(length));
  early_at_ = frame_at_;
  frame.erase(frame.begin(), frame.begin() + static_cast<long>(length));
  return LineStatus::kOk;
}

LineStatus RtuTransport::settle(LineStatus status, const Exchange& x, Clock::time_point listen) {
  after_taken_reply_ = false;
  if (status == LineStatus::kDisconnected) return status;
  if (!x.request && status == LineStatus::kLate) return status;  // unsent, the guard just paid
  if (status != LineStatus::kOk) {
    if (status == LineStatus::kTimeout && !x.heard && x.request) {
      // Nothing at all came: only this unit's own late reply is to fear
      // (its request stays unanswered: see prepare), and any other unit's
      // reply is refused by its address.
      echo_.heard_nothing();
      mark_line_busy(false);
      return status;
    }
    // A refusal of the unit with no echo ahead of it: the adapter echoes not.
    if (status == LineStatus::kException && x.request->kind != RequestKind::kWriteSingle) {
      echo_.answered_without_echo();
    }
    // An exception is a doubtful ending too: a reply may follow it.
    guard_needed_ = true;
    pending_noise_.insert(pending_noise_.end(), frame_.begin(), frame_.end());
    frame_.clear();
    mark_line_busy(true);
    return status;
  }
  // Listen through the silence that ends the reply, and as long as this
  // controller usually takes to answer: a frame before then means the
  // reply just taken may not have been ours.
  std::vector<std::uint8_t> after = frame_;
  frame_.clear();
  const Clock::time_point reply_end = Clock::now();
  const Clock::time_point until = std::max(reply_end, listen) + silence_;
  if (after.empty() && read_some(after, until) < 0) return lost();
  if (after.empty()) {
    if (x.request->kind != RequestKind::kWriteSingle) echo_.answered_without_echo();
    // That silence was the one the next request must keep.
    last_heard_ = reply_end;
    after_taken_reply_ = true;
    if (reply_end > line_free_at_) line_free_at_ = reply_end;
    return status;
  }
  mark_line_busy(true);
  guard_needed_ = true;
  pending_noise_ = after;
  return fail(LineStatus::kLate,
              "more bytes followed the reply: it may have been another request's");
}

void RtuTransport::on_close() {
  guard_needed_ = false;
  after_taken_reply_ = false;
  pending_noise_.clear();
  frame_.clear();
}

LineStatus RtuTransport::strip_echo(Exchange& x, bool& judged) {
  // A read or multiple write can never be answered by its own bytes; a
  // single write's correct answer is its own bytes.
  const bool may_be_reply = x.request->kind == RequestKind::kWriteSingle;
  switch (echo_.strip(frame_, sent_, may_be_reply)) {
    case RtuEcho::Seen::kNotAsSent:
      return fail(LineStatus::kMalformed,
                  "the adapter's echo of the request did not come back as sent (no echoing "
                  "adapter, or a collision on the line)");
    case RtuEcho::Seen::kWaiting:
      return LineStatus::kOk;
    case RtuEcho::Seen::kStripped:
      x.heard = !frame_.empty();
      break;
    case RtuEcho::Seen::kNoEcho:
      break;
  }
  judged = true;
  return LineStatus::kOk;
}

LineStatus RtuTransport::lost() {
  return fail(LineStatus::kDisconnected, std::string("line lost: ") + std::strerror(errno));
}

std::unique_ptr<ModbusTransport> make_rtu_transport(const SerialSettings& settings) {
  return std::make_unique<RtuTransport>(settings);
}

}  // namespace hostrt
