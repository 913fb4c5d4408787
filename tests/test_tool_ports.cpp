// zavroctl ports run as a user runs it, against a made-up machine: /sys,
// /dev and the lock directory of a temporary tree (ZAVRO_SYSFS_ROOT) laid
// out as the kernel lays them out for an FTDI and a CH340 adapter, a UART
// behind a serial-core port, an 8250 placeholder and a virtual terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using tool_run::lines_of;
using tool_run::parse;
using tool_run::ToolRun;

const char kFtdiById[] = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";

/// A temporary tree that stands for a machine's /sys, /dev and lock
/// directory; removed with it.
class FakeMachine {
 public:
  FakeMachine() {
    char dir[] = "/tmp/zavroctl_ports_XXXXXX";
    if (mkdtemp(dir) != nullptr) root_ = fs::canonical(dir);
  }
  ~FakeMachine() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  std::string root() const { return root_.string(); }

  /// A file of the tree (below the root) holding `text`.
  void file(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  /// A link at `path` to `target`, both below the root, relative as the
  /// kernel and udev make them.
  void link(const std::string& path, const std::string& target) {
    const fs::path at = root_ / path;
    fs::create_directories(at.parent_path());
    fs::create_directories((root_ / target).parent_path());
    fs::create_symlink((root_ / target).lexically_relative(at.parent_path()), at);
  }

  /// A tty as the kernel shows it: its class entry, its device and the
  /// device's driver and bus, and its node in /dev.
  void tty(const std::string& name, const std::string& device, const std::string& driver,
           const std::string& bus) {
    const std::string tty_dir = device + "/tty/" + name;
    fs::create_directories(root_ / tty_dir);
    link("sys/class/tty/" + name, tty_dir);
    link(tty_dir + "/device", device);
    device_on(device, driver, bus);
    file("dev/" + name, "");
  }
  /// A device's driver and the bus it is on.
  void device_on(const std::string& device, const std::string& driver, const std::string& bus) {
    fs::create_directories(root_ / "sys/bus" / bus / "drivers" / driver);
    link(device + "/driver", "sys/bus/" + bus + "/drivers/" + driver);
    link(device + "/subsystem", "sys/bus/" + bus);
  }

  /// Two USB adapters (an FTDI one whose latency timer reads `latency`, with
  /// a by-id name, and a CH340 without a timer or by-id name), a platform
  /// UART behind a serial-core port, an 8250 placeholder and a virtual
  /// terminal.
  void lay_out(int latency) {
    const std::string hub = "sys/devices/pci0000:00/0000:00:14.0/usb1";
    file(hub + "/1-1/idVendor", "0403\n");
    file(hub + "/1-1/idProduct", "6001\n");
    file(hub + "/1-1/manufacturer", "FTDI\n");
    file(hub + "/1-1/product", "FT232R USB UART\n");
    const std::string ftdi = hub + "/1-1/1-1:1.0/ttyUSB0";
    tty("ttyUSB0", ftdi, "ftdi_sio", "usb-serial");
    file(ftdi + "/latency_timer", std::to_string(latency) + "\n");
    link(kFtdiById + 1, "dev/ttyUSB0");

    file(hub + "/1-2/idVendor", "1a86\n");
    file(hub + "/1-2/idProduct", "7523\n");
    file(hub + "/1-2/product", "USB Serial\n");
    tty("ttyUSB1", hub + "/1-2/1-2:1.0/ttyUSB1", "ch341-uart", "usb-serial");

    // A serial-core port belongs to the serial-base bus; the UART's driver
    // is two devices up.
    const std::string uart = "sys/devices/platform/serial8250";
    device_on(uart, "serial8250", "platform");
    device_on(uart + "/serial8250:0", "ctrl", "serial-base");
    for (const char* port : {"0", "1"}) {
      const std::string base = uart + "/serial8250:0/serial8250:0." + port;
      const std::string name = std::string("ttyS") + port;
      tty(name, base, "port", "serial-base");
      file(base + "/tty/" + name + "/type", *port == '0' ? "4\n" : "0\n");
    }

    fs::create_directories(root_ / "sys/devices/virtual/tty/tty0");
    link("sys/class/tty/tty0", "sys/devices/virtual/tty/tty0");
    file("dev/tty0", "");
  }

  /// zavroctl ports on this machine, with `environment` besides.
  ToolRun ports(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> environment = {}) const {
    args.insert(args.begin(), "ports");
    environment.insert(environment.begin(), {{"ZAVRO_SYSFS_ROOT", root()}, {"ZAVRO_LOCK_DIR", ""}});
    return tool_run::zavroctl(args, environment);
  }

 private:
  fs::path root_;
};

/// A lock file of the UUCP form, "%10d\n" (`padded`) or "%d\n".
std::string pid_line(pid_t pid, bool padded) {
  char text[16];
  std::snprintf(text, sizeof text, padded ? "%10d\n" : "%d\n", static_cast<int>(pid));
  return text;
}

/// A PID no process has: a child's, once it is reaped.
pid_t dead_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string own_process_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

/// The machine with its ttyUSB0 locked by this test and a stale lock on ttyS0.
struct Listing : ::testing::Test {
  void SetUp() override {
    machine.lay_out(16);
    machine.file("run/lock/LCK..ttyUSB0", pid_line(getpid(), true));
    machine.file("run/lock/LCK..ttyS0", pid_line(dead, false));
  }
  FakeMachine machine;
  const pid_t dead = dead_pid();
};

// Every real port, USB adapters first, with its by-id name, driver, USB ids
// and strings, the FTDI timer with why and how to lower it, who holds it;
// the placeholder and the virtual terminal are left out.
TEST_F(Listing, ShowsWhatPickingAPortTakes) {
  const ToolRun run = machine.ports({});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string locks = machine.root() + "/run/lock/";
  EXPECT_EQ(run.out,
            std::string("/dev/ttyUSB0: ftdi_sio, USB 0403:6001 FTDI FT232R USB UART\n") +
                "  by id: " + kFtdiById +
                "\n"
                "  latency timer: 16 ms\n"
                "    why: an FTDI adapter holds received bytes up to its latency timer (16 ms by "
                "default on Linux) and so adds up to 16 ms to every exchange\n"
                "    to make it 1 ms (as root; it lasts until the adapter is plugged in again):\n"
                "      echo 1 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer\n"
                "  lock: in use by PID " +
                std::to_string(getpid()) + " (" + own_process_name() + "): " + locks +
                "LCK..ttyUSB0\n"
                "  zavroctl scan --serial " +
                kFtdiById +
                "\n"
                "/dev/ttyUSB1: ch341-uart, USB 1a86:7523 USB Serial\n"
                "  lock: free\n"
                "  zavroctl scan --serial /dev/ttyUSB1\n"
                "/dev/ttyS0: serial8250\n"
                "  lock: stale, PID " +
                std::to_string(dead) + " is gone: " + locks +
                "LCK..ttyS0 (the next program to open the port takes it over)\n"
                "  zavroctl scan --serial /dev/ttyS0\n");
}

// One line per port, each the tool's JSON line (its type, then its time),
// with members only where the port has them.
TEST_F(Listing, JsonHasALinePerPort) {
  const ToolRun run = machine.ports({"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("{\"type\":\"port\",\"time\":\"", 0), 0u) << line;
  }
  const Json::Value ftdi = parse(lines[0]), ch340 = parse(lines[1]), uart = parse(lines[2]);
  EXPECT_EQ(ftdi["device"], "/dev/ttyUSB0");
  EXPECT_EQ(ftdi["node"], true);
  ASSERT_EQ(ftdi["by_id"].size(), 1u);
  EXPECT_EQ(ftdi["by_id"][0], kFtdiById);
  EXPECT_EQ(ftdi["driver"], "ftdi_sio");
  EXPECT_EQ(ftdi["usb"]["vendor"], "0403");
  EXPECT_EQ(ftdi["usb"]["product"], "6001");
  EXPECT_EQ(ftdi["usb"]["manufacturer"], "FTDI");
  EXPECT_EQ(ftdi["usb"]["product_name"], "FT232R USB UART");
  EXPECT_EQ(ftdi["latency_timer_ms"], 16);
  EXPECT_EQ(ftdi["latency_command"], "echo 1 > /sys/bus/usb-serial/devices/ttyUSB0/latency_timer");
  EXPECT_EQ(ftdi["lock"]["state"], "in_use");
  EXPECT_EQ(ftdi["lock"]["pid"], getpid());
  EXPECT_EQ(ftdi["lock"]["process"], own_process_name());
  EXPECT_EQ(ftdi["scan"], std::string("zavroctl scan --serial ") + kFtdiById);

  EXPECT_EQ(ch340["device"], "/dev/ttyUSB1");
  EXPECT_EQ(ch340["by_id"], Json::Value(Json::arrayValue));
  EXPECT_EQ(ch340["driver"], "ch341-uart");
  EXPECT_FALSE(ch340["usb"].isMember("manufacturer")) << lines[1];
  EXPECT_EQ(ch340["usb"]["product_name"], "USB Serial");
  EXPECT_FALSE(ch340.isMember("latency_timer_ms")) << lines[1];
  EXPECT_EQ(ch340["lock"]["state"], "free");
  EXPECT_FALSE(ch340["lock"].isMember("pid")) << lines[1];

  EXPECT_EQ(uart["device"], "/dev/ttyS0");
  EXPECT_EQ(uart["driver"], "serial8250");
  EXPECT_FALSE(uart.isMember("usb")) << lines[2];
  EXPECT_EQ(uart["lock"]["state"], "stale");
  EXPECT_EQ(uart["lock"]["pid"], dead);
  EXPECT_FALSE(uart["lock"].isMember("process")) << lines[2];
}

// A timer already at 1 ms is shown and nothing asked of it.
TEST(PortsLatency, TimerAtOneMillisecondAsksNothing) {
  FakeMachine machine;
  machine.lay_out(1);
  const ToolRun run = machine.ports({});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n  latency timer: 1 ms\n  lock: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("echo "), std::string::npos) << run.out;
  const ToolRun json = machine.ports({"--json"});
  EXPECT_EQ(parse(lines_of(json.out).at(0))["latency_timer_ms"], 1);
  EXPECT_FALSE(parse(lines_of(json.out).at(0)).isMember("latency_command")) << json.out;
}

