// The controller's end of an RTU byte stream, whatever carries it: a
// pseudo-terminal, a serial device, or a TCP connection through a
// transparent converter. Frames requests, answers them through the
// controller and queues the replies as the faults and the line's timing say.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/server_thread.h"

namespace zsim {

/// The serial line behind the stream, as a reply's timing needs it.
struct RtuLine {
  int baud = 0;                 ///< replies take their wire time at this speed (0: none)
  int bits = modbus::kBits8N1;  ///< bits a character
  bool speed_matches = true;    ///< false: the master talks at another speed and gets noise
};

class RtuStream {
 public:
  /// How a stream finds where a request ends when its function does not say.
  enum class Framing {
    kGaps,   ///< at the silence after it (a serial line); noise is dropped up to the next
    kBytes,  ///< at the first CRC that checks (a TCP stream, whose pauses mean nothing)
  };
  RtuStream(Controller& controller, Framing framing) : controller_(controller), framing_(framing) {}

  /// Takes bytes the master sent, just received: queues the echoing
  /// adapter's copy, answers the requests they complete into `outbox` (or
  /// starts `flood`). Returns how many requests were framed.
  int receive(const std::uint8_t* data, std::size_t size, const RtuLine& line, Outbox& outbox,
              Flood& flood);
  /// Framing::kGaps: the line has been silent a frame gap. Whatever is
  /// buffered is one frame, answered if its CRC checks; a resync ends.
  void silence(const RtuLine& line, Outbox& outbox, Flood& flood);
  /// Whether bytes wait for a frame gap to end them.
  bool waiting_for_gap() const { return !buffer_.empty() || resyncing_; }

 private:
  int take_frames(const RtuLine& line, Outbox& outbox, Flood& flood);
  /// The length of the frame at the front of the buffer, 0 while unknown.
  std::size_t front_length() const;
  /// Framing::kBytes, when the front ends no frame: how many bytes of it are
  /// noise to drop (0: wait for more).
  std::size_t noise_length() const;
  void answer(const std::uint8_t* frame, std::size_t len, const RtuLine& line, Outbox& outbox,
              Flood& flood);

  Controller& controller_;
  Framing framing_;
  Bytes buffer_;
  bool resyncing_ = false;
};

}  // namespace zsim
