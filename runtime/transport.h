// The bus seam of the stand-in host: one request, one decoded reply. A
// real line (runtime/line/line.h) and the tests' scripted bus sit behind it.
#pragma once

#include "runtime/line/outcome.h"
#include "runtime/line/request.h"

namespace hostrt {

class Transport {
 public:
  virtual ~Transport();
  /// Sends `request` to slave `unit` and decodes the reply. A single write's
  /// echo of another value is still kOk: the device judges it.
  virtual LineStatus exchange(int unit, const Request& request, Reply& reply) = 0;
  /// Running totals of what the line discarded (none on a scripted bus).
  virtual Discards discarded() const { return {}; }
};

}  // namespace hostrt
