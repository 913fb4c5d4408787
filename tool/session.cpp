#include "tool/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "zavrocontroller/io_codes.h"

namespace zavroctl {

namespace {

std::string plugin_path(const Options& options) {
  return options.plugin.empty() ? hostrt::default_plugin_path() : options.plugin;
}

/// The configuration from the shorthands: {"appSetting":{"index":N,"b_mode":M}}.
Json::Value shorthand_configuration(const Options& options) {
  Json::Value config;
  config["appSetting"]["index"] = options.index;
  config["appSetting"]["b_mode"] = options.mode;
  return config;
}

bool readable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint32_t data_id_of(const Json::Value& config, std::size_t position,
                         const std::string& where) {
  const Json::Value& id = config["data_id"];
  if (id.isNull()) return static_cast<std::uint32_t>(position + 1);
  if (!id.isIntegral() || id.asInt64() < 0 || id.asInt64() > 0xFFFFFFFFLL) {
    throw Failure(kExitDataErr,
                  where + ": \"data_id\" must be a whole number from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(id.asInt64());
}

}  // namespace

std::vector<Json::Value> read_configurations(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file || !readable_file(path)) {
    throw Failure(kExitNoInput, "cannot read configuration " + path);
  }
  std::stringstream text;
  text << file.rdbuf();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  if (!Json::parseFromStream(builder, text, &root, &errors)) {
    std::string first = errors.substr(0, errors.find('\n'));
    throw Failure(kExitDataErr, "configuration " + path + " is not valid JSON: " + first);
  }
  std::vector<Json::Value> out;
  if (root.isObject()) {
    out.push_back(root);
  } else if (root.isArray() && !root.empty()) {
    for (const auto& item : root) {
      if (!item.isObject()) {
        throw Failure(kExitDataErr,
                      "configuration " + path + ": every element of the array must be an object");
      }
      out.push_back(item);
    }
  } else {
    throw Failure(kExitDataErr,
                  "configuration " + path + " must be an object or a non-empty array of objects");
  }
  return out;
}

Session::Session(const Options& options) {
  // Configurations first: nothing is started for a file that cannot be used.
  std::vector<Json::Value> configs =
      options.config_path.empty() ? std::vector<Json::Value>{shorthand_configuration(options)}
                                  : read_configurations(options.config_path);
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const std::string where =
        options.config_path.empty() ? "configuration" : "configuration " + options.config_path;
    ids.push_back(data_id_of(configs[i], i, where));
    if (options.unit_given || !configs[i].isMember("unit")) configs[i]["unit"] = options.unit;
  }

  const std::string path = plugin_path(options);
  if (!readable_file(path)) throw Failure(kExitNoInput, "no plug-in at " + path);
  try {
    plugin_ = std::make_unique<hostrt::Plugin>(path);
  } catch (const std::exception& e) {
    throw Failure(kExitNoInput, std::string("cannot load the plug-in: ") + e.what());
  }

  std::string serial_path = options.serial_path;
  if (options.line == LineKind::kSimulate) {
    zsim::Options sim;
    sim.unit = static_cast<std::uint8_t>(options.unit);
    for (const auto& c : configs) {
      const int page = c["appSetting"]["index"].isIntegral() ? c["appSetting"]["index"].asInt() : 0;
      if (page >= 0 && page <= 255 &&
          std::find(sim.pages.begin(), sim.pages.end(), page) == sim.pages.end()) {
        sim.pages.push_back(page);
      }
    }
    simulator_ = std::make_unique<zsim::Controller>(sim);
    try {
      server_ = zsim::serve_pty(*simulator_);
    } catch (const std::system_error& e) {
      throw Failure(kExitUnavailable, std::string("cannot start the simulator: ") + e.what());
    }
    serial_path = server_->endpoint();
  }
  if (options.line == LineKind::kTcp) {
    hostrt::TcpSettings tcp;
    tcp.host = options.tcp_host;
    tcp.port = options.tcp_port;
    tcp.response_timeout_ms = options.response_timeout_ms;
    line_ = hostrt::make_tcp_transport(tcp);
  } else {
    hostrt::SerialSettings serial;
    serial.path = serial_path;
    serial.baud = options.baud;
    serial.parity = options.parity;
    serial.response_timeout_ms = options.response_timeout_ms;
    line_ = hostrt::make_rtu_transport(serial);
  }
  if (!line_->open()) throw Failure(kExitUnavailable, "cannot open " + line_->last_error());

  hostrt::BusOptions bus;
  bus.pace_scale = options.pace_scale;
  bus_ = std::make_unique<hostrt::BusRunner>(*line_, bus);

  auto provider = plugin_->device_provider();
  for (std::size_t i = 0; i < configs.size(); ++i) {
    Device d;
    d.config = configs[i];
    d.data_id = ids[i];
    d.owner.reset(provider->create());
    // ZavroController's type info is private to the plug-in; the chain is
    // single inheritance, so a static downcast is exact.
    d.controller = static_cast<ZavroController*>(d.owner.get());
    d.host = std::make_unique<hostrt::DeviceHost>(d.controller, d.data_id);
    try {
      d.controller->InitSetting(d.config);
    } catch (const std::exception& e) {
      throw Failure(kExitDataErr, "device " + std::to_string(d.data_id) +
                                      ": the plug-in refused its configuration: " + e.what());
    }
    d.slot = bus_->add(*d.host);
    devices_.push_back(std::move(d));
  }
}

Session::~Session() {
  devices_.clear();  // before the plug-in that made them is unloaded
}

Device& Session::device(int data_id) {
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
  for (int attempt = 0; attempt < 3; ++attempt) {
    int size = 0;
    const int rc = device.controller->DeviceIoControl(
        zavro::io::kReportText, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()), size);
    if (rc == 0 && size >= 0 && static_cast<std::size_t>(size) <= buffer.size()) {
      buffer.resize(static_cast<std::size_t>(size));
      return buffer;
    }
    if (size <= static_cast<int>(buffer.size())) break;  // no document to give
    buffer.assign(static_cast<std::size_t>(size), '\0');
  }
  return std::string();
}

int Session::result_query(Device& device) {
  std::int32_t result = -1;
  int size = 0;
  device.controller->DeviceIoControl(kResultQueryCode, nullptr, 0, &result, sizeof(result), size);
  return size == static_cast<int>(sizeof(result)) ? result : -1;
}

}  // namespace zavroctl
