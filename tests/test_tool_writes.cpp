// zavroctl's writes against controllers the simulator does not play: one that
// keeps a value to its own range and echoes the request, one that answers a
// write it stored with an exception, a gateway's exceptions, one that serves
// no block read, one busy or deaf for a moment, and a line where another
// master polls. Each is a small Modbus server in this file (TCP, or RTU on a
// pseudo-terminal), holding the map's registers on pages 0 and 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/protocol.h"
#include "tests/loopback_server.h"
#include "tests/pty_peer.h"
#include "zavrocontroller/register_map.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

/// How the controller behaves; by default as the map says, answering at once.
struct Behaviour {
  /// Registers it keeps within a range of its own, echoing the request.
  std::map<int, std::pair<std::uint16_t, std::uint16_t>> clamp;
  std::uint8_t write_exception = 0;  ///< every write answered with it
  bool stores_refused = false;       ///< ... and stored all the same
  bool stores_first_only = false;    ///< a multiple write keeps its first register only
  bool refuses_blocks = false;       ///< a read of several registers: exception 2
  int busy_reads = 0;                ///< the first reads answered with exception 6 (busy)
  int unanswered_read = 0;           ///< this read (counted from 1) gets no answer
  int deaf_from_read = 0;            ///< nor does any from this one on
  /// RTU: a request of another master to the unit goes out after every reply.
  bool other_master = false;
  /// Values to start from, beside the map's in-table defaults.
  std::map<int, std::uint16_t> preset;
};

/// The map's registers on pages 0 and 1 and the rules above, PDU in, PDU out.
class Controller {
 public:
  explicit Controller(Behaviour b) : b_(std::move(b)) {
    for (int page : {0, 1}) {
      for (const zavro::RegisterSpec& r : zavro::kRegisterMap) {
        const int address = static_cast<int>(zavro::register_address(r, page));
        registers_[address] = r.codes ? r.codes->entries[0].code : 2000 + address;
      }
    }
    for (const auto& [address, value] : b_.preset) registers_[address] = value;
  }

  std::uint16_t get(int address) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_[address];
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  int writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

  /// The reply to `pdu`; empty for none.
  Bytes handle(const Bytes& pdu) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint8_t function = pdu.at(0);
    const int first = modbus::word_at(&pdu[1]);
    const int count = function == modbus::kWriteSingleRegister ? 1 : modbus::word_at(&pdu[3]);
    for (int a = first; a < first + count; ++a) {
      if (registers_.count(a) == 0) return refusal(function, modbus::kIllegalDataAddress);
    }
    if (function == modbus::kReadHoldingRegisters) {
      ++reads_;
      if (reads_ == b_.unanswered_read || (b_.deaf_from_read && reads_ >= b_.deaf_from_read))
        return {};
      if (reads_ <= b_.busy_reads) return refusal(function, 6);
      if (count > 1 && b_.refuses_blocks) return refusal(function, modbus::kIllegalDataAddress);
      Bytes reply = {function, static_cast<std::uint8_t>(2 * count)};
      for (int a = first; a < first + count; ++a) {
        reply.push_back(static_cast<std::uint8_t>(registers_[a] >> 8));
        reply.push_back(static_cast<std::uint8_t>(registers_[a]));
      }
      return reply;
    }
    ++writes_;
    const std::size_t values_at = function == modbus::kWriteSingleRegister ? 3 : 6;
    const bool stores = b_.write_exception == 0 || b_.stores_refused;
    for (int i = 0; stores && i < count; ++i) {
      if (i > 0 && b_.stores_first_only) break;
      std::uint16_t v = modbus::word_at(&pdu[values_at + 2 * static_cast<std::size_t>(i)]);
      if (const auto c = b_.clamp.find(first + i); c != b_.clamp.end()) {
        v = std::min(std::max(v, c->second.first), c->second.second);
      }
      registers_[first + i] = v;
    }
    if (b_.write_exception) return refusal(function, b_.write_exception);
    return function == modbus::kWriteSingleRegister ? pdu : Bytes(pdu.begin(), pdu.begin() + 5);
  }

  const Behaviour& behaviour() const { return b_; }

 private:
  static Bytes refusal(std::uint8_t function, std::uint8_t code) {
    return {static_cast<std::uint8_t>(function | modbus::kExceptionBit), code};
  }

  Behaviour b_;
  std::mutex mutex_;
  std::map<int, std::uint16_t> registers_;
  int reads_ = 0, writes_ = 0;
};