struct LockPlace {
  const char* directory;  ///< below the root, where the lock file is
  bool named;             ///< given by ZAVRO_LOCK_DIR
  const char* what;
};

void PrintTo(const LockPlace& place, std::ostream* os) { *os << place.what; }

class PortsLockDirectory : public ::testing::TestWithParam<LockPlace> {};

// The lock is looked for where the runtime puts it: /run/lock, /var/lock
// where there is no /run/lock, or ZAVRO_LOCK_DIR.
TEST_P(PortsLockDirectory, LockIsFoundWhereTheRuntimeTakesIt) {
  FakeMachine machine;
  machine.lay_out(16);
  const std::string directory = GetParam().directory;
  machine.file(directory + "/LCK..ttyUSB0", pid_line(getpid(), true));
  std::vector<std::pair<std::string, std::string>> environment;
  if (GetParam().named) environment = {{"ZAVRO_LOCK_DIR", machine.root() + "/" + directory}};
  const ToolRun run = machine.ports({"--json"}, environment);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json::Value lock = parse(lines_of(run.out).at(0))["lock"];
  EXPECT_EQ(lock["state"], "in_use") << run.out;
  EXPECT_EQ(lock["file"], machine.root() + "/" + directory + "/LCK..ttyUSB0");
}

INSTANTIATE_TEST_SUITE_P(Places, PortsLockDirectory,
                         ::testing::Values(LockPlace{"run/lock", false, "RunLock"},
                                           LockPlace{"var/lock", false, "VarLock"},
                                           LockPlace{"elsewhere/locks", true, "Named"}),
                         [](const auto& info) { return std::string(info.param.what); });

// No port but a placeholder and a virtual terminal: one line saying so and
// what to do, exit 69, and nothing on stdout for a script to take as a port.
TEST(PortsNone, SaysSoAndWhatToCheck) {
  FakeMachine machine;
  machine.lay_out(16);
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyS0"}) {
    fs::remove(fs::path(machine.root()) / "sys/class/tty" / name);
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--json"}}) {
    const ToolRun run = machine.ports(args);
    EXPECT_EQ(run.status, 69) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("zavroctl: no serial port found: plug the RS-485 adapter in", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find("dmesg"), std::string::npos) << run.err;
  }
}

}  // namespace
