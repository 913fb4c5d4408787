// A framing cuts frames out of the bytes a link delivers and wraps requests
// for it, by content alone: RTU by address, function, length and CRC; Modbus
// TCP by its MBAP header and transaction ids. It does no I/O and keeps no
// clock, so it is tested byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/line/outcome.h"

namespace hostrt {

struct Frame {
  int unit = 0;
  std::vector<std::uint8_t> pdu;  ///< function code onwards
  long transaction = -1;          ///< the id it names, -1 where frames name none
};

class Framing {
 public:
  enum class Cut {
    kNeedMore,  ///< the bytes so far do not tell yet
    kFrame,     ///< a whole frame was cut off the front
    kBad,       ///< the front is no frame (`bad` says how)
  };
  /// How a frame stands to the request in flight.
  enum class Match {
    kThis,     ///< it answers the request in flight
    kEarlier,  ///< it names an earlier request that was never answered: thrown away
    kDoubt,    ///< a second answer to a request already answered: that answer was doubtful
  };

  virtual ~Framing();
  /// "RTU", "Modbus TCP".
  virtual const char* name() const = 0;
  /// The bytes that carry `pdu` to `unit`, as a new transaction.
  virtual std::vector<std::uint8_t> encode(int unit, const std::vector<std::uint8_t>& pdu) = 0;
  /// Cuts the first reply frame off the front of `in`; where a framing has
  /// no way to find the next frame after a bad one (a TCP stream), the line
  /// leaves the connection.
  virtual Cut cut(std::vector<std::uint8_t>& in, Frame& frame, LineStatus& bad,
                  std::string& why) = 0;
  /// Whether `frame` answers the request in flight, by the transaction it
  /// names; a frame that names none answers it.
  virtual Match match(const Frame& /*frame*/) { return Match::kThis; }
  /// The request in flight was answered and its reply delivered.
  virtual void answered() {}
  /// A new connection: nothing of the old one comes on it.
  virtual void restart() {}
  /// Replies name their request: a stream out of step is left behind with
  /// its connection rather than waited out.
  virtual bool numbered() const { return false; }
  /// What the peer did that it should not, in words ("answers with
  /// transaction id 0: ..."); empty when nothing was seen.
  virtual std::string quirk() const { return {}; }
  /// The length of a request of another master at the front of `in`, 0
  /// when the front is none.
  virtual std::size_t request_at_front(const std::vector<std::uint8_t>& /*in*/) const { return 0; }
};

std::unique_ptr<Framing> make_rtu_framing();
std::unique_ptr<Framing> make_mbap_framing();

}  // namespace hostrt