/// Serves `c` as a Modbus TCP server at unit 1 on connection `s`; other
/// units get a gateway's exception 11.
void serve_tcp(Controller& c, int s) {
  std::uint8_t header[7];
  while (recv(s, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header)) {
    Bytes pdu(static_cast<std::size_t>(modbus::word_at(header + 4) - 1));
    if (recv(s, pdu.data(), pdu.size(), MSG_WAITALL) != static_cast<ssize_t>(pdu.size())) return;
    const Bytes reply = header[6] == 1 ? c.handle(pdu)
                                       : Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80),
                                               modbus::kGatewayTargetFailed};
    if (reply.empty()) continue;
    Bytes adu(header, header + 7);
    adu[4] = 0;
    adu[5] = static_cast<std::uint8_t>(reply.size() + 1);
    adu.insert(adu.end(), reply.begin(), reply.end());
    send(s, adu.data(), adu.size(), MSG_NOSIGNAL);
  }
}

/// The controller as a Modbus TCP server on 127.0.0.1.
class TcpController : public LoopbackServer {
 public:
  explicit TcpController(Controller& c) : LoopbackServer([&c](int s) { serve_tcp(c, s); }) {}
};

using pty_peer::with_crc;

/// The controller at unit 1 on a pseudo-terminal (RTU).
class PtyController {
 public:
  explicit PtyController(Controller& c) : c_(c) {
    far_ = pty_peer::open_far_end(path_);
    // Held open so that the tool closing its end does not hang the pair up.
    near_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    thread_ = std::thread([this] { serve(); });
  }
  ~PtyController() {
    stop_ = true;
    thread_.join();
    close(near_);
    close(far_);
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    pty_peer::serve_requests(far_, stop_, [this](const Bytes& frame) { answer(frame); });
  }
  void answer(const Bytes& frame) {
    if (frame[0] != 1 || !modbus::crc_ok(frame.data(), frame.size())) return;
    Bytes reply = c_.handle(Bytes(frame.begin() + 1, frame.end() - 2));
    if (reply.empty()) return;
    reply.insert(reply.begin(), 1);
    send(with_crc(reply));
    if (c_.behaviour().other_master) {
      // The host's next read of the controller's first registers.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      send(with_crc({1, modbus::kReadHoldingRegisters, 0, 17, 0, 8}));
    }
  }
  void send(const Bytes& bytes) {
    if (write(far_, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "pty write failed";
  }

  Controller& c_;
  int far_ = -1, near_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ToolOutcome {
  int status = -1;
  std::string out, err;
};

/// zavroctl with `args` (shell words) at unit 1 of `line`; stderr kept in a
/// file beside it, and a run that does not end within a minute killed.
ToolOutcome zavroctl(const std::string& args) {
  char dir[] = "/tmp/zavroctl_writes_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string err_path = std::string(dir) + "/err";
  FILE* pipe = popen(("timeout -s KILL 60 " + std::string(ZAVROCTL_FILE) + " " + args + " 2>" +
                      err_path + " </dev/null")
                         .c_str(),
                     "r");
  ToolOutcome run;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int rc = pclose(pipe);
  run.status = WIFEXITED(rc) && WEXITSTATUS(rc) != 137 ? WEXITSTATUS(rc) : -1;
  std::ifstream in(err_path);
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return run;
}

/// The line options that reach a TCP controller, quickly.
std::string tcp(const TcpController& server) {
  return " --tcp " + server.endpoint() + " --timeout 0.3 --pace-scale 0";
}

/// What JSON line `text` has as `key`'s value, as written ("[1,2]", "null").
std::string member(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return "(none)";
  const std::size_t from = at + key.size() + 3;
  const std::size_t to = text.find_first_of(text[from] == '[' ? "]" : ",}", from);
  return text.substr(from, to - from + (text[from] == '[' ? 1 : 0));
}

struct ReadbackCase {
  const char* name;
  Behaviour behaviour;
  std::string command;
  int address;          ///< the register the controller is asked about afterwards
  std::uint16_t holds;  ///< what it holds then
  int status;
  std::string out;       ///< stdout, whole
  std::string err;       ///< a part of stderr ("" for none at all)
  std::string readback;  ///< the JSON line's readback member, run again with --json
};

// Every write is read back, and only what the controller holds is taken for
// written: its echo alone confirms nothing, and its exception alone refuses
// nothing.
TEST(ToolWrites, EveryWriteIsReadBack) {
  const std::string fan = "device 1 (unit 1, page 0), register 0x17 (fan_speed)";
  const std::string raw = "device 1 (unit 1), registers 0x117-0x118";
  Behaviour clamps;
  clamps.clamp[23] = {0, 10};
  Behaviour stores_refused;
  stores_refused.write_exception = modbus::kSlaveDeviceFailure;
  stores_refused.stores_refused = true;
  Behaviour refuses;
  refuses.write_exception = modbus::kSlaveDeviceFailure;
  Behaviour gateway_stored;
  gateway_stored.write_exception = modbus::kGatewayTargetFailed;
  gateway_stored.stores_refused = true;
  Behaviour gateway_lost;
  gateway_lost.write_exception = 10;
  Behaviour first_only;
  first_only.stores_first_only = true;
  const std::vector<ReadbackCase> cases = {
      {"confirmed", {}, "set fan-speed 4", 23, 4, 0, "confirmed: " + fan + " = 4\n", "", "[4]"},
      {"clamped, the request echoed", clamps, "set fan-speed 99", 23, 10, 1,
       "not held: " + fan + ": written 99, the controller holds 10\n",
       "the controller echoed 99 but holds 10", "[10]"},
      {"refused but stored", stores_refused, "set fan-speed 99", 23, 99, 0,
       "written (refused with exception 4): " + fan + " holds 99\n",
       "refused with exception 4, but the controller holds 99 as asked", "[99]"},
      {"refused, not stored", refuses, "set fan-speed 99", 23, 2023, 1,
       "refused: " + fan + " holds 2023\n",
       "refused with exception 4: controller refused (Modbus exception 4", "[2023]"},
      {"a gateway's no answer, yet stored", gateway_stored, "set fan-speed 7", 23, 7, 0,
       "written (refused with exception 11): " + fan + " holds 7\n",
       "as asked (the gateway's target did not respond (Modbus exception 11))", "[7]"},
      {"a gateway's no path", gateway_lost, "set fan-speed 7", 23, 2023, 1,
       "refused: " + fan + " holds 2023\n",
       "the gateway found no path to the device (Modbus exception 10: gateway path unavailable)",
       "[2023]"},
      // Every register of a multiple write is read back, not its first alone
      // (on a line just opened the line reads it back itself: its echo names
      // no values, and could answer an earlier write).
      {"multiple write, the second not kept", first_only, "write 0x117 1 2", 0x118, 2280, 1,
       "not written: " + raw + " hold 1, 2280\n", "they hold 1 2280", "[1,2280]"},
  };
  for (const ReadbackCase& c : cases) {
    for (const bool json : {false, true}) {
      Controller controller(c.behaviour);
      TcpController server(controller);
      const ToolOutcome run = zavroctl(c.command + tcp(server) + (json ? " --json" : ""));
      EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
      EXPECT_EQ(controller.get(c.address), c.holds) << c.name;
      if (json) {
        EXPECT_EQ(member(run.out, "readback"), c.readback) << c.name << ": " << run.out;
        continue;
      }
      EXPECT_EQ(run.out, c.out) << c.name;
      EXPECT_EQ(run.out.find("confirmed") == 0, c.status == 0 && c.err.empty()) << c.name;
      if (c.err.empty()) {
        EXPECT_EQ(run.err, "") << c.name;
      } else {
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
      }
    }
  }
}

// A read back that fails after a gateway's exception leaves the write
// unknown (the gateway may have passed it on); after the controller's own
// refusal it stays refused.
TEST(ToolWrites, ReadBackLostAfterARefusal) {
  struct Case {
    std::uint8_t exception;
    int status;
    const char* verdict;
  };
  for (const Case& c : {Case{modbus::kGatewayTargetFailed, 2, "unknown: nothing heard back: "},
                        Case{modbus::kSlaveDeviceFailure, 1, "refused: "}}) {
    Behaviour b;
    b.write_exception = c.exception;
    b.deaf_from_read = 7;  // the check reads the unit in 6 blocks
    Controller controller(b), again(b);
    TcpController server(controller), json_server(again);
    ToolOutcome run = zavroctl("set fan-speed 7" + tcp(server));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out.rfind(c.verdict, 0), 0u) << run.out;
    EXPECT_NE(run.err.find("reading the register back failed (timeout)"), std::string::npos)
        << run.err;
    run = zavroctl("set fan-speed 7" + tcp(json_server) + " --json");
    EXPECT_EQ(member(run.out, "readback"), "null") << run.out;
    EXPECT_EQ(member(run.out, "readback_error"), "\"timeout\"") << run.out;
  }
}

// An address given as on the line belongs to no page of the device's: the
// output names none (page 1's device writing register 17 writes page 0's).
TEST(ToolWrites, RawWriteNamesNoPage) {
  Controller controller({});
  TcpController server(controller);
  ToolOutcome run = zavroctl("write 17 1 --index 1" + tcp(server));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "confirmed: device 1 (unit 1), register 0x11 = 1\n");
  EXPECT_EQ(controller.get(17), 1);
  run = zavroctl("write 17 0 --index 1" + tcp(server) + " --json");
  EXPECT_EQ(member(run.out, "page"), "(none)") << run.out;
  EXPECT_EQ(member(run.out, "register"), "17") << run.out;
  // A set point's register is the device's page's: that one is named.
  run = zavroctl("set fan-speed 3 --index 1" + tcp(server));
  EXPECT_EQ(run.out, "confirmed: device 1 (unit 1, page 1), register 0x117 (fan_speed) = 3\n");
}

// Set names are the register map's fields; a name that once wrote another
// field than its words say is refused with the name that replaced it.
TEST(ToolWrites, SetNamesAreTheMapsFields) {
  struct Case {
    const char* command;
    int status;
    const char* err;  ///< a part of stderr
    int address;      ///< written, when the command runs
  };
  const Case cases[] = {
      {"set outdoor-temperature -5", 64,
       "set outdoor-temperature is now set outdoor-condition-temperature", -1},
      {"set outdoor-humidity 80", 64, "set outdoor-humidity is now set outdoor-condition-humidity",
       -1},
      {"set season 2", 64, "set season is now set season-mode", -1},
      {"set outdoor-condition-temperature -5", 0, "", 53},
      {"set outdoor-condition-humidity 80", 0, "", 54},
      {"set season-mode 2", 0, "", 59},
  };
  for (const Case& c : cases) {
    Controller controller({});
    TcpController server(controller);
    const ToolOutcome run = zavroctl(std::string(c.command) + tcp(server));
    EXPECT_EQ(run.status, c.status) << c.command << ": " << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.command << ": " << run.err;
    if (c.address < 0) {
      EXPECT_EQ(controller.reads() + controller.writes(), 0) << c.command << ": nothing sent";
    } else {
      EXPECT_EQ(controller.writes(), 1) << c.command;
    }
  }
}

struct CheckCase {
  const char* name;
  Behaviour behaviour;
  std::string command;
  int status;
  const char* err;  ///< a part of stderr ("" for none at all)
  int reads;        ///< reads the controller answered or refused, the read back included
  int writes;
};

// The check before a write is not thrown by one bad moment: a busy, lost or
// spoilt reply is asked once more, a stray coded value is warned of (and may
// be mended by the write), and the unit is read a run of registers at a time,
// one by one only once it refused a block.
TEST(ToolWrites, CheckBeforeTheWriteIsTolerant) {
  const std::string season = "register 59 (season_mode) holds 0, no 季节模式 value";
  Behaviour busy_once;
  busy_once.busy_reads = 1;
  Behaviour busy_twice;
  busy_twice.busy_reads = 2;
  Behaviour lost_once;
  lost_once.unanswered_read = 5;
  Behaviour deaf;
  deaf.deaf_from_read = 3;  // after page 0's runs 17-26 and 28
  Behaviour season_zero;
  season_zero.preset[59] = 0;
  Behaviour no_blocks;
  no_blocks.refuses_blocks = true;
  Behaviour mostly_strays;  // power, run mode, running state: three of five coded registers
  mostly_strays.preset = {{17, 7}, {18, 7}, {19, 7}};
  const std::vector<CheckCase> cases = {
      // Page 0's registers 17-24, 30, 35-40 and the shared ones 25-26, 28,
      // 52-55, 59 make six runs: 17-26, 28, 30, 35-40, 52-55, 59.
      {"six blocks and the read back", {}, "switch on", 0, "", 7, 1},
      {"busy once", busy_once, "switch on", 0, "", 8, 1},
      {"lost once", lost_once, "switch on", 0, "", 8, 1},
      {"busy twice", busy_twice, "switch on", 2,
       "could not serve its registers (page 0: registers 17-26 give exception 6, asked twice): "
       "the unit is busy or failing: nothing was written",
       2, 0},
      {"stopped answering", deaf, "switch on", 2,
       "stopped answering after 11 registers read (page 0: register 30 (manual_cleaning) gives "
       "timeout, asked "
       "twice): nothing was written (check wiring",
       4, 0},
      {"a stray season, warned of", season_zero, "switch on", 0,
       "zavroctl: warning: unit 1 on tcp 127.0.0.1:", 7, 1},
      {"the write that mends it", season_zero, "set season-mode 1", 0, season.c_str(), 7, 1},
      // The first block refused, the unit read one register at a time from then on.
      {"no block reads", no_blocks, "switch on", 0, "", 1 + 23 + 1, 1},
      {"most coded values outside their tables", mostly_strays, "switch on", 3,
       "is not this controller (page 0: register 17 (power_state) holds 7, no 开关状态 value, and "
       "2 "
       "more of its 5 coded registers hold no value of their tables)",
       6, 0},
  };
  for (const CheckCase& c : cases) {
    Controller controller(c.behaviour);
    TcpController server(controller);
    const ToolOutcome run = zavroctl(c.command + tcp(server));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    if (std::string(c.err).empty()) {
      EXPECT_EQ(run.err, "") << c.name;
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
    }
    EXPECT_EQ(controller.reads(), c.reads) << c.name;
    EXPECT_EQ(controller.writes(), c.writes) << c.name;
  }
  Controller mended(season_zero);
  TcpController server(mended);
  ASSERT_EQ(zavroctl("set season-mode 1" + tcp(server)).status, 0);
  EXPECT_EQ(mended.get(59), 1);
  EXPECT_EQ(zavroctl("switch on" + tcp(server)).err, "") << "no stray left to warn of";
}

// Requests to the unit that this tool did not send are another master's (a
// host left running): nothing is written, and the person is told to stop it.
TEST(ToolWrites, AnotherMasterOnTheLineGetsNoWrite) {
  for (const bool other_master : {false, true}) {
    Behaviour b;
    b.other_master = other_master;
    Controller controller(b);
    PtyController line(controller);
    const ToolOutcome run = zavroctl("switch on --serial " + line.path() +
                                     " --baud 115200 --timeout 0.3 --pace-scale 0");
    EXPECT_EQ(run.status, other_master ? 69 : 0) << run.out << run.err;
    EXPECT_EQ(controller.writes(), other_master ? 0 : 1);
    EXPECT_EQ(run.err.find("another master is polling this line (stop the host before "
                           "commissioning)") != std::string::npos,
              other_master)
        << run.err;
  }
}

}  // namespace
