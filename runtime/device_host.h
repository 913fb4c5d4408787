// The stand-in host's per-device state: what the device sent, published,
// saved and reported, in order, plus the host settings a test can turn.
//
// Host-side contract (what the real host leaves open and this runtime fixes):
// - Replies are decoded into SPModbus::reply_value_ / reply_value2_ before
//   process_payload is called:
//     read of one register   -> reply_value_ = the register's value, reply_value2_ = 0
//     write single register  -> reply_value_ = echoed value, reply_value2_ = echoed address
//     write multiple         -> reply_value_ = 16 (the function code),
//                               reply_value2_ = echoed register count
// - SendDelayData(ms): pacing delay in milliseconds before the next request.
// - Reset(): ends the exchange in progress (the pending request is dropped);
//   it does not touch step_.
// - SPModbus::InitSetting reads the host's own key "unit" (Modbus slave
//   address 1..247, as a number or as decimal text; default 1) and returns 0
//   (or `init_setting_result`). Any other given unit (0, out of range,
//   fractional, not a number) returns -1 with one diagnostic line, and the
//   device then sends nothing: no request goes to a unit nobody chose.
// - data_id_ is set by the host when it creates the device, before
//   InitSetting (here: DeviceHost's constructor, or the tool's "data_id" key).
// - last_update_ starts as not-a-date-time.
// - An address outside 0..65535 or a count outside 1..125 (read) / 1..123
//   (write) is refused: nothing is sent and the device's on_error() is called.
//   Single-write values are sent as their low 16 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/devices.h"
#include "runtime/line/request.h"

namespace hostrt {

struct Publication {
  int type_id = 0;
  std::vector<std::uint8_t> bytes;
  int length = 0;
  bool flag = false;
};

struct ThresholdReport {
  int kind = 0;
  std::string id, id2, name, name2;
  bool condition = false;
  std::uint16_t level = 0;
};

struct BaseIoctl {
  int code = 0;
  const void* in = nullptr;
  int in_len = 0;
  void* out = nullptr;
  int out_len = 0;
  int out_size = 0;  ///< out_size as the device passed it on
};

enum class Event {
  kRefresh,      ///< QorvSPDevice::RefreshStatus
  kRequest,      ///< a Modbus request went out
  kRefused,      ///< a request was refused (out of range)
  kPublish,      ///< SendSP
  kHistory,      ///< SaveDeviceHistory
  kThreshold,    ///< CheckThresholdBool
  kBatch,        ///< DoBatchCheckThreshold
  kReset,        ///< Reset
  kOpenPort,     ///< OpenPort
  kBaseIoctl,    ///< QorvVDevice::DeviceIoControl
  kInitSetting,  ///< SPModbus::InitSetting
};

/// What a round put out while it was staged (see DeviceHost::stage).
struct StagedRound {
  std::vector<Event> events;
  std::vector<Publication> publications;
  std::vector<std::vector<std::uint8_t>> history;
  std::vector<ThresholdReport> thresholds;
  std::vector<std::size_t> batch_rule_counts;
  std::uint64_t published = 0;
};

class DeviceHost {
 public:
  /// Attaches to `device` (and detaches on destruction); sets its data id.
  explicit DeviceHost(SPModbus* device, std::uint32_t data_id = 0);
  ~DeviceHost();
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  SPModbus* device() const { return device_; }

  /// Delivers a decoded reply as the host does: fills reply_value_ and
  /// reply_value2_, ends the pending request and calls process_payload.
  int deliver(std::uint16_t value, std::uint16_t value2 = 0);

  /// Drops everything recorded so far.
  void clear();

  /// Called by the host base's destructor: the device is gone.
  void detach();

  /// Stages a round: what the device publishes, saves and reports from now
  /// on is held aside, and reaches the lists below only when the round is
  /// committed, once the bus has found it sound; dropped, it never does.
  void stage();
  void commit();
  void drop_staged();
  /// Records published while staged, not yet committed.
  std::uint64_t records_staged() const { return staged_ ? staged_->published : 0; }

  // What the device puts out, through the host calls (staged or not).
  void record_publication(Publication p);
  void record_history(std::vector<std::uint8_t> bytes);
  void record_threshold(ThresholdReport report);
  void record_batch(std::size_t rules);

  // Recorded, in order of arrival.
  std::vector<Event> events;
  std::vector<Request> requests;
  std::vector<Publication> publications;
  std::vector<std::vector<std::uint8_t>> history;
  std::vector<ThresholdReport> thresholds;
  std::vector<std::size_t> batch_rule_counts;
  std::vector<BaseIoctl> base_ioctls;
  std::vector<Json::Value> init_settings;
  int resets = 0;
  int open_ports = 0;
  int refreshes = 0;
  int refused = 0;
  bool device_destroyed = false;  ///< the host base's destructor ran

  // Running totals that clear() leaves alone: what a driver of the line
  // (the bus runner) decides by, whatever the recorder's lists hold.
  std::uint64_t requests_sent = 0;      ///< requests that went out (not refused)
  std::uint64_t records_published = 0;  ///< SendSP calls

  /// The request awaiting its reply, if any.
  std::optional<Request> pending;
  /// Pacing delay asked for the next request (ms).
  int next_delay_ms = 0;

  // Settings a test can turn.
  bool batch_result = false;
  int base_ioctl_result = 0;
  int init_setting_result = 0;

 private:

  SPModbus* device_;
  std::optional<StagedRound> staged_;
};

/// The runtime state of a device, or null when none is attached.
DeviceHost* host_of(const QorvVDevice* device);

/// A device's unit after a configuration with an invalid "unit".
constexpr int kNoUnit = 0;

/// A configuration's whole number: a JSON integer, or decimal text ("5",
/// "-2") without anything around it, from `low` to `high`. False otherwise
/// (fractions, other types, text that is not one number).
bool whole_number(const Json::Value& value, long long low, long long high, long long& out);

/// The configuration's "unit" key into `unit` (1..247), left as it is when
/// the key is absent or null. False, with `why` naming the key and what was
/// wrong, for any other value.
bool read_unit(const Json::Value& config, int& unit, std::string& why);

}  // namespace hostrt
