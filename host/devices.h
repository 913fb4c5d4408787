// The host framework's device classes, as far as devices rely on them.
//
// Chain, base first: VDeviceInterface, QorvVDevice, QorvSPDevice, SPModbus.
// The order of the virtual operations is part of the binary contract with the
// host (the host calls through the virtual table laid out by this order), so
// never reorder, insert or remove a virtual operation here.
//
// Operations marked "host" are defined by the loading process; a plug-in only
// references them. The inline bodies are the interface's defaults.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/host_api.h"
#include "host/json.h"
#include "host/time_fields.h"

/// One threshold rule gathered by the host's threshold checks during a round.
struct rule_value {
  int kind = 0;
  std::string id;
  std::string name;
  bool active = false;
  std::uint16_t level = 0;
};

class QorvVDevice;

class HOST_API VDeviceInterface {
 public:
  VDeviceInterface() = default;
  VDeviceInterface(const VDeviceInterface&) = delete;
  VDeviceInterface& operator=(const VDeviceInterface&) = delete;

  /// Single named value. The default device has none to give.
  virtual double Get_Value(unsigned int /*id*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }
  /// Stored copy of the device's record, as text.
  virtual bool LoadFromCache(const std::string& text) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()));
  }
  /// Stored copy of the device's record; true when accepted.
  virtual bool LoadFromCache(const unsigned char* /*data*/, int /*length*/) { return false; }
  virtual std::uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  /// Control request or query. `out_len` is the capacity of `out`,
  /// `out_size` the size reported back.
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                              int& out_size) = 0;
  virtual void RoundDone() {}
  virtual bool UseControllerDb() { return use_controller_db_; }
  virtual ~VDeviceInterface();  // host

  // Host members: the host reads and writes them directly.
  std::uint32_t data_id_ = 0;     ///< set by the host before InitSetting
  std::string device_type_;       ///< kind of device, set by its constructor
  bool use_controller_db_ = false;
};

class HOST_API QorvVDevice : public VDeviceInterface {
 public:
  QorvVDevice() = default;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                      int& out_size) override;  // host
  ~QorvVDevice() override;                      // host
  /// Ends the exchange in progress (host).
  virtual void Reset();
  virtual int InitV();                                      // host
  virtual int Init();                                       // host
  virtual int InitSetting(const Json::Value& config);       // host
  virtual bool IsSupportDevice(const std::string& type) const;  // host
  virtual std::shared_ptr<QorvVDevice> GetChildVDevice(unsigned int /*id*/) { return {}; }
  virtual std::vector<std::shared_ptr<QorvVDevice>> GetAllChildVDevices() { return {}; }
  /// Publishes a record of `length` bytes under `type_id` (host).
  virtual int SendSP(int type_id, const void* data, int length, bool flag);
  /// Pacing delay in milliseconds before the next request goes out (host).
  virtual int SendDelayData(int delay_ms);
  virtual int SendDoData(int channel, int value);       // host
  virtual int ReadDi(int channel);                      // host
  virtual int ReadAi(int channel);                      // host
  virtual double Get_SP_Value(unsigned int id) const;   // host

  /// Reports one boolean alarm condition; the host gathers a rule for it in
  /// `rule_values_` (host).
  bool CheckThresholdBool(int kind, const std::string& id, const std::string& id2,
                          const std::string& name, const std::string& name2, bool condition,
                          std::uint16_t level);
  /// Evaluates the gathered rules; true when an alarm changed (host).
  bool DoBatchCheckThreshold(std::vector<rule_value>& rules);
  /// Appends a record to the device's history (host).
  int SaveDeviceHistory(const void* data, int length);

  // Host members.
  std::uint8_t data_ready_ = 0;               ///< 1 once a round completed
  boost::posix_time::ptime last_update_;      ///< not-a-date-time until then
  std::int16_t round_state_ = 0;
  bool alarm_flag_ = false;
  std::vector<rule_value> rule_values_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;
};

class HOST_API QorvSPDevice : public QorvVDevice {
 public:
  QorvSPDevice() = default;

  ~QorvSPDevice() override;  // host
  void Reset() override;     // host
  /// The host's part of starting a polling round (host).
  virtual int RefreshStatus();
  virtual int process();                                                   // host
  virtual bool IsProcessing() const;                                       // host
  virtual bool IsStalled() const;                                          // host
  virtual int SendData(const unsigned char* data, int length);             // host
  virtual int SendParityData(const unsigned char* data, int length, int parity);  // host
  /// Makes the serial port ready for the next request (host).
  virtual int OpenPort();
  virtual int ClosePort();  // host

  // Host members.
  int step_ = 0;                 ///< the exchange in progress, set by the device
  std::uint8_t base_flag_ = 0;   ///< serial setting owned by the host
  int base_param_ = 0;           ///< serial setting owned by the host
};

class HOST_API SPModbus : public QorvSPDevice {
 public:
  /// Modbus table a reply came from.
  enum tab_type { TAB_COILS = 0, TAB_DISCRETE_INPUTS = 1, TAB_INPUT_REGISTERS = 3,
                  TAB_HOLDING_REGISTERS = 4 };

  SPModbus() = default;

  ~SPModbus() override;  // host
  /// Reads the host's own keys of the configuration (host).
  int InitSetting(const Json::Value& config) override;
  /// Handles one decoded reply; `reply_value_`/`reply_value2_` are filled.
  /// Returns 1 while the exchange goes on, 0 when it has ended.
  virtual int process_payload(tab_type table, unsigned int address) = 0;
  /// Called by the host when a request failed on the line.
  virtual int on_error() {
    std::cout << "SPModbus get error" << std::endl;
    return 0;
  }

  /// One request each; the reply later reaches process_payload (host).
  int modbus_read_registers(int address, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int start, int count, const unsigned short* values);

  // Host members.
  std::uint16_t reply_value_ = 0;   ///< first word of the last reply
  std::uint16_t reply_value2_ = 0;  ///< second word of the last reply
  std::uint8_t modbus_unit_ = 1;    ///< slave address, read by InitSetting
};
