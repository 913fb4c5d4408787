/*
 * Builds what a command runs on in one fixed order, each step using what the earlier ones left in
 * the session. The line opens at the simulator's endpoint if one was started, the bus is built on
 * the open line, and the devices come from the loaded plug-in and join that bus. A step that
 * cannot be done ends construction with a Failure carrying the exit status and a message for the
 * user. Once built, a session also puts two kinds of question to a device through its
 * DeviceIoControl.
 */
#include "tool/session.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "tool/output.h"
#include "tool/profile.h"
#include "tool/serial_rates.h"
#include "tool/stop.h"
#include "tool/trace.h"

namespace zavroctl {

namespace {

// Follows symbolic links, so a link to a regular file passes and a folder does not. Permissions
// are not looked at.
bool readable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// What speed the open serial line's device is set to now, or 0 when it
/// cannot be asked. Asked through the line's own descriptor: the port is
/// taken exclusively, and a second open would be refused.
speed_t reported_speed(int fd) {
  // The result is a termios speed code, not a number of baud: compare it with SerialRate's code.
  termios tio{};
  return fd >= 0 && ::tcgetattr(fd, &tio) == 0 ? cfgetospeed(&tio) : 0;
}

}  // namespace

Session::Session(const Plan& options) {
  // Configurations first: nothing is started for a file that cannot be used.
  std::vector<DeviceConfig> configs = device_configs(options);
  load_plugin(options);
  if (options.line == LineKind::kSimulate) start_simulator(configs);
  open_line(options);
  create_devices(std::move(configs));
}

void Session::load_plugin(const Plan& options) {
  const std::string path = options.plugin.empty() ? hostrt::default_plugin_path() : options.plugin;
  if (!readable_file(path)) throw Failure(kExitNoInput, "no plug-in at " + path);
  try {
    plugin_ = std::make_unique<hostrt::Plugin>(path);
  } catch (const std::exception& e) {
    throw Failure(kExitNoInput, std::string("cannot load the plug-in: ") + e.what());
  }
}

// The simulated controller gets the first configuration's unit, so configs must not be empty. A
// page is added once however many devices share it: pages 2, 3, 2 add just 2 and 3.
void Session::start_simulator(const std::vector<DeviceConfig>& configs) {
  zsim::Options sim;
  sim.unit = static_cast<std::uint8_t>(configs.front().unit);
  for (const auto& c : configs) {
    if (std::find(sim.pages.begin(), sim.pages.end(), c.page) == sim.pages.end()) {
      sim.pages.push_back(c.page);
    }
  }
  simulator_ = std::make_unique<zsim::Controller>(sim);
  try {
    server_ = zsim::serve_pty(*simulator_);
  } catch (const std::system_error& e) {
    throw Failure(kExitUnavailable, std::string("cannot start the simulator: ") + e.what());
  }
}

hostrt::Rs485Settings rs485_of(const Plan& options) {
  hostrt::Rs485Settings rs485;
  rs485.enabled = options.rs485;
  rs485.rts_on_send = !options.rs485_rts_low;
  rs485.delay_before_ms = options.rs485_delay_before_ms;
  rs485.delay_after_ms = options.rs485_delay_after_ms;
  return rs485;
}

hostrt::SerialSettings serial_settings(const Plan& options, const LineSetting& setting) {
  hostrt::SerialSettings serial;
  serial.path = setting.path;
  serial.baud = setting.baud;
  serial.parity = setting.parity;
  serial.stop_bits = setting.stop_bits;
  serial.response_timeout_ms = setting.timeout_ms;
  serial.local_echo = options.local_echo;
  serial.rs485 = rs485_of(options);
  return serial;
}

std::unique_ptr<hostrt::Line> new_line(const Plan& options, const LineSetting& setting) {
  std::unique_ptr<hostrt::Line> line;
  if (over_tcp(options.line)) {
    hostrt::TcpSettings tcp;
    tcp.host = options.tcp_host;
    tcp.port = options.tcp_port;
    tcp.response_timeout_ms = setting.timeout_ms;
    line = options.line == LineKind::kTcp ? hostrt::make_tcp_transport(tcp)
                                          : hostrt::make_rtu_over_tcp_transport(tcp);
  } else {
    line = hostrt::make_rtu_transport(serial_settings(options, setting));
  }
  attach_trace(*line, options);
  // Must come before open(), which changes the settings to be kept. Once a descriptor is held,
  // later calls change nothing, so a line opened again does not replace the settings first found.
  if (options.line == LineKind::kSerial) keep_serial_settings(options.serial_path);
  if (!line->open()) throw Failure(kExitUnavailable, "cannot open " + line->last_error());
  // A wait over a second is said, with its reason, where the user waits.
  line->set_notice([l = line.get()](const std::string& why) {
    // The raw pointer stays good after the return: ownership moves to the caller, the line itself
    // does not.
    err("zavroctl: " + l->describe_line() + ": " + why + "\n");
  });
  return line;
}

void Session::open_line(const Plan& options) {
  close_after_round_ = options.close_after_round;
  // The braces fill LineSetting by position, so its fields' order matters here.
  line_ = new_line(options, {server_ ? server_->endpoint() : options.serial_path, options.baud,
                             options.parity, options.stop_bits, options.response_timeout_ms});
  if (options.line == LineKind::kSerial) {
    const SerialRate* rate = find_serial_rate(options.baud);
    // Setting a port's speed can report success without the device taking it, so the speed is read
    // back. A rate missing from the table is refused first, before its code is read.
    if (rate == nullptr || reported_speed(line_->descriptor()) != rate->code) {
      throw Failure(kExitUnavailable, "serial " + options.serial_path + " did not take " +
                                          std::to_string(options.baud) +
                                          " baud (check the adapter supports that rate)");
    }
  }
  bus_ = std::make_unique<hostrt::BusRunner>(*line_, hostrt::BusOptions{options.pace_scale});
}

void Session::create_devices(std::vector<DeviceConfig> configs) {
  auto provider = plugin_->device_provider();
  for (auto& config : configs) {
    Device d;
    d.data_id = config.data_id;
    d.owner.reset(provider->create());
    // The host creates every device of its SPModbus chain; the chain is
    // single inheritance, so a static conversion is exact.
    d.modbus = static_cast<SPModbus*>(d.owner.get());
    d.host = std::make_unique<hostrt::DeviceHost>(d.modbus, d.data_id);
    int result = 0;
    try {
      // Needs config.json intact, so the move into d.config comes after it. A device that refuses
      // its configuration never joins the bus.
      result = d.modbus->InitSetting(config.json);
    } catch (const std::exception& e) {
      throw Failure(kExitDataErr, "device " + std::to_string(d.data_id) +
                                      ": the plug-in refused its configuration: " + e.what());
    }
    if (result != 0) {
      throw Failure(kExitDataErr, "device " + std::to_string(d.data_id) +
                                      ": the plug-in refused its configuration (InitSetting "
                                      "returned " +
                                      std::to_string(result) + "; --verbose shows its reason)");
    }
    d.config = std::move(config);
    d.slot = bus_->add(*d.host);
    // Moving d moves only its pointers: the host given to the bus and the device behind modbus
    // keep their addresses as the vector grows.
    devices_.push_back(std::move(d));
  }
}

// When the constructor throws, this does not run; devices_ being declared after plugin_ then gives
// the same order.
Session::~Session() {
  devices_.clear();  // before the plug-in that made them is unloaded
}

Device& Session::device(int data_id) {
  // Any negative id means the first device, and is dealt with before the cast below would turn -1
  // into 4294967295.
  if (data_id < 0) return devices_.front();
  for (auto& d : devices_) {
    if (d.data_id == static_cast<std::uint32_t>(data_id)) return d;
  }
  throw usage_error("no device with data id " + std::to_string(data_id));
}

std::string Session::line_name() const {
  if (simulator_) return "simulator on " + line_->describe_line();
  return line_->describe_line();
}

std::string Session::status_text(Device& device) {
  std::string buffer(4096, '\0');
  // A document larger than the buffer is asked for again at the size the device reported: 6000
  // bytes fail at 4096, then fit on the second call. The third call allows for one that grew in
  // between; after that the text is empty.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int size = 0;
    const int rc = device.io_control(profile::kReportText, nullptr, 0, buffer.data(),
                                     static_cast<int>(buffer.size()), size);
    if (rc == 0 && size >= 0 && static_cast<std::size_t>(size) <= buffer.size()) {
      buffer.resize(static_cast<std::size_t>(size));
      return buffer;
    }
    // Also catches a negative size, so the cast below gets a positive one.
    if (size <= static_cast<int>(buffer.size())) break;  // no document to give
    buffer.assign(static_cast<std::size_t>(size), '\0');
  }
  return std::string();
}

int Session::result_query(Device& device) {
  std::int32_t result = profile::kResultPending;
  int size = 0;
  device.io_control(profile::kResultQuery, nullptr, 0, &result, sizeof(result), size);
  // The size decides, not the return code: without exactly four bytes the answer counts as
  // pending, so a partly written result is never used.
  return size == static_cast<int>(sizeof(result)) ? result : profile::kResultPending;
}

}  // namespace zavroctl
