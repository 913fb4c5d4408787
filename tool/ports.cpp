#include "tool/ports.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/json.h"
#include "runtime/port_lock.h"
#include "tool/output.h"

namespace zavroctl {

namespace {

// What the command says, each text once.
const char kNoPorts[] =
    "no serial port found: plug the RS-485 adapter in, then 'dmesg' tells whether a driver took "
    "it (ttyUSB, ttyACM)";
const char kLatencyWhy[] =
    "why: an FTDI adapter holds received bytes up to its latency timer (16 ms by default on "
    "Linux) and so adds up to ";
const char kLatencyWhyEnd[] = " ms to every exchange";
const char kLatencyFix[] = "to make it ";
const char kLatencyFixEnd[] = " ms (as root; it lasts until the adapter is plugged in again):";
const char kNoNode[] = "no device node on this system (a container started without it?)";
const char kStaleTakeover[] = "the next program to open the port takes it over";

/// What the UUCP lock file of a port says of it.
enum class LockState { kFree, kInUse, kStale };

struct LockWord {
  LockState state;
  const char* text;  ///< in the listing
  const char* json;  ///< "state" of the JSON line
};
const LockWord kLockWords[] = {
    {LockState::kFree, "free", "free"},
    {LockState::kInUse, "in use", "in_use"},
    {LockState::kStale, "stale", "stale"},
};

const LockWord& word_of(LockState state) {
  return *std::find_if(std::begin(kLockWords), std::end(kLockWords),
                       [&](const LockWord& w) { return w.state == state; });
}

struct Lock {
  LockState state = LockState::kFree;
  pid_t pid = 0;         ///< the PID the file names, 0 when none
  std::string process;   ///< /proc/PID/comm of a live owner
  std::string file;      ///< where the lock file is (or would be)
  bool readable = true;  ///< false: the file is there but cannot be read
};

struct Usb {
  std::string vendor, product;             ///< idVendor, idProduct: four hex digits
  std::string manufacturer, product_name;  ///< the device's strings, when it has them
};

struct Port {
  std::string name;    ///< "ttyUSB0"
  std::string device;  ///< "/dev/ttyUSB0"
  bool node = false;   ///< the device node is there
  std::vector<std::string> by_id;
  std::string driver;
  std::optional<Usb> usb;
  int latency_ms = -1;  ///< an FTDI adapter's latency timer; -1: none
  Lock lock;
};

/// The first line of a sysfs attribute; empty when it is not there.
std::string attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// `path` with every link resolved; empty when it does not lead anywhere.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);
  return out;
}

/// The last part of a link's target: the name a sysfs link points at.
std::string link_name(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string text(target, static_cast<std::size_t>(n));
  return text.substr(text.rfind('/') + 1);
}

std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Where /sys and /dev are: the root the variable names, "" for the machine's.
std::string root_directory() {
  const char* set = std::getenv(kPortsRootVariable);
  if (set == nullptr || *set == '\0') return "";
  const std::string real = resolved(set);
  return real.empty() ? set : real;
}

/// The lock directory: the runtime's own choice, under the root when one is
/// named ($ZAVRO_LOCK_DIR, when set, is taken as it is).
std::string lock_directory_under(const std::string& root) {
  const char* set = std::getenv("ZAVRO_LOCK_DIR");
  if (root.empty() || (set != nullptr && *set != '\0')) return hostrt::lock_directory();
  return is_directory(root + "/run/lock") ? root + "/run/lock" : root + "/var/lock";
}

/// The PID at the head of a lock file ("%10d\n" by the convention, "%d\n"
/// by some programs); 0 when there is none.
pid_t pid_in(const std::string& body) {
  std::size_t i = body.find_first_not_of(' ');
  long pid = 0;
  int digits = 0;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9' && digits < 10; ++i, ++digits) {
    pid = pid * 10 + (body[i] - '0');
  }
  return digits == 0 || pid > INT_MAX ? 0 : static_cast<pid_t>(pid);
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

Lock lock_of(const std::string& device, const std::string& directory) {
  Lock lock;
  lock.file = directory + "/" + hostrt::lock_file_name(device);
  if (!exists(lock.file)) return lock;
  std::ifstream in(lock.file);
  if (!in) {
    lock.state = LockState::kInUse;  // as any other program would take it
    lock.readable = false;
    return lock;
  }
  std::string head(64, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  lock.pid = pid_in(head);
  if (!alive(lock.pid)) {
    lock.state = LockState::kStale;
    return lock;
  }
  lock.state = LockState::kInUse;
  lock.process = attribute("/proc/" + std::to_string(lock.pid) + "/comm");
  return lock;
}

/// The device whose driver speaks for the port: a serial-core port's own
/// device (kernels from 6.5 on) belongs to the "port" driver of the
/// serial-base bus, and the UART's driver is on the device above it.
std::string driver_device(std::string device, const std::string& devices_root) {
  while (device.size() > devices_root.size() && link_name(device + "/subsystem") == "serial-base") {
    device = parent(device);
  }
  return device;
}

/// The USB device up the chain from the tty's device, if the port is on one.
std::optional<Usb> usb_of(std::string device, const std::string& devices_root) {
  for (; device.size() > devices_root.size(); device = parent(device)) {
    const std::string vendor = attribute(device + "/idVendor");
    if (vendor.empty()) continue;
    return Usb{vendor, attribute(device + "/idProduct"), attribute(device + "/manufacturer"),
               attribute(device + "/product")};
  }
  return std::nullopt;
}

std::vector<Port> find_ports(const std::string& root) {
  const std::string ttys = root + "/sys/class/tty";
  const std::string devices_root = resolved(root + "/sys/devices");
  const std::string by_id_dir = root + "/dev/serial/by-id";
  const std::string locks = lock_directory_under(root);
  std::vector<Port> ports;
  for (const auto& name : entries(ttys)) {
    const std::string tty = ttys + "/" + name;
    const std::string device = resolved(tty + "/device");
    if (device.empty()) continue;  // a virtual terminal, a pty, the console
    // An 8250 placeholder (8250.nr_uarts) has no UART behind it: type 0.
    if (attribute(tty + "/type") == "0") continue;
    Port port;
    port.name = name;
    port.device = "/dev/" + name;
    const std::string node = root + port.device;
    port.node = exists(node);
    const std::string node_real = resolved(node);
    for (const auto& link : entries(by_id_dir)) {
      if (!node_real.empty() && resolved(by_id_dir + "/" + link) == node_real) {
        port.by_id.push_back("/dev/serial/by-id/" + link);
      }
    }
    port.driver = link_name(driver_device(device, devices_root) + "/driver");
    port.usb = usb_of(device, devices_root);
    // ftdi_sio shows the timer on the usb-serial port, the tty's device.
    const std::string latency = attribute(device + "/latency_timer");
    if (!latency.empty()) port.latency_ms = std::atoi(latency.c_str());
    port.lock = lock_of(port.device, locks);
    ports.push_back(std::move(port));
  }
  // The USB adapters first (what was just plugged in), then in number order:
  // ttyS2 before ttyS10.
  const auto key = [](const Port& p) {
    const std::size_t digits = p.name.find_last_not_of("0123456789") + 1;
    const long number = digits < p.name.size() ? std::atol(p.name.c_str() + digits) : -1;
    return std::make_tuple(!p.usb.has_value(), p.name.substr(0, digits), number, p.name);
  };
  std::sort(ports.begin(), ports.end(),
            [&](const Port& a, const Port& b) { return key(a) < key(b); });
  return ports;
}

std::string latency_command(const Port& p) {
  return "echo " + std::to_string(kWantedLatencyMs) + " > /sys/bus/usb-serial/devices/" + p.name +
         "/latency_timer";
}

std::string scan_command(const Port& p) {
  return "zavroctl scan --serial " + (p.by_id.empty() ? p.device : p.by_id.front());
}

std::string lock_text(const Lock& lock) {
  std::string text = word_of(lock.state).text;
  if (lock.state == LockState::kFree) return text;
  if (!lock.readable) return text + " (its lock file cannot be read): " + lock.file;
  if (lock.state == LockState::kInUse) {
    text += " by PID " + std::to_string(lock.pid);
    if (!lock.process.empty()) text += " (" + lock.process + ")";
    return text + ": " + lock.file;
  }
  text += lock.pid > 0 ? ", PID " + std::to_string(lock.pid) + " is gone" : ", it names no PID";
  return text + ": " + lock.file + " (" + kStaleTakeover + ")";
}

std::string port_text(const Port& p) {
  std::string head = p.driver.empty() ? "no driver" : p.driver;
  if (p.usb) {
    head += ", USB " + p.usb->vendor + ":" + p.usb->product;
    for (const std::string* s : {&p.usb->manufacturer, &p.usb->product_name}) {
      if (!s->empty()) head += " " + *s;
    }
  }
  std::string text = styled("1", p.device) + ": " + head + "\n";
  if (!p.node) text += std::string("  ") + kNoNode + "\n";
  for (const auto& link : p.by_id) text += "  by id: " + link + "\n";
  if (p.latency_ms >= 0) {
    text += "  latency timer: " + std::to_string(p.latency_ms) + " ms\n";
    if (p.latency_ms > kWantedLatencyMs) {
      text += std::string("    ") + kLatencyWhy + std::to_string(p.latency_ms) + kLatencyWhyEnd +
              "\n    " + kLatencyFix + std::to_string(kWantedLatencyMs) + kLatencyFixEnd +
              "\n      " + latency_command(p) + "\n";
    }
  }
  const std::string lock = lock_text(p.lock);
  text += "  lock: " + (p.lock.state == LockState::kInUse ? styled("31", lock) : lock) + "\n";
  return text + "  " + scan_command(p) + "\n";
}

std::string port_json(const Port& p) {
  OrderedObject line("port");
  line.add("device", p.device).add("node", p.node);
  Json::Value by_id(Json::arrayValue);
  for (const auto& link : p.by_id) by_id.append(link);
  line.add("by_id", by_id).add("driver", p.driver.empty() ? Json::Value() : Json::Value(p.driver));
  if (p.usb) {
    Json::Value usb(Json::objectValue);
    usb["vendor"] = p.usb->vendor;
    usb["product"] = p.usb->product;
    if (!p.usb->manufacturer.empty()) usb["manufacturer"] = p.usb->manufacturer;
    if (!p.usb->product_name.empty()) usb["product_name"] = p.usb->product_name;
    line.add("usb", usb);
  }
  if (p.latency_ms >= 0) {
    line.add("latency_timer_ms", p.latency_ms);
    if (p.latency_ms > kWantedLatencyMs) line.add("latency_command", latency_command(p));
  }
  Json::Value lock(Json::objectValue);
  lock["state"] = word_of(p.lock.state).json;
  lock["file"] = p.lock.file;
  if (p.lock.pid > 0) lock["pid"] = static_cast<Json::Int>(p.lock.pid);
  if (!p.lock.process.empty()) lock["process"] = p.lock.process;
  return line.add("lock", lock).add("scan", scan_command(p)).line() + "\n";
}

}  // namespace

int ports_main(const Plan& options) {
  const std::vector<Port> ports = find_ports(root_directory());
  if (ports.empty()) throw Failure(kExitUnavailable, kNoPorts);
  for (const auto& p : ports) out(options.json ? port_json(p) : port_text(p));
  return kExitOk;
}

}  // namespace zavroctl
