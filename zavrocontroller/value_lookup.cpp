// Single-value lookup: the controller serves no value through it. Its data
// reach the host as the published record and the status report; the answer
// only tells the host why no value is given.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <stdexcept>

#include "device/local_clock.h"
#include "zavrocontroller/zavro_controller.h"

namespace {

/// Data older than this many seconds are stale; a clock set back is not.
constexpr boost::posix_time::time_duration::sec_type kFreshSeconds = 60;

}  // namespace

// data_ready_ is the host's as much as ours: a host may clear it (a device
// taken offline) or set it, with last_update_, without a round of ours. It is
// read as the host leaves it; one byte cannot tear, and the round end stores
// it last, after the round's copy, so a reader that sees a round's flag sees
// that round's time too. The time comes from the round copy, not from
// last_update_, which a round on another thread may be writing (on the 32-bit
// unit a 64-bit time can be read half old, half new); the host's last_update_
// counts only where no round of ours has stamped a time.
double ZavroController::Get_Value(unsigned int, const std::string&) const {
  if (__atomic_load_n(&data_ready_, __ATOMIC_ACQUIRE) != 1) throw std::out_of_range("数据未就绪");
  ZavroController_Data_t record;
  boost::posix_time::ptime last_update;
  snapshot_.read(record, last_update);
  if (last_update.is_not_a_date_time()) last_update = last_update_;
  // Ready without any time at all: nothing shows the data are fresh.
  if (last_update.is_not_a_date_time()) throw std::out_of_range("数据已超时");
  const boost::posix_time::ptime now = zavro::local_time_now();
  const std::int64_t age = (now - last_update).total_seconds();
  if (age > kFreshSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}
