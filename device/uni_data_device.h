// A device whose whole state is one fixed, packed data record.
//
// The driver fills the record while it polls; this template ends every round
// (time stamp, publication, alarms, history), accepts cached copies of the
// record and carries the settings and report members shared by drivers.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

#include "device/log_line.h"
#include "host/devices.h"
#include "host/json.h"
#include "host/time_fields.h"

template <class T, class Protocol, int N>
class UniDataDevice : public Protocol {
  static_assert(std::is_trivially_copyable<T>::value, "the record is copied byte for byte");

 public:
  UniDataDevice()
      : b_mode_(1),
        report_time_(boost::posix_time::not_a_date_time),
        snapshot_time_(boost::posix_time::not_a_date_time) {
    std::memset(static_cast<void*>(&data_), 0, sizeof(T));
    std::memset(static_cast<void*>(&snapshot_), 0, sizeof(T));
    b_mode_ = 1;
  }

  using Protocol::LoadFromCache;

  /// Accepts a stored copy of the record; a copy of any other length is
  /// refused and changes nothing.
  bool LoadFromCache(const unsigned char* data, int length) override {
    if (length != static_cast<int>(sizeof(T)) || data == nullptr) return false;
    std::memcpy(static_cast<void*>(&data_), data, sizeof(T));
    this->data_ready_ = 1;
    this->RoundDone();
    return true;
  }

  /// Ends a polling round: stamp, publish, evaluate alarms, save.
  void RoundDone() override {
    this->data_ready_ = 1;
    this->last_update_ = boost::posix_time::second_clock::local_time();
    const time_fields stamp = get_ttime(this->last_update_);
    std::memcpy(reinterpret_cast<unsigned char*>(&data_) + T::kUpdateTimeOffset, &stamp,
                sizeof(stamp));
    keep_snapshot();
    this->SendSP(N, &data_, sizeof(T), false);
    this->Reset();
    this->round_state_ = 1;
    this->alarm_flag_ = false;
    this->RunCheckThreshold();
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

  /// The record and its update time as the last completed round left them.
  /// Readers on other threads (the status report) take this copy instead of
  /// the live record, which the next round overwrites field by field.
  void read_snapshot(T& record, boost::posix_time::ptime& update_time) {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    std::memcpy(static_cast<void*>(&record), &snapshot_, sizeof(T));
    update_time = snapshot_time_;
  }

  /// Counts the copies keep_snapshot has taken. A reader that remembers the
  /// count it last read the copy at can skip the copy (and its lock) while
  /// the count stays the same.
  unsigned snapshot_generation() const {
    return snapshot_generation_.load(std::memory_order_acquire);
  }

  T data_;
  int b_mode_;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;
  boost::posix_time::ptime report_time_;
  std::mutex report_mutex_;
  Json::Value report_;
  /// Guards snapshot_ and snapshot_time_; held only for a copy.
  std::mutex snapshot_mutex_;
  T snapshot_;
  boost::posix_time::ptime snapshot_time_;
  /// report_ as the status report's text; valid while report_text_valid_.
  std::string report_text_;
  bool report_text_valid_ = false;
  /// The snapshot generation the report last looked at; report_mutex_.
  unsigned report_generation_ = 0;
  /// Bumped after every copy keep_snapshot takes; written under
  /// snapshot_mutex_, read without it.
  std::atomic<unsigned> snapshot_generation_{0};

 private:
  /// Copies the freshly stamped record for other readers. Not a step of the
  /// round of its own: nothing the host sees changes.
  void keep_snapshot() {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    std::memcpy(static_cast<void*>(&snapshot_), &data_, sizeof(T));
    snapshot_time_ = this->last_update_;
    snapshot_generation_.store(snapshot_generation_.load(std::memory_order_relaxed) + 1,
                               std::memory_order_release);
  }
};

#include "device/uni_data_device_settings.h"
