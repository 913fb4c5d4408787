// Modbus RTU over a serial device: the frame (address, PDU, CRC), its timing
// at the line's speed (wire time, the silence that ends a frame), and the
// guard that keeps a late or stray frame from being taken for a reply. The
// framing and timing are in rtu_line.cpp, the guard in rtu_guard.cpp, the
// adapter's echo in rtu_echo.*.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/line_memory.h"
#include "runtime/modbus_transport.h"
#include "runtime/rtu_echo.h"

namespace hostrt {

class RtuTransport : public ModbusTransport {
 public:
  explicit RtuTransport(const SerialSettings& s);
  ~RtuTransport() override;

  std::string describe_line() const override;
  bool adapter_echoes() const override { return echo_.present(); }
  std::string opening_note() const override { return memory_.opening().note; }
  bool change_setting(const SerialSettings& s) override;
  /// As every line's, but a single write waits until the line knows whether
  /// the adapter echoes.
  LineStatus exchange(int unit, const Request& request, Reply& reply) override;

 protected:
  ::_modbus* make_context() override;
  std::chrono::microseconds wire_time(std::size_t bytes) const override;
  void on_open() override;
  LineStatus prepare(int unit, const Request& request) override;
  bool send_request(int unit, const std::vector<std::uint8_t>& pdu) override;
  LineStatus receive(Exchange& x, std::vector<std::uint8_t>& pdu) override;
  LineStatus settle(LineStatus status, const Exchange& x, Clock::time_point listen) override;
  void on_close() override;
  // ---- the port and what the line remembers (rtu_memory.cpp) ----
  bool precheck() override;
  void on_closing() override;
  void settled(LineStatus status, const Exchange& x) override;

 private:
  void take_settings(const SerialSettings& s);
  /// One exchange; a read that heard only a frame sooner than the wire
  /// allows is asked once more.
  LineStatus exchange_once_more_if_early(int unit, const Request& request, Reply& reply);
  /// Judges the whole frame of `length` bytes at the front of `frame_`:
  /// kOk to take it, or kOk and `held` with it moved to `early_` when it
  /// came too soon to be the answer; else the failure.
  LineStatus judge_frame(const Exchange& x, std::size_t length, bool& held);
  /// Takes the adapter's echo off the front of `frame_`; sets `judged` once
  /// the bytes at the front are no (more) echo.
  LineStatus strip_echo(Exchange& x, bool& judged);

  // ---- the guard (rtu_guard.cpp) ----
  /// Discards everything until the line has been silent for one guard
  /// since `quiet_since` (at most three guards; kNoise when it never falls
  /// silent). What is discarded is counted, not kept.
  LineStatus guard(std::vector<std::uint8_t>& heard, Clock::time_point quiet_since);
  /// The guard: one exchange deadline of the longest request.
  std::chrono::microseconds guard_time() const;
  /// The line was busy until now: the next request keeps the silence after
  /// it, and, when `heard`, the guard counts from here.
  void mark_line_busy(bool heard);

  LineStatus lost();

  // ---- the port and what the line remembers (rtu_memory.cpp) ----
  /// Keeps the port to this process alone against programs that do not
  /// look at lock files (as root, the kernel lets any open through).
  void take_exclusively();
  /// Opens the line as the last process on the port left it.
  void open_as_left();
  /// Speed, framing and time-out as one token: a record of another one is
  /// not used.
  std::string setting_token() const;

  SerialSettings settings_;
  int bits_ = modbus::kBits8N1;  ///< per character
  std::chrono::microseconds silence_{};
  Clock::time_point line_free_at_{};
  Clock::time_point last_heard_{};
  bool guard_needed_ = false;
  /// The last exchange ended with a reply taken and the line silent behind
  /// it, and no guard has been kept since.
  bool after_taken_reply_ = false;
  /// The port's lock, the requests left unanswered, the record.
  LineMemory memory_;
  bool opened_before_ = false;               ///< the line was open before in this process
  std::vector<std::uint8_t> pending_noise_;  ///< discarded, not yet counted
  std::vector<std::uint8_t> frame_;          ///< bytes of the reply being read
  Clock::time_point frame_at_{};             ///< when its last bytes came
  std::vector<std::uint8_t> sent_;           ///< the request frame as sent
  RtuEcho echo_;
  /// A frame of this exchange complete sooner than the wire allows, held
  /// aside while the line listens for the real answer, and when it came.
  std::vector<std::uint8_t> early_;
  Clock::time_point early_at_{};
  bool early_alone_ = false;  ///< the exchange heard nothing but such a frame
  bool take_early_ = false;   ///< this exchange asks again: a frame alone is taken
  bool early_taken_ = false;  ///< and it was
  /// Units whose answers beat the wire (software slaves on a pseudo-terminal):
  /// the wire's minimum tells nothing there.
  std::set<int> faster_than_wire_;
};

}  // namespace hostrt
