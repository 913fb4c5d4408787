// Everything a zavroctl command runs on: the plug-in loaded as the host loads
// it, one device per configuration, the line (a real one or the in-process
// simulator) and the bus that serialises the devices' exchanges on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/json.h"
#include "runtime/bus_runner.h"
#include "runtime/device_host.h"
#include "runtime/line/line.h"
#include "runtime/plugin_loader.h"
#include "sim/simulator.h"
#include "tool/cli.h"
#include "tool/config.h"

namespace zavroctl {

struct Device {
  DeviceConfig config;  ///< checked; data id, unit, page and mode as configured
  std::uint32_t data_id = 0;
  std::unique_ptr<VDeviceInterface> owner;
  SPModbus* modbus = nullptr;  ///< the same device, as the host base sees it
  std::unique_ptr<hostrt::DeviceHost> host;
  std::size_t slot = 0;  ///< on the bus

  int page() const { return config.page; }
  int mode() const { return config.mode; }
  /// The device's DeviceIoControl, as the host calls it.
  int io_control(int code, const void* in, int in_len, void* out, int out_len, int& out_size) {
    return owner->DeviceIoControl(code, in, in_len, out, out_len, out_size);
  }
};

class Session {
 public:
  /// Loads the plug-in, starts the simulator when asked, creates and
  /// configures the devices and opens the line. Throws Failure.
  explicit Session(const Plan& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  hostrt::BusRunner& bus() { return *bus_; }
  hostrt::Line& line() { return *line_; }
  std::vector<Device>& devices() { return devices_; }
  /// The device with data id `data_id`, or the first for -1. Throws Failure.
  Device& device(int data_id);
  /// The in-process simulator, or null on a real line.
  zsim::Controller* simulator() { return simulator_.get(); }
  /// Whether the line is closed after every round (a one-client gateway).
  bool close_after_round() const { return close_after_round_; }
  /// Where the line goes, for messages.
  std::string line_name() const;

  /// The device's status document text (code 801), empty when it has none.
  static std::string status_text(Device& device);
  /// The device's answer to a result query: -1, 1 or 3.
  static int result_query(Device& device);

 private:
  void load_plugin(const Plan& options);
  void start_simulator(const std::vector<DeviceConfig>& configs);
  void open_line(const Plan& options);
  void create_devices(std::vector<DeviceConfig> configs);

  std::unique_ptr<zsim::Controller> simulator_;
  std::unique_ptr<zsim::Server> server_;
  std::unique_ptr<hostrt::Line> line_;
  std::unique_ptr<hostrt::BusRunner> bus_;
  std::unique_ptr<hostrt::Plugin> plugin_;
  std::vector<Device> devices_;
  bool close_after_round_ = false;
};

/// The RS-485 direction control the options ask for.
hostrt::Rs485Settings rs485_of(const Plan& options);

/// Where a line goes and how, beyond what the plan fixes for every line: a
/// scan moves one line from setting to setting.
struct LineSetting {
  std::string path;  ///< a serial line's device
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  int timeout_ms = 1000;
};
/// The serial settings of `setting` with the options' echo and RS-485.
hostrt::SerialSettings serial_settings(const Plan& options, const LineSetting& setting);
/// The line the options name, at `setting`, traced as asked, opened; the
/// user told of any wait over a second. Throws Failure when it cannot open.
std::unique_ptr<hostrt::Line> new_line(const Plan& options, const LineSetting& setting);

}  // namespace zavroctl
