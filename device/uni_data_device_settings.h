// Device-level settings: data id, device mode and threshold table.
//
// The configuration belongs to the host: it is only read here, and an error
// the JSON library raises while reading it (a value it cannot turn into
// text) goes back to the host unchanged, with the entries read so far kept.
#pragma once

#include <iostream>
#include <string>

#include "device/given_member.h"
#include "device/text_to_int.h"

template <class T, class Protocol, int N>
int UniDataDevice<T, Protocol, N>::InitSetting(const Json::Value& config) {
  data_.data_id = this->DataId();

  const Json::Value* app = zavro::given_member(config, "appSetting");
  const Json::Value* mode = app != nullptr ? zavro::given_member(*app, "b_mode") : nullptr;
  if (mode != nullptr) {
    b_mode_ = zavro::text_to_int(mode->asString());
    std::cout << "InitSetting " << data_.data_id << " b_mode_:" << b_mode_ << std::endl;
  }

  // Only mode 3 carries a threshold table; entries loaded earlier stay.
  if (b_mode_ == 3) {
    // "here 1", "here 2", "here <key>": the fixed lines this device has always
    // printed while it reads the table; log readers match them, so they stay.
    std::cout << "here 1" << std::endl;
    if (const Json::Value* thresholds = zavro::given_member(config, "thresholdSetting")) {
      std::cout << "here 2" << std::endl;
      for (auto it = thresholds->begin(); it != thresholds->end(); ++it) {
        const std::string key = it.key().asString();
        std::cout << "here " << key << std::endl;
        const Json::Value& entry = *it;
        if (entry.type() != Json::objectValue) continue;

        if (const Json::Value* name = zavro::given_member(entry, "SignalName")) {
          signal_names_[key] = name->asString();
        }
        // Three fields, each ended by ';' whether given or not.
        std::string alarm_text;
        for (const char* field : {"NMAlarmID", "ID", "SignalNumber"}) {
          if (const Json::Value* value = zavro::given_member(entry, field)) {
            alarm_text += value->asString();
          } else {
            std::cout << this->DataId() << " " << field << " is missing" << std::endl;
          }
          alarm_text += ';';
        }
        // The lookups add the key to the host's maps when they lack it.
        std::cout << "mobile:" << key << ":" << alarm_text
                  << " level:" << this->threshold_levels_[key]
                  << " value:" << this->threshold_values_[key] << std::endl;
        alarm_ids_[key] = alarm_text;
      }
    }
  }

  return Protocol::InitSetting(config);
}
