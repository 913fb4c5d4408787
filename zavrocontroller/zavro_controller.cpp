#include "zavrocontroller/zavro_controller.h"

ZavroController::ZavroController() : index_(0), control_result_(-1), expected_value_(-1) {
  device_type_ = "zavrocontroller";
  base_param_ = 1200;
  base_flag_ = 1;
}

ZavroController::~ZavroController() {}
