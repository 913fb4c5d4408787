// The controller's own setting: its register page. The device-level settings
// and then the host's follow, with the same document.
#include "zavrocontroller/zavro_controller.h"

int ZavroController::InitSetting(const Json::Value& config) {
  data_.data_id = DataId();
  if (const Json::Value* app = zavro::given_member(config, "appSetting")) {
    // Given as a number or as text; read as atoi reads its text form.
    if (const Json::Value* index = zavro::given_member(*app, "index")) {
      index_ = zavro::text_to_int(index->asString());
    }
  }
  return Base::InitSetting(config);
}
