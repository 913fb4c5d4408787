// Out-of-line operations of the host framework, as the stand-in host
// implements them. Every call is recorded on the device's DeviceHost, if one
// is attached; without one the calls succeed and record nothing.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/devices.h"
#include "modbus/protocol.h"
#include "runtime/device_host.h"

namespace hostrt {

// Leaves out untouched unless the value passes. Text is checked character by character, so "+5", "
// 5" and "5.0" fail, while "007" gives 7.
bool whole_number(const Json::Value& value, long long low, long long high, long long& out) {
  long long v = 0;
  if (value.isInt64()) {
    if (value.type() == Json::realValue) return false;  // 5.0 is a fraction's notation
    v = value.asInt64();
  } else if (value.isString()) {
    const std::string text = value.asString();
    // A lone "-" keeps i at 0 and fails the digit test; empty text fails the length test. With 18
    // digits at most, std::stoll stays within 64 bits.
    std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() - i > 18) return false;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    v = std::stoll(text);
  } else {
    return false;
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

bool read_unit(const Json::Value& config, int& unit, std::string& why) {
  if (!config.isObject()) return true;
  static constexpr char kUnitKey[] = "unit";
  // find() takes the key as a range of bytes, without its terminating zero.
  const Json::Value* given = config.find(kUnitKey, kUnitKey + sizeof kUnitKey - 1);
  if (given == nullptr || given->isNull()) return true;
  long long value = 0;
  // Starting the range at 1 keeps a configuration from choosing kNoUnit (0): 247 passes, 0 and 248
  // do not.
  if (!whole_number(*given, 1, 247, value)) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    why = "\"unit\" must be a whole number from 1 to 247, not " + Json::writeString(writer, *given);
    return false;
  }
  unit = static_cast<int>(value);
  return true;
}

void DeviceHost::stage() { staged_.emplace(); }

void DeviceHost::commit() {
  if (!staged_) return;
  StagedRound s = std::move(*staged_);
  staged_.reset();
  events.insert(events.end(), s.events.begin(), s.events.end());
  for (auto& p : s.publications) publications.push_back(std::move(p));
  for (auto& h : s.history) history.push_back(std::move(h));
  thresholds.insert(thresholds.end(), s.thresholds.begin(), s.thresholds.end());
  batch_rule_counts.insert(batch_rule_counts.end(), s.batch_rule_counts.begin(),
                           s.batch_rule_counts.end());
  records_published += s.published;
}

void DeviceHost::drop_staged() { staged_.reset(); }

void DeviceHost::record_publication(Publication p) {
  if (staged_) {
    ++staged_->published;
    staged_->publications.push_back(std::move(p));
    staged_->events.push_back(Event::kPublish);
    return;
  }
  ++records_published;
  publications.push_back(std::move(p));
  events.push_back(Event::kPublish);
}

void DeviceHost::record_history(std::vector<std::uint8_t> bytes) {
  (staged_ ? staged_->history : history).push_back(std::move(bytes));
  (staged_ ? staged_->events : events).push_back(Event::kHistory);
}

void DeviceHost::record_threshold(ThresholdReport report) {
  (staged_ ? staged_->thresholds : thresholds).push_back(std::move(report));
  (staged_ ? staged_->events : events).push_back(Event::kThreshold);
}

void DeviceHost::record_batch(std::size_t rules) {
  (staged_ ? staged_->batch_rule_counts : batch_rule_counts).push_back(rules);
  (staged_ ? staged_->events : events).push_back(Event::kBatch);
}

namespace {

/// Which runtime state serves which device: the host's device classes
/// carry nothing of the runtime's, so it is kept here, by device.
struct Attachments {
  std::mutex mutex;
  std::unordered_map<const QorvVDevice*, DeviceHost*> hosts;
};

Attachments& attachments() {
  static Attachments* a = new Attachments;  // outlives every static device
  return *a;
}

void attach(const QorvVDevice* device, DeviceHost* host) {
  Attachments& a = attachments();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (host) {
    a.hosts[device] = host;
  } else {
    a.hosts.erase(device);
  }
}

}  // namespace

DeviceHost* host_of(const QorvVDevice* device) {
  if (!device) return nullptr;
  Attachments& a = attachments();
  std::lock_guard<std::mutex> lock(a.mutex);
  const auto it = a.hosts.find(device);
  return it == a.hosts.end() ? nullptr : it->second;
}

DeviceHost::DeviceHost(SPModbus* device, std::uint32_t data_id) : device_(device) {
  attach(device_, this);
  device_->data_id_ = data_id;
}

DeviceHost::~DeviceHost() {
  if (device_ && host_of(device_) == this) attach(device_, nullptr);
}

void DeviceHost::detach() {
  if (device_) attach(device_, nullptr);
  device_destroyed = true;
  pending.reset();
  device_ = nullptr;
}

int DeviceHost::deliver(std::uint16_t value, std::uint16_t value2) {
  if (!device_) return 0;
  // Read before the reset below; without a pending request the device is told address 0.
  const unsigned address = pending ? static_cast<unsigned>(pending->address) : 0u;
  // Cleared before process_payload(), which may queue the next request; clearing afterwards would
  // lose it.
  pending.reset();
  device_->reply_value_ = value;
  device_->reply_value2_ = value2;
  return device_->process_payload(SPModbus::TAB_HOLDING_REGISTERS, address);
}

// Leaves pending and next_delay_ms as they are too, so a round under way can go on.
void DeviceHost::clear() {
  events.clear();
  requests.clear();
  publications.clear();
  history.clear();
  thresholds.clear();
  batch_rule_counts.clear();
  base_ioctls.clear();
  init_settings.clear();
  resets = open_ports = refreshes = refused = 0;
}

namespace {

using modbus::kMaxReadCount;
using modbus::kMaxWriteCount;

// The last register counts, not just the first: 65500 with 36 registers ends at 65535 and passes,
// with 37 it does not. The sum is widened so that an address near the int limit cannot overflow.
bool address_range_ok(int address, int count, int max_count) {
  return address >= 0 && count >= 1 && count <= max_count &&
         static_cast<long long>(address) + count - 1 <= modbus::kMaxAddress;
}

/// Records an outgoing request, or refuses it when Modbus cannot carry it.
int submit(SPModbus* device, Request request, int max_count) {
  DeviceHost* host = host_of(device);
  // Refusal comes before the host test, so on_error() runs with or without a host. The refusal
  // itself leaves pending and next_delay_ms alone.
  if (device->modbus_unit_ == kNoUnit ||
      !address_range_ok(request.address, request.count, max_count)) {
    if (host) {
      ++host->refused;
      host->events.push_back(Event::kRefused);
    }
    device->on_error();
    return -1;
  }
  if (!host) return 0;
  // The delay serves one request: after SendDelayData(20) the next request carries 20 and the one
  // after it 0, unless the device asks again.
  request.delay_ms = host->next_delay_ms;
  host->next_delay_ms = 0;
  ++host->requests_sent;
  host->requests.push_back(request);
  host->events.push_back(Event::kRequest);
  host->pending = std::move(request);
  return 0;
}

}  // namespace
}  // namespace hostrt

