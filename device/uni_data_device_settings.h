// Device-level settings: data id, device mode and threshold table.
#pragma once

#include "device/text_to_int.h"

template <class T, class Protocol, int N>
int UniDataDevice<T, Protocol, N>::InitSetting(const Json::Value& config) {
  data_.data_id = this->DataId();
  return Protocol::InitSetting(config);
}
