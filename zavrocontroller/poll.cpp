// The polling round: a chain of single-register reads driven by the host's
// reply events. While step_ is k (11..33) the reply awaited is that of the
// (k - 10)-th register of the register map.
#include "zavrocontroller/register_map.h"
#include "zavrocontroller/shared_state.h"
#include "zavrocontroller/zavro_controller.h"

namespace {

constexpr int kFirstPollStep = 11;
constexpr int kLastPollStep = kFirstPollStep + static_cast<int>(zavro::kRegisterCount) - 1;
constexpr int kPacingDelay = 200;

/// Not a step of the chain: a reply that arrives anyway is ignored.
constexpr int kIdleStep = 0;

}  // namespace

// Inlined into the chain: on the unit a call of its own, with its frame and
// the address check's, costs about as much as the rest of a reply.
[[gnu::always_inline]] inline bool ZavroController::read_row(std::size_t row) {
  int address = 0;
  if (!address_of(zavro::kRegisterMap[row], address)) return false;
  QorvVDevice::SendDelayData(kPacingDelay);
  modbus_read_registers(address, 1);
  return true;
}

// A read that cannot be sent ends the round where it stands: nothing is
// published, and the chain gives up step_ unless a command owns it by now.
int ZavroController::RefreshStatus() {
  QorvSPDevice::RefreshStatus();
  zavro::store_shared(step_, kFirstPollStep);
  if (!read_row(0)) zavro::advance_chain(step_, kFirstPollStep, kIdleStep);
  return 1;
}

int ZavroController::process_payload(tab_type, unsigned int) {
  const int step = zavro::load_chain_step(step_);
  // Not the chain's: the command path reads step_ as it always does.
  if (step < kFirstPollStep || step > kLastPollStep)
    return confirm_write(zavro::load_shared(step_));

  const std::size_t row = static_cast<std::size_t>(step - kFirstPollStep);
  zavro::write_register(&data_, zavro::kRegisterMap[row], reply_value_);
  if (step == kLastPollStep) {
    RoundDone();
    return 0;
  }
  // A command may have taken over the exchange meanwhile; it then owns step_.
  if (!zavro::advance_chain(step_, step, step + 1)) return 1;
  if (!read_row(row + 1)) {
    zavro::advance_chain(step_, step + 1, kIdleStep);
    return 0;
  }
  return 1;
}
