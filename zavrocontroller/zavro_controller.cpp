/*
 * Sets a controller's starting values and logs the register address when a page is refused.
 */
#include "zavrocontroller/zavro_controller.h"

#include "device/log_line.h"

ZavroController::ZavroController() : index_(0), control_result_(-1), expected_value_(-1) {
  device_type_ = "zavrocontroller";
  base_param_ = 1200;
  base_flag_ = 1;
}

ZavroController::~ZavroController() {}

bool ZavroController::refuse_address(const zavro::RegisterSpec& reg, int page) {
  zavro::log_line("ZavroController register address out of range ",
                  zavro::register_address(reg, page));
  // Constant, so address_of can return this call directly as its own failure.
  return false;
}
