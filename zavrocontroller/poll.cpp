// The polling round: a chain of single-register reads driven by the host's
// reply events. While step_ is k (11..33) the reply awaited is that of the
// (k - 10)-th register of the register map.
#include <cstring>

#include "zavrocontroller/register_map.h"
#include "zavrocontroller/shared_state.h"
#include "zavrocontroller/zavro_controller.h"

namespace {

constexpr int kFirstPollStep = 11;
constexpr int kLastPollStep = kFirstPollStep + static_cast<int>(zavro::kRegisterCount) - 1;
constexpr int kPacingDelay = 200;

}  // namespace

int ZavroController::RefreshStatus() {
  QorvSPDevice::RefreshStatus();
  zavro::store_shared(step_, kFirstPollStep);
  QorvVDevice::SendDelayData(kPacingDelay);
  modbus_read_registers(zavro::register_address(zavro::kRegisterMap[0], index_), 1);
  return 1;
}

int ZavroController::process_payload(tab_type, unsigned int) {
  const int step = zavro::load_shared(step_);
  if (step < kFirstPollStep || step > kLastPollStep) return confirm_write(step);

  const std::size_t row = static_cast<std::size_t>(step - kFirstPollStep);
  const std::uint16_t value = reply_value_;
  std::memcpy(reinterpret_cast<unsigned char*>(&data_) + zavro::kRegisterMap[row].offset, &value,
              sizeof(value));
  if (step == kLastPollStep) {
    RoundDone();
    return 0;
  }
  // A command may have taken over the exchange meanwhile; it then owns step_.
  int expected = step;
  if (!__atomic_compare_exchange_n(&step_, &expected, step + 1, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    return 1;
  }
  QorvVDevice::SendDelayData(kPacingDelay);
  modbus_read_registers(zavro::register_address(zavro::kRegisterMap[row + 1], index_), 1);
  return 1;
}
