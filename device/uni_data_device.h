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
#include <thread>
#include <type_traits>

#include "device/local_clock.h"
#include "device/log_line.h"
#include "host/devices.h"
#include "host/json.h"
#include "host/time_fields.h"

template <class T, class Protocol, int N>
class UniDataDevice : public Protocol {
  static_assert(std::is_trivially_copyable<T>::value, "the record is copied byte for byte");

 public:
  UniDataDevice() : b_mode_(1), report_time_(boost::posix_time::not_a_date_time) {
    std::memset(static_cast<void*>(&data_), 0, sizeof(T));
    // Until a round completes, the copy is the empty record of no time.
    store_snapshot_words(boost::posix_time::ptime(boost::posix_time::not_a_date_time));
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
    this->last_update_ = zavro::local_time_now();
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
  void read_snapshot(T& record, boost::posix_time::ptime& update_time) const {
    std::uint32_t words[kSnapshotWords];
    for (;;) {
      const unsigned before = snapshot_sequence_.load(std::memory_order_acquire);
      if ((before & 1U) == 0) {
        for (std::size_t i = 0; i < kSnapshotWords; ++i) {
          words[i] = snapshot_words_[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (snapshot_sequence_.load(std::memory_order_relaxed) == before) break;
      }
      // The round end is writing the copy right now: let it finish (on a
      // single core it cannot while this thread spins).
      std::this_thread::yield();
    }
    std::memcpy(static_cast<void*>(&record), words, sizeof(T));
    std::memcpy(static_cast<void*>(&update_time),
                reinterpret_cast<const unsigned char*>(words) + sizeof(T), sizeof update_time);
  }

  /// Changes with every copy keep_snapshot takes. A reader that remembers the
  /// value it last read the copy at can skip reading it while the value stays
  /// the same.
  unsigned snapshot_generation() const {
    return snapshot_sequence_.load(std::memory_order_acquire);
  }

  T data_;
  int b_mode_;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;
  boost::posix_time::ptime report_time_;
  std::mutex report_mutex_;
  Json::Value report_;
  /// The record and update time of the last completed round, as words any
  /// thread may read (read_snapshot). Written only by the round end, which
  /// makes snapshot_sequence_ odd while it writes; a reader retries a copy
  /// that the sequence shows was written meanwhile. No lock on the round's
  /// path, and no reader ever sees half a round.
  static constexpr std::size_t kSnapshotWords =
      (sizeof(T) + sizeof(boost::posix_time::ptime) + sizeof(std::uint32_t) - 1) /
      sizeof(std::uint32_t);
  std::atomic<std::uint32_t> snapshot_words_[kSnapshotWords] = {};
  std::atomic<unsigned> snapshot_sequence_{0};
  /// report_ as the status report's text; valid while report_text_valid_.
  std::string report_text_;
  bool report_text_valid_ = false;
  /// The snapshot generation the report last looked at; report_mutex_.
  unsigned report_generation_ = 0;

 private:
  /// Copies the freshly stamped record for other readers. Not a step of the
  /// round of its own: nothing the host sees changes.
  void keep_snapshot() {
    const unsigned sequence = snapshot_sequence_.load(std::memory_order_relaxed);
    snapshot_sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    store_snapshot_words(this->last_update_);
    snapshot_sequence_.store(sequence + 2, std::memory_order_release);
  }

  void store_snapshot_words(const boost::posix_time::ptime& update_time) {
    static_assert(std::is_trivially_copyable<boost::posix_time::ptime>::value,
                  "the update time is copied as bytes");
    std::uint32_t words[kSnapshotWords] = {};
    std::memcpy(words, &data_, sizeof(T));
    std::memcpy(reinterpret_cast<unsigned char*>(words) + sizeof(T), &update_time,
                sizeof update_time);
    for (std::size_t i = 0; i < kSnapshotWords; ++i) {
      snapshot_words_[i].store(words[i], std::memory_order_relaxed);
    }
  }
};

#include "device/uni_data_device_settings.h"
