// A device whose whole state is one fixed, packed data record.
//
// The driver fills the record while it polls; this template ends every round
// (time stamp, publication, alarms, history), keeps the round's copy for
// readers on other threads, accepts cached copies of the record and carries
// the settings shared by drivers.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "device/local_clock.h"
#include "device/log_line.h"
#include "device/round_snapshot.h"
#include "host/devices.h"
#include "host/json.h"
#include "host/time_fields.h"

#ifdef ZAVRO_TEST_SEAMS
/// Test builds: when the test program defines it, called between a round's
/// copy and its ready flag, a window a reader on another thread would
/// otherwise hit only by chance.
extern "C" __attribute__((weak, visibility("default"))) void zavro_test_round_copy_kept(
    void* device);
#endif

template <class T, class Protocol, int N>
class UniDataDevice : public Protocol {
  static_assert(std::is_trivially_copyable<T>::value, "the record is copied byte for byte");

 public:
  UniDataDevice() { std::memset(static_cast<void*>(&data_), 0, sizeof(T)); }

  using Protocol::LoadFromCache;

  /// Accepts a stored copy of the record; a copy of any other length is
  /// refused and changes nothing.
  bool LoadFromCache(const unsigned char* data, int length) override {
    if (length != static_cast<int>(sizeof(T)) || data == nullptr) return false;
    std::memcpy(static_cast<void*>(&data_), data, sizeof(T));
    this->RoundDone();
    return true;
  }

  /// Ends a polling round: stamp, publish, evaluate alarms, save.
  void RoundDone() override {
    this->last_update_ = zavro::local_time_now();
    const time_fields stamp = get_ttime(this->last_update_);
    std::memcpy(reinterpret_cast<unsigned char*>(&data_) + T::kUpdateTimeOffset, &stamp,
                sizeof(stamp));
    // Not a step of the round of its own: nothing the host sees changes.
    snapshot_.keep(data_, this->last_update_);
#ifdef ZAVRO_TEST_SEAMS
    if (zavro_test_round_copy_kept) zavro_test_round_copy_kept(this);
#endif
    // Marked ready after the copy is taken (a reader on another thread that
    // sees the flag finds the round's time), before anything is published.
    __atomic_store_n(&this->data_ready_, 1, __ATOMIC_RELEASE);
    this->SendSP(N, &data_, sizeof(T), false);
    this->Reset();
    this->round_state_ = 1;
    this->alarm_flag_ = false;
    this->RunCheckThreshold();
    // A fixed line of the device's output (the rule count of every round),
    // not a debug print left behind.
    zavro::log_line("rvSize is ", this->rule_values_.size());
    if (this->DoBatchCheckThreshold(this->rule_values_)) this->alarm_flag_ = true;
    this->SaveDeviceHistory(&data_, sizeof(T));
    this->rule_values_.clear();
  }

  ~UniDataDevice() override {}

  /// Device mode and threshold table, then the host's own settings.
  int InitSetting(const Json::Value& config) override;

  /// Alarm evaluation at the end of a round; nothing by default.
  virtual void RunCheckThreshold() {}

  T data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;
  /// The record and update time of the last completed round, for readers on
  /// other threads.
  RoundSnapshot<T> snapshot_;
};

#include "device/uni_data_device_settings.h"