using hostrt::Event;
using hostrt::host_of;

VDeviceInterface::~VDeviceInterface() {}

// ---- QorvVDevice ------------------------------------------------------------

QorvVDevice::~QorvVDevice() {
  // Tells the host to forget the device, so later deliver() calls return 0 rather than reach a
  // destroyed object.
  if (hostrt::DeviceHost* host = host_of(this)) host->detach();
}

int QorvVDevice::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                 int& out_size) {
  hostrt::DeviceHost* host = host_of(this);
  if (!host) return 0;
  // Keeps the pointers, not the bytes: in and out can be followed only while the caller's buffers
  // live.
  host->base_ioctls.push_back({code, in, in_len, out, out_len, out_size});
  host->events.push_back(Event::kBaseIoctl);
  return host->base_ioctl_result;
}

void QorvVDevice::Reset() {}
int QorvVDevice::InitV() { return 0; }
int QorvVDevice::Init() { return 0; }
int QorvVDevice::InitSetting(const Json::Value&) { return 0; }
bool QorvVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

int QorvVDevice::SendSP(int type_id, const void* data, int length, bool flag) {
  hostrt::DeviceHost* host = host_of(this);
  if (!host) return 0;
  hostrt::Publication p;
  p.type_id = type_id;
  p.length = length;
  p.flag = flag;
  if (data && length > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    p.bytes.assign(bytes, bytes + length);
  }
  host->record_publication(std::move(p));
  return 0;
}

int QorvVDevice::SendDelayData(int delay_ms) {
  // Only stored: submit() moves it into the next request, and a second call before that replaces
  // the first.
  if (hostrt::DeviceHost* host = host_of(this)) host->next_delay_ms = delay_ms;
  return 0;
}

int QorvVDevice::SendDoData(int, int) { return 0; }
int QorvVDevice::ReadDi(int) { return 0; }
int QorvVDevice::ReadAi(int) { return 0; }
double QorvVDevice::Get_SP_Value(unsigned int) const { return 0.0; }

bool QorvVDevice::CheckThresholdBool(int kind, const std::string& id, const std::string& id2,
                                     const std::string& name, const std::string& name2,
                                     bool condition, std::uint16_t level) {
  // The host gathers one rule per report; the round's batch check evaluates them.
  rule_value rule;
  rule.kind = kind;
  rule.id = id;
  rule.name = name;
  rule.active = condition;
  rule.level = level;
  rule_values_.push_back(std::move(rule));
  if (hostrt::DeviceHost* host = host_of(this)) {
    host->record_threshold({kind, id, id2, name, name2, condition, level});
  }
  return condition;
}

bool QorvVDevice::DoBatchCheckThreshold(std::vector<rule_value>& rules) {
  hostrt::DeviceHost* host = host_of(this);
  if (!host) return false;
  host->record_batch(rules.size());
  return host->batch_result;
}

