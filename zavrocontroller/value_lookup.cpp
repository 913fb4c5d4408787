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

// The time of the last completed round comes from the round snapshot, not
// from data_ready_/last_update_, which a round on another thread may be
// writing (on the 32-bit unit a 64-bit time can be read half old, half new).
// Every completed round and every loaded cache stamps a time, so "no time
// yet" is what data_ready_ 0 means.
double ZavroController::Get_Value(unsigned int, const std::string&) const {
  ZavroController_Data_t record;
  boost::posix_time::ptime last_update;
  snapshot_.read(record, last_update);
  if (last_update.is_not_a_date_time()) throw std::out_of_range("数据未就绪");
  const boost::posix_time::ptime now = zavro::local_time_now();
  const std::int64_t age = (now - last_update).total_seconds();
  if (age > kFreshSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}
