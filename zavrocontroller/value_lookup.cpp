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

double ZavroController::Get_Value(unsigned int, const std::string&) const {
  if (data_ready_ != 1) throw std::out_of_range("数据未就绪");
  const boost::posix_time::ptime now = zavro::local_time_now();
  const std::int64_t age = (now - last_update_).total_seconds();
  if (age > kFreshSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}
