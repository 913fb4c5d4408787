// Agreement: a read's value is taken when a second exchange agrees with
// it, never because its bytes came at a plausible moment. A controller that
// missed a request leaves nothing late behind for the next read to meet, so
// a stray frame that repeats an earlier reply is told only by its value: a
// register that gives what it gave last time is taken on one read; one that
// gives anything else is read again, and taken when the two agree. After an
// exchange of the unit ended out of step, its next read is read again
// whatever it gives.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace hostrt {

class Agreement {
 public:
  /// Whether `words`, read from `address` on, can be taken on this one
  /// read: each register gave the same last time, and the unit has not
  /// been out of step since.
  bool takes_at_once(int unit, int address, const std::vector<std::uint16_t>& words) const;
  /// Whether the unit may still answer an earlier request: never read in
  /// step on this line, or out of step since.
  bool doubtful(int unit) const;
  /// `words` were taken, read from `address` on: the unit is in step.
  void took(int unit, int address, const std::vector<std::uint16_t>& words);
  /// A write's answer says the registers from `address` on now hold
  /// `values`: a read that gives them back agrees with it. The unit's doubt,
  /// if any, stays.
  void written(int unit, int address, const std::vector<std::uint16_t>& values);
  /// An exchange of `unit` ended out of step (no reply, a spoilt or stray
  /// frame): its next read is verified by a second.
  void doubt(int unit);
  /// Every unit's next read is verified (the line was lost or moved).
  void doubt_all();
  /// A write went to `count` registers from `address`: what they hold now
  /// is not known.
  void forget(int unit, int address, int count);

 private:
  struct Unit {
    std::map<int, std::uint16_t> values;  ///< by address: what it last gave
    bool doubtful = false;
  };
  std::map<int, Unit> units_;
};

}  // namespace hostrt
