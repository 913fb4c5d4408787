// The controller's own setting: its register page.
#include "zavrocontroller/zavro_controller.h"

int ZavroController::InitSetting(const Json::Value& config) {
  data_.data_id = DataId();
  return Base::InitSetting(config);
}