int QorvVDevice::SaveDeviceHistory(const void* data, int length) {
  hostrt::DeviceHost* host = host_of(this);
  if (!host) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  host->record_history(std::vector<std::uint8_t>(bytes, bytes + (length > 0 ? length : 0)));
  return 0;
}

// ---- QorvSPDevice -----------------------------------------------------------

QorvSPDevice::~QorvSPDevice() {}

void QorvSPDevice::Reset() {
  hostrt::DeviceHost* host = host_of(this);
  if (!host) return;
  // Ends the wait for a reply without calling on_error(); a bus round stops here unless the device
  // asks again.
  host->pending.reset();
  ++host->resets;
  host->events.push_back(Event::kReset);
}

// Records the call and queues no request: a round gets going only if the device's own override
// asks for something.
int QorvSPDevice::RefreshStatus() {
  if (hostrt::DeviceHost* host = host_of(this)) {
    ++host->refreshes;
    host->events.push_back(Event::kRefresh);
  }
  return 0;
}

int QorvSPDevice::process() { return 0; }
bool QorvSPDevice::IsProcessing() const {
  hostrt::DeviceHost* host = host_of(this);
  return host && host->pending.has_value();
}
bool QorvSPDevice::IsStalled() const { return false; }
int QorvSPDevice::SendData(const unsigned char*, int) { return 0; }
int QorvSPDevice::SendParityData(const unsigned char*, int, int) { return 0; }

int QorvSPDevice::OpenPort() {
  if (hostrt::DeviceHost* host = host_of(this)) {
    ++host->open_ports;
    host->events.push_back(Event::kOpenPort);
  }
  return 0;
}

int QorvSPDevice::ClosePort() { return 0; }

// ---- SPModbus ---------------------------------------------------------------

SPModbus::~SPModbus() {}

int SPModbus::InitSetting(const Json::Value& config) {
  // Starts from the current unit, so a configuration without the key keeps it.
  int unit = modbus_unit_;
  std::string why;
  int result = 0;
  if (!hostrt::read_unit(config, unit, why)) {
    // Never fall back to a default unit: the requests would reach whichever
    // controller answers there. Without a unit nothing is sent.
    std::cout << "InitSetting " << DataId() << ": " << why << "; nothing will be sent" << std::endl;
    unit = hostrt::kNoUnit;
    result = -1;
  }
  // After {"unit": 300} this is 0, and submit() refuses each request until a valid unit is
  // configured.
  modbus_unit_ = static_cast<std::uint8_t>(unit);
  hostrt::DeviceHost* host = host_of(this);
  if (!host) return result;
  host->init_settings.push_back(config);
  host->events.push_back(Event::kInitSetting);
  // A bad unit outranks the result the test set.
  return result != 0 ? result : host->init_setting_result;
}

int SPModbus::modbus_read_registers(int address, int count) {
  hostrt::Request r;
  r.kind = hostrt::RequestKind::kRead;
  r.address = address;
  r.count = count;
  return hostrt::submit(this, std::move(r), hostrt::kMaxReadCount);
}

int SPModbus::modbus_write_register(int address, int value) {
  hostrt::Request r;
  r.kind = hostrt::RequestKind::kWriteSingle;
  r.address = address;
  r.count = 1;
  // The value is kept only where a host records the request: without one
  // (as in the benchmarks) the call costs no allocation.
  if (host_of(this)) r.values.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
  return hostrt::submit(this, std::move(r), 1);
}

int SPModbus::modbus_write_registers(int start, int count, const unsigned short* values) {
  hostrt::Request r;
  r.kind = hostrt::RequestKind::kWriteMultiple;
  r.address = start;
  r.count = count;
  // Tested here as well as in submit(), since a negative count would turn into a huge size in
  // resize().
  if (count >= 1 && count <= hostrt::kMaxWriteCount && values) {
    r.values.resize(static_cast<std::size_t>(count));
    // The values may lie at any byte offset of the caller's buffer.
    std::memcpy(r.values.data(), values, r.values.size() * sizeof(std::uint16_t));
  }
  return hostrt::submit(this, std::move(r), hostrt::kMaxWriteCount);
}

// ---- free functions ---------------------------------------------------------

time_fields get_ttime(const boost::posix_time::ptime& t) {
  time_fields f{};
  // A special time, such as the not-a-date-time that last_update_ starts with, has no calendar
  // date to take apart; it gives all zeros.
  if (t.is_special()) return f;
  const auto d = t.date();
  const auto tod = t.time_of_day();
  f.year = static_cast<std::uint16_t>(d.year());
  f.month = static_cast<std::uint8_t>(d.month());
  f.day = static_cast<std::uint8_t>(d.day());
  f.hour = static_cast<std::uint8_t>(tod.hours());
  f.minute = static_cast<std::uint8_t>(tod.minutes());
  f.second = static_cast<std::uint8_t>(tod.seconds());
  return f;
}
