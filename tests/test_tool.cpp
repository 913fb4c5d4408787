// zavroctl as a user runs it: the built binary as a subprocess, against the
// controller simulator served from this test over a pty (RTU) or TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness/device_harness.h"
#include "host/json.h"
#include "sim/simulator.h"
#include "tests/line_support.h"
#include "tests/loopback_server.h"
#include "tests/tool_run.h"
#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"

namespace {

using tool_run::lines_of;
using tool_run::parse;
using tool_run::ToolRun;
using tool_run::zavroctl;

/// Whether `text` starts with ISO 8601 local time with milliseconds and its
/// UTC offset: "2026-12-16T14:58:16.250+08:00".
bool iso_time_at(const std::string& text, std::size_t at) {
  static const std::string kShape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
  if (text.size() < at + kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[at + i];
    const bool fits = kShape[i] == 'd'   ? c >= '0' && c <= '9'
                      : kShape[i] == '+' ? c == '+' || c == '-'
                                         : c == kShape[i];
    if (!fits) return false;
  }
  return true;
}

/// `text` with the "time" member taken out of each JSON line, after checking
/// that every JSON line has one, right after its type.
std::string untimed(const std::string& text) {
  static const std::string kKey = ",\"time\":\"";
  std::string out;
  for (std::string line : lines_of(text)) {
    const std::size_t at = line.find(kKey);
    if (!line.empty() && line[0] == '{') {
      EXPECT_TRUE(at != std::string::npos && iso_time_at(line, at + kKey.size()) &&
                  line.compare(at + kKey.size() + 29, 1, "\"") == 0)
          << "no time: " << line;
    }
    if (at != std::string::npos) line.erase(at, kKey.size() + 30);
    out += line + "\n";
  }
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

/// A file in the test's scratch directory, removed with it.
class Scratch {
 public:
  Scratch() {
    char dir[] = "/tmp/zavroctl-test-XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
  }
  ~Scratch() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

using line_support::Link;

/// Distinct value for every served register, except that a coded register
/// holds a code of its table: the unit still reads as the controller, as the
/// write commands check before writing.
std::uint16_t marker(int address) {
  for (const auto& r : zavro::kRegisterMap) {
    const int page = r.paged ? address / 256 : 0;
    if (r.codes != nullptr && zavro::register_address(r, page) == address) {
      return r.codes->entries[static_cast<std::size_t>(page) % r.codes->size].code;
    }
  }
  return static_cast<std::uint16_t>(2000 + address);
}

class ToolTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    zsim::Options options;
    options.dynamics = false;
    sim_ = std::make_unique<zsim::Controller>(options);
    line_support::fill_registers(*sim_, marker);
    server_ = GetParam() == Link::kRtu ? zsim::serve_pty(*sim_) : zsim::serve_tcp(*sim_);
  }

  /// The line options that reach the simulator, then `args`.
  std::vector<std::string> with_line(std::vector<std::string> args) const {
    args.insert(args.end(), {GetParam() == Link::kRtu ? "--serial" : "--tcp", server_->endpoint(),
                             "--response-timeout", "200"});
    // read does without the plug-in, and so without its pacing.
    if (args.front() != "read") args.insert(args.end(), {"--pace-scale", "0"});
    // A pty has no line speed: keep the inter-frame silences short.
    if (GetParam() == Link::kRtu) args.insert(args.end(), {"--baud", "115200"});
    return args;
  }

  Scratch scratch_;
  std::unique_ptr<zsim::Controller> sim_;
  std::unique_ptr<zsim::Server> server_;
};

// One JSON line per round on stdout (the plug-in's diagnostics go to stderr),
// carrying the record that the controller's registers make, the status
// document and its exact text.
TEST_P(ToolTest, PollJsonLineMatchesTheControllersRegisters) {
  const std::string config =
      scratch_.file("device.json", R"({"data_id":77,"appSetting":{"index":2,"b_mode":1}})");
  const ToolRun run = zavroctl(with_line({"poll", "--json", "--rounds", "2", "--config", config}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(untimed(run.out));
  ASSERT_EQ(lines.size(), 2u) << run.out;
  for (int round = 1; round <= 2; ++round) {
    const Json::Value v = parse(lines[round - 1]);
    EXPECT_EQ(v["type"].asString(), "round");
    EXPECT_EQ(v["device"].asInt(), 77);
    EXPECT_EQ(v["round"].asInt(), round);
    const auto record = unhex(v["record"].asString());
    ASSERT_EQ(record.size(), sizeof(ZavroController_Data_t));
    std::uint32_t data_id = 0;
    std::memcpy(&data_id, record.data(), sizeof(data_id));
    EXPECT_EQ(data_id, 77u);
    for (const auto& r : zavro::kRegisterMap) {
      std::uint16_t value = 0;
      std::memcpy(&value, record.data() + r.offset, sizeof(value));
      EXPECT_EQ(value, marker(zavro::register_address(r, 2))) << r.field;
    }
    EXPECT_TRUE(v["alarms"].isArray() && v["alarms"].empty());  // mode 1 reports none
    const std::string text = v["status_text"].asString();
    EXPECT_TRUE(text.empty() || text.back() != '\n');
    EXPECT_EQ(v["status"], text.empty() ? Json::Value() : parse(text));
    EXPECT_EQ(v["status"].size(), 24u);
    EXPECT_EQ(v["status"]["湿度"].asDouble(), marker(2 * 256 + 22));
    EXPECT_FALSE(v.isMember("not_controller")) << lines[round - 1];
  }
  EXPECT_EQ(run.err.find("rvSize is 0"), std::string::npos) << run.err;
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int address;          ///< register the command writes
  std::uint16_t value;  ///< value it must hold afterwards
  bool fault;           ///< inject a wrong echo
  std::string out;      ///< stdout
  int status;
};

// switch, set and write wait for the echo and say what became of the write.
TEST_P(ToolTest, CommandsReportTheEcho) {
  const std::string unit = "device 1 (unit 1, page 0), ";
  // A raw write's address is the one on the line: no page made it.
  const std::string raw = "device 1 (unit 1), ";
  const std::vector<CommandCase> cases = {
      {"switch on",
       {"switch", "on"},
       17,
       1,
       false,
       "confirmed: " + unit + "register 0x11 (power_state) = 1\n",
       0},
      {"switch cool",
       {"switch", "cool", "--mode", "2"},
       18,
       1,
       false,
       "confirmed: " + unit + "register 0x12 (run_mode) = 1\n",
       0},
      {"set fan-speed",
       {"set", "fan-speed", "4"},
       23,
       4,
       false,
       "confirmed: " + unit + "register 0x17 (fan_speed) = 4\n",
       0},
      {"set by identifier",
       {"set", "120830300120", "2"},
       59,
       2,
       false,
       "confirmed: " + unit + "register 0x3B (season_mode) = 2\n",
       0},
      {"write one",
       {"write", "37", "9"},
       37,
       9,
       false,
       "confirmed: " + raw + "register 0x25 (temperature_hysteresis) = 9\n",
       0},
      {"write several",
       {"write", "0x23", "30", "71"},
       36,
       71,
       false,
       "confirmed: " + raw + "registers 0x23-0x24 = 30, 71\n",
       0},
      // Registers are 16 bits: the top of the range, and negatives as their pattern.
      {"set 65535",
       {"set", "fan-speed", "65535"},
       23,
       65535,
       false,
       "confirmed: " + unit + "register 0x17 (fan_speed) = 65535\n",
       0},
      {"set -1",
       {"set", "stop-temperature", "-1"},
       39,
       0xFFFF,
       false,
       "confirmed: " + unit + "register 0x27 (stop_temperature) = 65535 (-1 °C)\n",
       0},
      {"set -32768",
       {"set", "restart-temperature", "-32768"},
       40,
       0x8000,
       false,
       "confirmed: " + unit + "register 0x28 (restart_temperature) = 32768 (-32768 °C)\n",
       0},
      // A register read in tenths shows what the word means.
      {"write in tenths",
       {"write", "21", "253"},
       21,
       253,
       false,
       "confirmed: " + raw + "register 0x15 (temperature) = 253 (25.3 °C)\n",
       0},
      {"json of a negative set point",
       {"set", "outdoor-condition-temperature", "-5", "--json"},
       53,
       65531,
       false,
       "{\"type\":\"command\",\"code\":310,\"result\":1,\"line\":\"ok\",\"device\":1,\"unit\":1,"
       "\"page\":0,\"register\":53,\"field\":\"outdoor_condition_temperature\","
       "\"values\":[65531],\"reading\":{\"value\":-5,\"unit\":\"°C\"},\"verdict\":\"confirmed\","
       "\"readback\":[65531]}\n",
       0},
      // The echo says otherwise, the register read back says what was written.
      {"wrong echo",
       {"switch", "off"},
       17,
       0,
       true,
       "written (echo wrong): " + unit + "register 0x11 (power_state) holds 0\n",
       0},
      {"json",
       {"switch", "linkage-auto", "--json"},
       28,
       2,
       false,
       "{\"type\":\"command\",\"code\":320,\"result\":1,\"line\":\"ok\",\"device\":1,\"unit\":1,"
       "\"page\":0,\"register\":28,\"field\":\"linkage_control\",\"values\":[2],"
       "\"verdict\":\"confirmed\",\"readback\":[2]}\n",
       0},
  };
  for (const auto& c : cases) {
    if (c.fault) sim_->inject({zsim::FaultKind::kWrongEcho, c.address, 1, 0});
    const ToolRun run = zavroctl(with_line(c.args));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(untimed(run.out), c.out) << c.name;
    EXPECT_EQ(sim_->get(c.address), c.value) << c.name;
  }
}

struct DoubtCase {
  const char* name;
  zsim::Fault fault;  ///< on the write to register 0x117, and on its read back when it lasts
  std::vector<std::string> extra;
  int status;
  std::string out;     ///< stdout
  std::string err;     ///< a part of stderr
  std::uint16_t held;  ///< what the register holds afterwards
};

// Whatever the echo leaves in doubt, the tool reads the register back and
// says what the controller holds; an echo is never taken for more than it
// says, and a refusal or silence is not mistaken for the other. The register
// is another page's, so that reading the unit before the write does not
// meet the fault.
TEST_P(ToolTest, DoubtfulEchoIsSettledByReadingBack) {
  constexpr int kRegister = 0x117;
  const std::uint16_t before = marker(kRegister);
  const std::string where = "device 1 (unit 1), register 0x117";
  const std::vector<DoubtCase> cases = {
      {"echo lost, not carried out",
       {zsim::FaultKind::kNoReply, kRegister, 1, 0},
       {},
       1,
       "not written: " + where + " holds " + std::to_string(before) + "\n",
       "the echo was lost",
       before},
      // The read back is asked twice before it is given up.
      {"echo and read back lost",
       {zsim::FaultKind::kNoReply, kRegister, 3, 0},
       {},
       2,
       "unknown: nothing heard back: " + where + " = 1\n",
       "reading the register back failed (timeout)",
       before},
      {"echo spoilt",
       {zsim::FaultKind::kBadCrc, kRegister, 1, 0},
       {},
       0,
       // Over TCP a garbled frame puts the stream out of step and the line
       // drops the connection for it: the echo came, spoilt, on either link.
       "written (echo spoilt): " + where + " holds 1\n",
       "the echo was spoilt",
       1},
      {"echo late",
       {zsim::FaultKind::kLateReply, kRegister, 1, 0, 300},
       {},
       0,
       "written (echo lost): " + where + " holds 1\n",
       "the echo was lost",
       1},
      {"echo wrong",
       {zsim::FaultKind::kWrongEcho, kRegister, 1, 0},
       {"--json"},
       0,
       "{\"type\":\"command\",\"code\":206,\"result\":3,\"line\":\"ok\",\"device\":1,\"unit\":1,"
       "\"register\":279,\"values\":[1],\"verdict\":\"written (echo wrong)\","
       "\"readback\":[1]}\n",
       "the echo was wrong",
       1},
      // A refusal is an answer, and the read back says it held.
      {"refused",
       {zsim::FaultKind::kException, kRegister, 1, 4},
       {"--json"},
       1,
       "{\"type\":\"command\",\"code\":206,\"result\":-1,\"line\":\"exception\",\"exception\":4,"
       "\"device\":1,\"unit\":1,\"register\":279,\"values\":[1],"
       "\"verdict\":\"refused\",\"readback\":[" +
           std::to_string(before) + "]}\n",
       "refused with exception 4",
       before},
  };
  for (const auto& c : cases) {
    sim_->set(kRegister, before);
    sim_->clear_faults();
    sim_->inject(c.fault);
    std::vector<std::string> args = {"write", "0x117", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = zavroctl(with_line(args));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(untimed(run.out), c.out) << c.name;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(sim_->get(kRegister), c.held) << c.name;
  }
}

// One spoilt reply while the unit is read before the write is asked for
// again, not taken for a unit that is not the controller (over TCP the line
// drops the connection for it). Spoilt again, what answered is no Modbus,
// on either link: it is no silence, and nothing is written.
TEST_P(ToolTest, SpoiltReplyBeforeTheWriteIsAskedAgain) {
  struct Case {
    int spoilt;  ///< replies to the read of register 17 spoilt in a row
    int status;
    const char* out;
    const char* err;
    std::uint16_t held;
  };
  const Case cases[] = {
      {1, 0, "confirmed: device 1 (unit 1, page 0), register 0x11 (power_state) = 1\n", "", 1},
      {2, 3, "not sent: device 1 (unit 1, page 0), register 0x11 (power_state) = 1\n",
       "(page 0: registers 17-26 give ", 0},
  };
  for (const Case& c : cases) {
    sim_->set(17, 0);
    sim_->clear_faults();
    sim_->inject({zsim::FaultKind::kBadCrc, 17, c.spoilt, 0});
    const ToolRun run = zavroctl(with_line({"switch", "on"}));
    EXPECT_EQ(run.status, c.status) << c.spoilt << ": " << run.err;
    EXPECT_EQ(untimed(run.out), c.out) << c.spoilt;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.spoilt << ": " << run.err;
    EXPECT_EQ(run.err.find("nothing answered"), std::string::npos) << c.spoilt << ": " << run.err;
    EXPECT_EQ(sim_->get(17), c.held) << c.spoilt;
  }
}

// A round that fails gives an error line and a failing exit status; the
// next one is complete again.
TEST_P(ToolTest, FailedRoundGivesAnErrorLine) {
  sim_->inject({zsim::FaultKind::kNoReply, 21, 1, 0});
  const ToolRun run = zavroctl(with_line({"poll", "--json", "--rounds", "2"}));
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(untimed(run.out));
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const Json::Value error = parse(lines[0]);
  EXPECT_EQ(error["type"].asString(), "error");
  EXPECT_EQ(error["error"].asString(), "timeout");
  EXPECT_EQ(error["round"].asInt(), 1);
  EXPECT_EQ(parse(lines[1])["type"].asString(), "round");
}

// A reply that comes after its exchange gave up is thrown away, never taken
// for another register's, and poll says so: every line carries what the line
// discarded during that round's exchanges. (Over TCP the time-out leaves the
// connection behind, and the late reply with it: nothing of it arrives to be
// counted, and the rounds after it complete.)
TEST_P(ToolTest, LateReplyIsCountedAsDiscarded) {
  zsim::Fault late{zsim::FaultKind::kLateReply, 21, 1, 0};
  late.delay_ms = 300;  // past the 200 ms time-out, before the rounds are over
  sim_->inject(late);
  const ToolRun run =
      zavroctl(with_line({"poll", "--json", "--rounds", "4", "--interval", "0.25"}));
  const auto lines = lines_of(untimed(run.out));
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const Json::Value first = parse(lines[0]);
  EXPECT_EQ(first["type"].asString(), "error");
  EXPECT_EQ(first["error"].asString(), "timeout");
  long discarded = 0;
  for (const auto& line : lines) {
    const Json::Value v = parse(line);
    ASSERT_TRUE(v["discarded"].isObject()) << line;
    discarded += v["discarded"]["late"].asInt() + v["discarded"]["noise"].asInt();
  }
  if (GetParam() == Link::kTcp) {
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(parse(lines[i])["type"].asString(), "round") << lines[i];
    return;
  }
  EXPECT_GE(discarded, 1) << run.out;
}

/// The bytes of every trace line going `arrow` ("->" or "<-"), joined.
std::string traced(const std::string& text, const std::string& arrow) {
  std::string bytes;
  for (const auto& line : lines_of(text)) {
    const std::size_t at = line.find(" " + arrow + " ");
    if (line.rfind("trace ", 0) == 0 && at != std::string::npos) bytes += line.substr(at + 3) + " ";
  }
  return bytes;
}

// --trace shows each frame on the line with its time and direction, as on
// the wire, and what the line made of each exchange: a reply past its
// time-out is thrown away, never taken. watch writes the same to a file.
TEST_P(ToolTest, TraceShowsEveryFrameAndWhatBecameOfIt) {
  const bool rtu = GetParam() == Link::kRtu;
  ToolRun run = zavroctl(with_line({"read", "21", "--trace"}));
  EXPECT_EQ(run.status, 0) << run.err;
  // Register 21 holds 2021 (0x07e5); RTU frames carry the unit first, TCP
  // ones the MBAP header (transaction, protocol 0, length) before it.
  const std::string request = rtu ? "01 03 00 15 00 01 " : "00 00 00 06 01 03 00 15 00 01 ";
  const std::string reply = rtu ? "01 03 02 07 e5 " : "00 00 00 05 01 03 02 07 e5 ";
  EXPECT_NE(traced(run.err, "->").find(request), std::string::npos) << run.err;
  EXPECT_NE(traced(run.err, "<-").find(reply), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" unit 1 == ok\n"), std::string::npos) << run.err;
  for (const auto& line : lines_of(run.err)) {
    if (line.rfind("trace ", 0) != 0) continue;
    EXPECT_TRUE(std::isdigit(line[6]) && line[8] == ':' && line[14] == '.' && line[21] == ' ')
        << line;
  }

  zsim::Fault late{zsim::FaultKind::kLateReply, 21, 1, 0};
  late.delay_ms = 300;  // past the 200 ms time-out, before the rounds are over
  sim_->inject(late);
  run = zavroctl(with_line({"poll", "--rounds", "4", "--interval", "0.25", "--trace"}));
  EXPECT_NE(run.err.find(" == timeout: "), std::string::npos) << run.err;
  // A TCP line leaves the connection a time-out ends, the late reply with it.
  if (rtu) {
    EXPECT_NE(run.err.find(" thrown away\n"), std::string::npos) << run.err;
  }

  const std::string file = scratch_.path("trace.log");
  run = zavroctl(with_line({"watch", "--rounds", "1", "--interval", "0", "--trace-file", file}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("trace "), std::string::npos) << run.err;
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(traced(text.str(), "->"), "") << text.str();
  EXPECT_NE(text.str().find(" == ok\n"), std::string::npos) << text.str();
}

// "offline" on an error line is the device's state after that round; the
// change itself, both ways, is a state line of its own.
TEST_P(ToolTest, StateLinesMarkGoingOfflineAndComingBack) {
  sim_->inject({zsim::FaultKind::kNoReply, 17, 3, 0});  // the first read of rounds 1-3
  const ToolRun run = zavroctl(with_line({"poll", "--json", "--rounds", "4"}));
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(untimed(run.out));
  const std::vector<std::string> expected = {"error 1 online",  "error 2 online", "error 3 offline",
                                             "state 3 offline", "round 4 -",      "state 4 online"};
  ASSERT_EQ(lines.size(), expected.size()) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json::Value v = parse(lines[i]);
    std::string got = v["type"].asString() + " " + std::to_string(v["round"].asInt()) + " ";
    if (v["type"] == "error") got += v["offline"].asBool() ? "offline" : "online";
    if (v["type"] == "state") got += v["state"].asString();
    if (v["type"] == "round") got += "-";
    EXPECT_EQ(got, expected[i]) << lines[i];
    EXPECT_EQ(v["device"].asInt(), 1);
  }
}

// --interval is the period between round starts: a round that takes longer
// starts the next at once and says so, once.
TEST_P(ToolTest, RoundLongerThanTheIntervalSaysSoOnce) {
  // 23 reads paced 10 ms apart: every round outlasts the 1 ms period.
  std::vector<std::string> args = with_line({"poll", "--rounds", "3", "--interval", "0.001"});
  args.insert(args.end(), {"--pace-scale", "0.05"});
  const ToolRun run = zavroctl(args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::size_t said = 0;
  for (const auto& line : lines_of(run.err)) {
    said += line.find("took longer than the interval") != std::string::npos;
  }
  EXPECT_EQ(said, 1u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Lines, ToolTest, ::testing::Values(Link::kRtu, Link::kTcp),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           return info.param == Link::kRtu ? "Rtu" : "Tcp";
                         });

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* message;  ///< part of the one-line error
};

// What the user got wrong is said in one line, with the documented status;
// nothing reaches stdout.
TEST(ToolErrors, BadInputGivesOneClearLine) {
  Scratch scratch;
  const std::string bad_json = scratch.file("bad.json", "{\"appSetting\": {");
  const std::string not_object = scratch.file("number.json", "42");
  const std::string bad_id = scratch.file("id.json", R"({"data_id":"seven"})");
  int closed_port = 0;
  {
    zsim::Controller sim;
    auto server = zsim::serve_tcp(sim);
    closed_port = std::stoi(server->endpoint().substr(server->endpoint().find(':') + 1));
  }
  const std::string trailing = scratch.file("trailing.json", R"({"appSetting":{}} {})");
  const std::string deep = scratch.file("deep.json", std::string(100000, '['));
  const std::string huge = scratch.path("huge.json");
  {
    std::ofstream(huge) << "{}";
    truncate(huge.c_str(), 2 * 1024 * 1024);  // sparse: no disk, but past the cap
  }
  auto config = [&](const std::string& name, const std::string& json) {
    return std::vector<std::string>{"poll", "--simulate", "--config", scratch.file(name, json)};
  };
  const std::vector<ErrorCase> cases = {
      {"no command", {}, 64, "no command"},
      // No line named: never the simulator's confirmations taken for a controller's.
      {"no line",
       {"switch", "on", "--unit", "3"},
       64,
       "switch needs a line: --serial PATH, --tcp HOST[:PORT], --rtu-over-tcp HOST:PORT or "
       "--simulate"},
      {"no line to poll", {"poll"}, 64, "poll needs a line"},
      // Configurations: every key the tool or the plug-in would misread.
      {"unit 0", config("u0.json", R"({"unit":0})"), 65, "device 1: \"unit\" must be"},
      {"unit 248", config("u248.json", R"({"unit":248})"), 65, "\"unit\" must be"},
      {"unit negative", config("un.json", R"({"unit":-5})"), 65, "\"unit\" must be"},
      {"unit fraction", config("uf.json", R"({"unit":2.5})"), 65, "\"unit\" must be"},
      {"unit words", config("uw.json", R"({"unit":"five"})"), 65, "\"unit\" must be"},
      {"unit text past range", config("ut.json", R"({"unit":"300"})"), 65, "\"unit\" must be"},
      {"unit array", config("ua.json", R"({"unit":[5]})"), 65, "\"unit\" must be"},
      {"second device's unit", config("u2.json", R"([{"data_id":4},{"data_id":9,"unit":"x"}])"), 65,
       "device 9: \"unit\""},
      {"page 256", config("p256.json", R"({"appSetting":{"index":256}})"), 65, "\"index\" must be"},
      {"page negative", config("pn.json", R"({"appSetting":{"index":"-1"}})"), 65, "\"index\""},
      {"page array", config("pa.json", R"({"appSetting":{"index":[1]}})"), 65, "\"index\""},
      {"page object", config("po.json", R"({"appSetting":{"index":{}}})"), 65, "\"index\""},
      {"appSetting text", config("at.json", R"({"appSetting":"x"})"), 65, "\"appSetting\" must"},
      {"duplicate data ids", config("dup.json", R"([{"data_id":3},{"data_id":"3"}])"), 65,
       "two devices have \"data_id\" 3"},
      {"data id past range", config("big.json", R"({"data_id":1e20})"), 65, "\"data_id\""},
      {"data id 2^32", config("b32.json", R"({"data_id":4294967296})"), 65, "\"data_id\""},
      {"trailing text", {"poll", "--simulate", "--config", trailing}, 65, "Extra non-whitespace"},
      {"nesting past the limit", {"poll", "--simulate", "--config", deep}, 65, "nesting deeper"},
      {"file past the cap", {"poll", "--simulate", "--config", huge}, 65, "at most 1048576 bytes"},
      // Plan out of their stated ranges.
      {"unsupported baud", {"poll", "--baud", "12345"}, 64, "--baud wants one of 1200, 2400"},
      {"baud on tcp", {"poll", "--tcp", "h:1", "--baud", "9600"}, 64, "serial line's setting"},
      {"stop bits on tcp",
       {"scan", "--tcp", "h:1", "--stop-bits", "2"},
       64,
       "serial line's setting"},
      {"three stop bits",
       {"poll", "--serial", "/dev/null", "--stop-bits", "3"},
       64,
       "--stop-bits wants 1 or 2, not '3'"},
      {"8E2",
       {"poll", "--serial", "/dev/null", "--parity", "E", "--stop-bits", "2"},
       64,
       "--stop-bits 2 goes with --parity N"},
      {"8E2 and 8O2 only",
       {"scan", "--serial", "/dev/null", "--parity", "E,O", "--stop-bits", "2"},
       64,
       "--stop-bits 2 goes with --parity N"},
      {"stop bit list outside scan",
       {"poll", "--serial", "/dev/null", "--stop-bits", "1,2"},
       64,
       "lists and ranges"},
      {"quick outside scan", {"poll", "--simulate", "--quick"}, 64, "not an option of poll"},
      {"trace without a line", {"history", "--trace"}, 64, "not an option of history"},
      {"trace over watch's screen",
       {"watch", "--simulate", "--trace"},
       64,
       "give --trace-file FILE"},
      {"json on history", {"history", "--json"}, 64, "--json is not an option of history"},
      {"timeout zero",
       {"switch", "on", "--timeout", "0"},
       64,
       "--timeout wants seconds from 0.001"},
      {"timeout past int", {"switch", "on", "--timeout", "2147484"}, 64, "--timeout wants"},
      {"timeout huge", {"switch", "on", "--timeout", "1e30"}, 64, "--timeout wants"},
      {"interval huge", {"poll", "--interval", "1e10"}, 64, "--interval wants seconds"},
      {"interval huger", {"poll", "--interval", "1e30"}, 64, "--interval wants"},
      {"pace scale huge", {"poll", "--pace-scale", "1e300"}, 64, "--pace-scale wants"},
      {"pace scale large", {"poll", "--pace-scale", "1e13"}, 64, "--pace-scale wants"},
      {"set past 16 bits", {"set", "--simulate", "fan-speed", "65536"}, 64, "from -32768 to 65535"},
      {"set below 16 bits",
       {"set", "--simulate", "fan-speed", "-32769"},
       64,
       "from -32768 to 65535"},
      // Values the controller has no meaning for, named with what it takes.
      {"season outside its codes",
       {"set", "--simulate", "season-mode", "0"},
       64,
       "set season-mode takes 1 (夏季) or 2 (冬季), not 0 (--force writes it anyway)"},
      {"humidity past 100 %",
       {"set", "--simulate", "linkage-humidity", "101"},
       64,
       "set linkage-humidity takes 0..100 %, not 101"},
      // Options that would change nothing are refused, not ignored.
      {"serial for simulate",
       {"simulate", "--serial", "/dev/ttyUSB9"},
       64,
       "--serial is not an option of simulate"},
      {"tcp for demo", {"demo", "--tcp", "h:1"}, 64, "--tcp is not an option of demo"},
      {"tcp for history", {"history", "--tcp", "h:1"}, 64, "--tcp is not an option of history"},
      {"page for scan",
       {"scan", "--tcp", "h:1", "--index", "1"},
       64,
       "--index is not an option of scan"},
      {"configuration for scan",
       {"scan", "--tcp", "h:1", "--config", "f.json"},
       64,
       "--config is not an option of scan"},
      {"mode for a raw write",
       {"write", "--simulate", "17", "1", "--mode", "2"},
       64,
       "--mode is not an option of write"},
      {"two time-outs",
       {"read", "--simulate", "17", "--timeout", "1", "--response-timeout", "100"},
       64,
       "give --timeout SECONDS or --response-timeout MS, not both"},
      {"quiet and verbose", {"poll", "--simulate", "-q", "--verbose"}, 64, "not both"},
      // With several devices a command names the one it is for.
      {"several devices, none named",
       {"switch", "on", "--simulate", "--config",
        scratch.file("two.json", R"([{"data_id":1},{"data_id":2}])")},
       64,
       "the configuration has 2 devices: name the one to command with --device ID (1, 2)"},
      // An option where a value belongs is a forgotten value.
      {"option as a value",
       {"poll", "--simulate", "--history", "--json"},
       64,
       "--history wants a value, not the option --json"},
      {"flag with a value", {"poll", "--simulate", "--json=yes"}, 64, "--json takes no value"},
      {"IPv6 without brackets", {"poll", "--tcp", "::1:502"}, 64, "in brackets"},
      {"unknown command", {"frobnicate"}, 64, "unknown command 'frobnicate'"},
      {"unknown option", {"poll", "--fast"}, 64, "unknown option --fast"},
      {"unknown switch", {"switch", "--simulate", "sideways"}, 64, "unknown switch 'sideways'"},
      {"unknown set point", {"set", "--simulate", "colour", "3"}, 64, "unknown set point 'colour'"},
      {"bad value", {"set", "--simulate", "fan-speed", "fast"}, 64, "set value"},
      {"bad address",
       {"write", "--simulate", "70000", "1"},
       64,
       "ADDRESS wants a whole number from 0 to 65535"},
      {"bad rounds", {"poll", "--rounds", "0"}, 64, "--rounds wants"},
      {"two lines", {"poll", "--simulate", "--tcp", "h:1"}, 64, "give one line"},
      {"missing plug-in",
       {"poll", "--simulate", "--plugin", "/nonexistent/zavro.so"},
       66,
       "no plug-in"},
      {"missing configuration",
       {"poll", "--simulate", "--config", "/nonexistent.json"},
       66,
       "cannot read configuration"},
      {"invalid configuration",
       {"poll", "--simulate", "--config", bad_json},
       65,
       "bad.json is not valid JSON: *"},
      {"configuration not an object",
       {"poll", "--simulate", "--config", not_object},
       65,
       "must be an object"},
      {"bad data id", {"poll", "--simulate", "--config", bad_id}, 65, "\"data_id\" must be"},
      {"serial device",
       {"poll", "--serial", "/dev/zavro-no-such-tty"},
       69,
       "cannot open serial /dev/zavro-no-such-tty"},
      {"refused connection",
       {"poll", "--tcp", "127.0.0.1:" + std::to_string(closed_port)},
       69,
       "cannot open tcp 127.0.0.1"},
      {"missing history",
       {"history", "--history", scratch.path("none.db")},
       66,
       "no history database"},
  };
  for (const auto& c : cases) {
    const ToolRun run = zavroctl(c.args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    const auto err = lines_of(run.err);
    ASSERT_FALSE(err.empty()) << c.name;
    EXPECT_EQ(err[0].rfind("zavroctl: ", 0), 0u) << c.name << ": " << err[0];
    EXPECT_NE(err[0].find(c.message), std::string::npos) << c.name << ": " << err[0];
  }
}

// A configuration's "unit" given as text means that unit, in the tool and in
// the host base, as 2 and "2" mean the same elsewhere.
TEST(ToolUnit, UnitAsTextReachesThatUnit) {
  zsim::Options options;
  options.unit = 5;
  zsim::Controller sim(options);
  auto server = zsim::serve_tcp(sim);
  Scratch scratch;
  for (const char* json : {R"({"unit":"5"})", R"({"unit":5})"}) {
    const ToolRun run =
        zavroctl({"poll", "--json", "--tcp", server->endpoint(), "--pace-scale", "0",
                  "--response-timeout", "300", "--config", scratch.file("unit.json", json)});
    EXPECT_EQ(run.status, 0) << json << ": " << run.err;
    EXPECT_EQ(parse(lines_of(run.out).at(0))["type"].asString(), "round") << json;
  }
}

// The host base reads "unit" for every device the host makes; one it cannot
// use must not fall back to unit 1: InitSetting says so and nothing is sent.
TEST(ToolUnit, HostBaseRefusesAUnitItCannotUse) {
  struct Case {
    const char* json;
    int result;
    int unit;  ///< the device's unit afterwards; 0: none, nothing is sent
  };
  const Case cases[] = {
      {R"({"unit":7})", 0, 7},     {R"({"unit":"7"})", 0, 7},   {R"({})", 0, 1},
      {R"({"unit":null})", 0, 1},  {R"({"unit":0})", -1, 0},    {R"({"unit":248})", -1, 0},
      {R"({"unit":-1})", -1, 0},   {R"({"unit":7.5})", -1, 0},  {R"({"unit":"7x"})", -1, 0},
      {R"({"unit":" 7"})", -1, 0}, {R"({"unit":true})", -1, 0}, {R"({"unit":[7]})", -1, 0},
  };
  harness::DiscardStdout quiet;
  for (const auto& c : cases) {
    harness::HostedDevice d(1);
    EXPECT_EQ(d.device->InitSetting(parse(c.json)), c.result) << c.json;
    EXPECT_EQ(d.device->modbus_unit_, c.unit) << c.json;
    d.device->modbus_read_registers(17, 1);
    EXPECT_EQ(d.host->requests.size(), c.unit ? 1u : 0u) << c.json;
  }
}

// Ctrl-C and SIGTERM end the tool with one line and the shell's statuses.
TEST(ToolSignals, InterruptAndTerminateGiveTheirStatus) {
  for (const auto& [sig, status, words] : {std::make_tuple(SIGINT, 130, "zavroctl: interrupted"),
                                           std::make_tuple(SIGTERM, 143, "zavroctl: terminated")}) {
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(err_pipe[1], STDERR_FILENO);
      close(err_pipe[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      execl(ZAVROCTL_FILE, ZAVROCTL_FILE, "poll", "--simulate", "--rounds", "100000",
            "--pace-scale", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err_pipe[1]);
    // Once a round has been reported the tool is busy polling.
    std::string err;
    char c = 0;
    pollfd fd{err_pipe[0], POLLIN, 0};
    while (err.find("record published") == std::string::npos && ::poll(&fd, 1, 20000) > 0 &&
           read(err_pipe[0], &c, 1) == 1) {
      err += c;
    }
    kill(pid, sig);
    for (ssize_t n = 0; ::poll(&fd, 1, 20000) > 0 && (n = read(err_pipe[0], &c, 1)) == 1;) err += c;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(err_pipe[0]);
    EXPECT_TRUE(WIFEXITED(wstatus)) << words;
    EXPECT_EQ(WEXITSTATUS(wstatus), status) << words;
    EXPECT_NE(err.find(std::string(words) + "\n"), std::string::npos) << words;
  }
}

/// zavroctl running while the test acts on what it has said on stderr: it
/// is stopped by a signal, or its line is taken away.
class RunningTool {
 public:
  explicit RunningTool(const std::vector<std::string>& args) {
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err_pipe[1], STDERR_FILENO);
      close(err_pipe[0]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDIN_FILENO);
      std::vector<char*> argv = {const_cast<char*>(ZAVROCTL_FILE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ZAVROCTL_FILE, argv.data());
      _exit(127);
    }
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }
  ~RunningTool() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }

  /// Reads stderr until it holds `words`, for at most `seconds`.
  bool wait_for(const std::string& words, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (err_.find(words) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!read_some(200)) break;
    }
    return err_.find(words) != std::string::npos;
  }
  void signal(int sig) const { kill(pid_, sig); }
  /// Waits up to `seconds` for the tool to end, reading the rest of stderr:
  /// its exit status, -1 when it was killed by a signal or had to be.
  int finish(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline && read_some(200)) {
    }
    int wstatus = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &wstatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    if (ended == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  const std::string& err() const { return err_; }

 private:
  /// False once stderr has closed.
  bool read_some(int wait_ms) {
    pollfd fd{err_fd_, POLLIN, 0};
    if (::poll(&fd, 1, wait_ms) <= 0) return true;
    char buffer[4096];
    const ssize_t n = read(err_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    err_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string err_;
};

// Whatever signal stops it (SIGHUP when the terminal or an SSH connection
// goes away), the tool leaves the serial port as it found it: the line sets
// its own speed and raw mode, and a port left so breaks the next program's
// cooked terminal or other speed. One line says why it stopped, and the
// shell's status for the signal is the exit status.
TEST(ToolSignals, EveryStopPutsTheSerialPortBack) {
  const std::tuple<int, int, const char*> stops[] = {
      {SIGHUP, 129, "zavroctl: hung up\n"},
      {SIGINT, 130, "zavroctl: interrupted\n"},
      {SIGTERM, 143, "zavroctl: terminated\n"},
  };
  for (const auto& [sig, status, words] : stops) {
    zsim::Controller sim;
    auto pty = zsim::serve_pty(sim);
    const int port = open(pty->endpoint().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(port, 0);
    termios found{};
    ASSERT_EQ(tcgetattr(port, &found), 0);
    cfsetispeed(&found, B4800);
    cfsetospeed(&found, B4800);
    found.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(port, TCSANOW, &found), 0);
    {
      RunningTool tool({"poll", "--serial", pty->endpoint(), "--baud", "115200", "--rounds",
                        "100000", "--pace-scale", "0"});
      ASSERT_TRUE(tool.wait_for("record published", 20)) << words << tool.err();
      termios running{};
      tcgetattr(port, &running);
      EXPECT_EQ(cfgetospeed(&running), static_cast<speed_t>(B115200)) << "the line set its own";
      tool.signal(sig);
      EXPECT_EQ(tool.finish(20), status) << words << tool.err();
      EXPECT_NE(tool.err().find(words), std::string::npos) << tool.err();
    }
    termios left{};
    ASSERT_EQ(tcgetattr(port, &left), 0);
    EXPECT_EQ(cfgetospeed(&left), static_cast<speed_t>(B4800)) << words;
    EXPECT_EQ(cfgetispeed(&left), static_cast<speed_t>(B4800)) << words;
    EXPECT_EQ(left.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << words;
    close(port);
  }
}

// A port that goes away mid-run (an adapter unplugged; here the pty's far
// end closed) ends poll and watch with one line and exit status 69 once the
// line's own retry, a reopen, has not brought it back: not a failed round
// after another for as long as the rounds last.
TEST(ToolLine, PortGoneMidRunEndsTheRun) {
  for (const char* command : {"poll", "watch"}) {
    zsim::Controller sim;
    auto pty = zsim::serve_pty(sim);
    RunningTool tool({command, "--serial", pty->endpoint(), "--baud", "115200", "--rounds",
                      "1000000", "--interval", "0.01", "--pace-scale", "0", "--response-timeout",
                      "200"});
    if (std::string(command) == "poll") {
      ASSERT_TRUE(tool.wait_for("record published", 20)) << tool.err();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // watch shows rounds on stdout
    }
    const std::size_t before = tool.err().size();
    pty.reset();  // the far end closes: reads and writes of the port fail
    EXPECT_EQ(tool.finish(20), 69) << command << ": " << tool.err();
    const auto after = lines_of(tool.err().substr(before));
    ASSERT_FALSE(after.empty()) << command;
    std::size_t failed = 0;
    for (const auto& line : after) failed += line.find("failed after") != std::string::npos;
    EXPECT_LE(failed, 2u) << command << ": " << tool.err().substr(before);
    EXPECT_EQ(after.back().rfind("zavroctl: lost serial ", 0), 0u)
        << command << ": " << after.back();
    EXPECT_NE(after.back().find("reopening it did not bring it back"), std::string::npos)
        << after.back();
  }
}

// "zavroctl help" is --help, and "zavroctl help COMMAND" that command's
// --help, as git and most tools take it; a command it does not know is a
// usage error.
TEST(ToolHelp, HelpCommandIsTheHelpOption) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> same[] = {
      {{"help"}, {"--help"}},
      {{"help", "set"}, {"set", "--help"}},
      {{"help", "poll"}, {"poll", "-h"}},
  };
  for (const auto& [command, option] : same) {
    const ToolRun asked = zavroctl(command), helped = zavroctl(option);
    EXPECT_EQ(asked.status, 0) << command.back() << ": " << asked.err;
    EXPECT_EQ(asked.out, helped.out) << command.back();
    EXPECT_EQ(asked.out.rfind("usage: zavroctl", 0), 0u) << asked.out;
  }
  const ToolRun unknown = zavroctl({"help", "frobnicate"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos) << unknown.err;
}

// Every command has its help.
TEST(ToolHelp, ToolAndEveryCommandHaveHelp) {
  for (const char* command :
       {"", "poll", "switch", "set", "write", "history", "scan", "watch", "simulate", "demo"}) {
    const ToolRun run = zavroctl(*command ? std::vector<std::string>{command, "--help"}
                                          : std::vector<std::string>{"--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.out.rfind("usage: zavroctl", 0), 0u) << command << ": " << run.out;
  }
  for (const char* command : {"switch", "set", "write"}) {
    const ToolRun run = zavroctl({command, "--help"});
    EXPECT_NE(run.out.find("--device ID"), std::string::npos) << command;
  }
  const ToolRun version = zavroctl({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("zavroctl ", 0), 0u) << version.out;
}

// A history database on a full file system says so in words, and leaves
// nothing half-made behind: no file without its table for the next run to
// trip over. The full file system is a small tmpfs, mounted in a mount
// namespace of the test's own, filled up first.
TEST(ToolHistory, FullFileSystemAtTheStartIsSaidAndLeavesNothing) {
  Scratch scratch;
  const std::string dir = scratch.path("full");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string script = "mount -t tmpfs -o size=64k tmpfs '" + dir +
                             "' || exit 99; "
                             "dd if=/dev/zero of='" +
                             dir + "/filler' bs=4k 2>/dev/null; " + ZAVROCTL_FILE +
                             " poll --simulate --pace-scale 0 --history '" + dir +
                             "/h.db' >/dev/null 2>'" + scratch.path("err") + "'; echo \\$? >'" +
                             scratch.path("rc") + "'; ls -A '" + dir + "' >'" +
                             scratch.path("left") + "'";
  const int rc = std::system(("unshare -m sh -c \"" + script + "\" 2>/dev/null").c_str());
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    GTEST_SKIP() << "no mount namespace or tmpfs mount here (needs root)";
  }
  const auto slurp = [&](const char* name) {
    std::ifstream in(scratch.path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(slurp("rc"), "66\n");
  const auto err = lines_of(slurp("err"));
  ASSERT_EQ(err.size(), 1u) << slurp("err");
  EXPECT_EQ(err[0].rfind("zavroctl: cannot create history database ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find("no space left on device"), std::string::npos) << err[0];
  EXPECT_EQ(slurp("left"), "filler\n") << "a database or journal left behind";
}

// poll --history records every saved record; history prints them back.
TEST(ToolHistory, PolledRecordsCanBeExported) {
  Scratch scratch;
  const std::string db = scratch.path("history.db");
  const ToolRun polled = zavroctl(
      {"poll", "--simulate", "--rounds", "3", "--pace-scale", "0", "--json", "--history", db});
  ASSERT_EQ(polled.status, 0) << polled.err;
  const auto rounds = lines_of(polled.out);
  ASSERT_EQ(rounds.size(), 3u);

  const ToolRun csv = zavroctl({"history", "--csv", "--history", db});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto rows = lines_of(csv.out);
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0].rfind("data_id,time,record,power_state,run_mode,", 0), 0u) << rows[0];
  for (int i = 1; i <= 3; ++i) {
    // The saved bytes are the published ones.
    const std::string hex = parse(rounds[i - 1])["record"].asString();
    EXPECT_NE(rows[i].find("," + hex + ","), std::string::npos) << rows[i];
    EXPECT_EQ(rows[i].rfind("1,", 0), 0u) << rows[i];
  }
  const ToolRun table = zavroctl({"history", "--history", db});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(lines_of(table.out).size(), 4u) << table.out;
}

/// Columns a line takes in a terminal: East Asian wide characters take two,
/// the rest (block elements, the degree sign) one.
std::size_t columns(const std::string& line) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < line.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    }
    width += (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                     (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF60)
                 ? 2
                 : 1;
    i += length;
  }
  return width;
}

/// Runs SQL on a database with the sqlite3 shell.
void sql(const std::string& db, const std::string& statements) {
  const std::string command = "sqlite3 '" + db + "' \"" + statements + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class ToolHistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const ToolRun polled =
        zavroctl({"poll", "--simulate", "--rounds", "3", "--pace-scale", "0", "--history", db_});
    ASSERT_EQ(polled.status, 0) << polled.err;
  }
  Scratch scratch_;
  const std::string db_ = scratch_.path("history.db");
};

// The fault code is a set of bits: the tool's readings name each fault set
// (none reads "no fault") where the host's text has a label for one code at
// a time and reads 无效值 for none or for two at once. The host's text
// stays as it is: in the status document, beside the names in poll's
// table, and as the JSON reading's label. The history's CSV has a signed
// number for each temperature beside its raw word.
TEST(ToolReadings, FaultBitsAreNamedAndTemperaturesSigned) {
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  Scratch scratch;
  const std::string db = scratch.path("h.db");
  const std::vector<std::string> line = {"--tcp", server->endpoint(), "--pace-scale", "0"};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), line.begin(), line.end());
    return zavroctl(args);
  };
  ToolRun polled = run({"poll", "-q"});
  EXPECT_NE(polled.out.find("\n  故障代码  no fault  (code 0; the host reads 无效值)\n"),
            std::string::npos)
      << polled.out;
  sim.pin(20, 33);     // over-temperature or -humidity, and water shortage
  sim.pin(53, 65531);  // an outdoor condition temperature of -5 °C
  polled = run({"poll", "-q", "--history", db});
  EXPECT_EQ(polled.status, 0) << polled.err;
  EXPECT_NE(polled.out.find("\n  故障代码  超温或超湿+缺水  (code 33; the host reads 无效值)\n"),
            std::string::npos)
      << polled.out;
  const ToolRun json = run({"poll", "--json"});
  const Json::Value round = parse(lines_of(json.out).at(0));
  const Json::Value& fault = round["readings"]["fault_code"];
  EXPECT_EQ(fault["value"].asInt(), 33);
  EXPECT_EQ(fault["label"].asString(), "无效值");
  ASSERT_EQ(fault["faults"].size(), 2u) << fault;
  EXPECT_EQ(fault["faults"][0].asString(), "超温或超湿");
  EXPECT_EQ(fault["faults"][1].asString(), "缺水");
  EXPECT_EQ(round["status"]["故障代码"].asString(), "无效值") << "the host's text changed";
  EXPECT_EQ(round["readings"]["power_state"]["faults"], Json::Value()) << "faults on a code";

  const ToolRun watched = run({"watch", "--rounds", "1"});
  EXPECT_NE(watched.out.find(" 故障代码 超温或超湿+缺水,"), std::string::npos) << watched.out;

  const ToolRun table = zavroctl({"history", "--history", db});
  EXPECT_NE(table.out.find(" 超温或超湿+缺水 "), std::string::npos) << table.out;
  const ToolRun csv = zavroctl({"history", "--history", db, "--csv"});
  const auto rows = lines_of(csv.out);
  ASSERT_EQ(rows.size(), 2u) << csv.out;
  std::vector<std::string> header, values;
  for (const auto& [row, cells] : {std::make_pair(rows[0], &header), {rows[1], &values}}) {
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, ',');) cells->push_back(cell);
  }
  ASSERT_EQ(header.size(), values.size()) << csv.out;
  const auto column = [&](const std::string& name) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return values[i];
    }
    return std::string("(no column " + name + ")");
  };
  EXPECT_EQ(column("outdoor_condition_temperature"), "65531") << "the raw word stays";
  EXPECT_EQ(column("outdoor_condition_temperature_celsius"), "-5");
  EXPECT_EQ(column("fault_code"), "33");
  EXPECT_EQ(column("故障代码"), "超温或超湿+缺水");
  // Tenths as degrees: the word 268 reads 26.8.
  EXPECT_NEAR(std::stod(column("temperature_celsius")) * 10, std::stod(column("temperature")),
              1e-6);
}

// The table lines up: every column starts where its heading does, the
// headings being the report's (double-width) labels.
TEST_F(ToolHistoryFile, TableColumnsLineUp) {
  const ToolRun table = zavroctl({"history", "--history", db_});
  ASSERT_EQ(table.status, 0) << table.err;
  const auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 4u) << table.out;
  for (const auto& line : lines) EXPECT_EQ(columns(line), columns(lines[0])) << line;
  // The last column (right-aligned) ends under its heading.
  EXPECT_EQ(lines[0].rfind("data_id", 0), 0u);
}

// A row this tool did not write is named, with exit status 1; a database
// that would keep a statement running for ever is given up on.
TEST_F(ToolHistoryFile, RowsThatAreNoRecordsAreNamed) {
  struct Case {
    const char* name;
    const char* statements;
    const char* message;
  };
  const Case cases[] = {
      // The table's own NOT NULL rules keep nulls out; another writer's view does not.
      {"null time",
       "CREATE TABLE h2 AS SELECT * FROM history; DROP TABLE history; CREATE VIEW history AS "
       "SELECT seq, data_id, CASE WHEN seq = 2 THEN NULL ELSE time END AS time, record FROM h2;",
       "row 2: time is not text"},
      {"short record", "UPDATE history SET record = x'0102' WHERE seq = 3;",
       "row 3: record is not 57 bytes"},
      {"null data id",
       "CREATE TABLE h2 AS SELECT * FROM history; DROP TABLE history;"
       "CREATE VIEW history AS SELECT seq, NULL AS data_id, time, record FROM h2;",
       "row 1: data_id is not a data id"},
      {"endless view",
       "DROP TABLE history; CREATE VIEW history AS WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
       "SELECT x + 1 FROM n) SELECT x AS seq, 1 AS data_id, 't' AS time, x'00' AS record FROM n;",
       "gave up after 10 s"},
  };
  for (const auto& c : cases) {
    const std::string db = scratch_.path(std::string(c.name) + ".db");
    ASSERT_EQ(std::system(("cp '" + db_ + "' '" + db + "'").c_str()), 0);
    sql(db, c.statements);
    const ToolRun run = zavroctl({"history", "--history", db});
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
}

// --plot draws with gnuplot; what it draws is checked by looking at it, here
// only that a well-formed file comes out.
TEST_F(ToolHistoryFile, PlotWritesSvgAndPng) {
  const std::string svg = scratch_.path("plot.svg"), png = scratch_.path("plot.png");
  ToolRun run = zavroctl(
      {"history", "--history", db_, "--plot", "temperature,humidity,power_state", "--out", svg});
  ASSERT_EQ(run.status, 0) << run.err;
  std::stringstream text;
  text << std::ifstream(svg).rdbuf();
  EXPECT_NE(text.str().find("<svg"), std::string::npos);
  EXPECT_NE(text.str().find("</svg>"), std::string::npos);
  run = zavroctl({"history", "--history", db_, "--plot", "temperature", "--out", png});
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream image(png, std::ios::binary);
  char signature[16] = {};
  image.read(signature, sizeof(signature));
  EXPECT_EQ(std::string(signature, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(std::string(signature + 12, 4), "IHDR");

  run = zavroctl({"history", "--history", db_, "--plot", "colour", "--out", svg});
  EXPECT_EQ(run.status, 64);
  EXPECT_NE(run.err.find("no register 'colour'"), std::string::npos) << run.err;
  run = zavroctl(
      {"history", "--history", db_, "--plot", "temperature", "--out", svg, "--since", "2999"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no records to plot"), std::string::npos) << run.err;
  // gnuplot's failure in one line, with its reason rather than its echo.
  run = zavroctl({"history", "--history", db_, "--plot", "temperature", "--out",
                  scratch_.path("no/such/folder.svg")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("could not draw"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(": cannot open file"), std::string::npos) << run.err;
}

// scan finds the simulator's unit and line speed over a pty (a controller at
// another speed answers with noise) and its unit over TCP.
TEST(ToolScan, FindsTheSimulatorsUnitAndRate) {
  zsim::Options options;
  options.unit = 7;
  options.emulate_baud = 19200;
  options.pages = {0, 2};
  zsim::Controller sim(options);
  for (Link link : {Link::kRtu, Link::kTcp}) {
    auto server = link == Link::kRtu ? zsim::serve_pty(sim) : zsim::serve_tcp(sim);
    const ToolRun run = zavroctl({"scan", link == Link::kRtu ? "--serial" : "--tcp",
                                  server->endpoint(), "--unit", "5-9", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(untimed(run.out));
    ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
    const Json::Value found = parse(lines[0]);
    EXPECT_EQ(found["type"].asString(), "found");
    EXPECT_EQ(found["unit"].asInt(), 7);
    EXPECT_EQ(found["pages"], parse("[0,2]"));
    if (link == Link::kRtu) {
      EXPECT_EQ(found["baud"].asInt(), 19200);
      // 9600 with each parity came first, and brought noise.
      EXPECT_NE(run.err.find("noise at 9600"), std::string::npos) << run.err;
    }
    const Json::Value summary = parse(lines[1]);
    EXPECT_EQ(summary["type"].asString(), "scan");
    EXPECT_TRUE(summary["complete"].asBool());
  }
}

/// Output of a shell command.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  while (p && fgets(buffer, sizeof(buffer), p)) out += buffer;
  if (p) pclose(p);
  return out;
}

/// A tmux server of the test's own, running one command in a pane of a
/// given size.
class Tmux {
 public:
  Tmux(int width, int height, const std::string& command)
      : tmux_("tmux -L zavroctl-test-" + std::to_string(getpid()) + "-" +
              std::to_string(++servers_) + " ") {
    shell(tmux_ + "new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
          " -s watch \"" + command + "; echo EXIT=\\$?; sleep 60\"");
  }
  ~Tmux() { shell(tmux_ + "kill-server"); }
  /// The pane's text (with its attributes as escape sequences when asked).
  std::string screen(bool attributes = false) const {
    return shell(tmux_ + "capture-pane -p " + (attributes ? "-e " : "") + "-t watch");
  }
  /// The pane once `text` shows (or after 30 s).
  std::string screen_when(const std::string& text, bool attributes = false) const {
    std::string s;
    for (int i = 0; i < 300 && s.find(text) == std::string::npos; ++i) {
      usleep(100000);
      s = screen(attributes);
    }
    return s;
  }
  void keys(const std::string& keys) const { shell(tmux_ + "send-keys -t watch " + keys); }
  void resize(int width, int height) const {
    shell(tmux_ + "resize-window -t watch -x " + std::to_string(width) + " -y " +
          std::to_string(height));
  }

 private:
  static inline int servers_ = 0;  ///< one server each: a killed one may linger
  std::string tmux_;
};

// watch in a real terminal of 80x24: one device fits, the header at the top
// (state, rounds, age of the last good round); the controller going away
// makes it OFFLINE (reverse red) with its values dimmed, and coming back
// online; at 60x20 lines are cut, never wrapped; q hands the terminal back.
TEST(ToolWatch, OneDeviceFitsAndTheControllerGoingAwayShows) {
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  const std::string endpoint = server->endpoint();
  const int port = std::stoi(endpoint.substr(endpoint.find(':') + 1));
  Tmux tmux(80, 24,
            std::string(ZAVROCTL_FILE) + " watch --tcp " + endpoint +
                " --mode 2 --pace-scale 0 --interval 0.2 --response-timeout 100 --color always"
                " 2>/dev/null");
  std::string screen = tmux.screen_when("round 4 ");
  auto lines = lines_of(screen);
  ASSERT_GE(lines.size(), 16u) << screen;
  EXPECT_EQ(lines[0].rfind("zavroctl watch", 0), 0u) << screen;
  EXPECT_EQ(lines[1].rfind("device 1 unit 1  online  rounds ", 0), 0u) << screen;
  for (const char* text : {"湿度               55 %", "°C", "季节模式", "更新时间", "temperature ",
                           "humidity ", "alarms: none active", "last error: none", "q quits"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
  for (const auto& line : lines) EXPECT_LE(columns(line), 80u) << line;

  server.reset();  // the controller goes away
  screen = tmux.screen_when("OFFLINE", true);
  lines = lines_of(screen);
  ASSERT_GE(lines.size(), 2u) << screen;
  EXPECT_EQ(lines[0].find("zavroctl watch"), lines[0].find("zavroctl")) << screen;
  EXPECT_NE(lines[1].find("OFFLINE"), std::string::npos) << screen;
  EXPECT_NE(lines[1].find("31m"), std::string::npos) << "OFFLINE in red: " << lines[1];
  EXPECT_NE(screen.find("\x1b[2m"), std::string::npos) << "stale values dimmed: " << screen;
  EXPECT_NE(screen.find("last error: round"), std::string::npos) << screen;

  server = zsim::serve_tcp(sim, port);  // and comes back
  screen = tmux.screen_when("device 1 unit 1  online");
  EXPECT_NE(screen.find("device 1 unit 1  online  rounds "), std::string::npos) << screen;

  tmux.resize(60, 20);
  // Redrawn at the new size once 室外温度 heads a line: two columns of registers.
  screen = tmux.screen_when("\n 室外温度");
  lines = lines_of(screen);
  ASSERT_LE(lines.size(), 20u) << screen;
  ASSERT_GE(lines.size(), 2u) << screen;
  EXPECT_EQ(lines[0].rfind("zavroctl watch", 0), 0u) << screen;
  EXPECT_EQ(lines[1].rfind("device 1", 0), 0u) << "a wrapped line: " << screen;
  EXPECT_NE(lines[1].find(" failed  "), std::string::npos) << "counts cut: " << lines[1];
  for (const auto& line : lines) EXPECT_LE(columns(line), 60u) << line;
  EXPECT_NE(screen.find("季节模式"), std::string::npos) << screen;

  tmux.keys("q");
  const std::string after = tmux.screen_when("EXIT=");
  // Rounds failed while the controller was away: watch ends as poll would,
  // and leaves what it showed last where the shell goes on.
  EXPECT_NE(after.find("EXIT=1"), std::string::npos) << after;
  EXPECT_EQ(after.find("zavroctl watch"), std::string::npos) << after;  // the screen is handed back
  EXPECT_NE(after.find("watch: "), std::string::npos) << after;
  EXPECT_NE(after.find("last values: device 1"), std::string::npos) << after;
}

// q acts when it is pressed, mid-round too: at real pacing a round is many
// paced reads, and watch would otherwise go on to the round's end. Here each
// read is paced a second (24 of them a round): q pressed two replies into a
// round hands the terminal back long before the round could have ended.
TEST(ToolWatch, QuitsMidRound) {
  Tmux tmux(100, 30, std::string(ZAVROCTL_FILE) + " watch --simulate --pace-scale 5 2>/dev/null");
  const std::string running = tmux.screen_when("(2 replies)");
  ASSERT_NE(running.find("(2 replies)"), std::string::npos) << running;
  const auto pressed = std::chrono::steady_clock::now();
  tmux.keys("q");
  const std::string after = tmux.screen_when("EXIT=");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  EXPECT_NE(after.find("EXIT=0"), std::string::npos) << after;
  EXPECT_LT(seconds, 10) << "q waited for the round's end";
  EXPECT_NE(after.find("watch: "), std::string::npos) << after;
}

// The first screen comes at once, before the first round ends, and says so.
TEST(ToolWatch, FirstScreenComesBeforeTheFirstRound) {
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  Tmux tmux(80, 24,
            std::string(ZAVROCTL_FILE) + " watch --tcp " + server->endpoint() +
                " --pace-scale 1 2>/dev/null");  // 200 ms before each of 23 reads
  const std::string screen = tmux.screen_when("replies)");
  EXPECT_NE(screen.find("waiting for the first round"), std::string::npos) << screen;
  EXPECT_NE(screen.find("round 1 ("), std::string::npos) << screen;
  tmux.keys("q");
  EXPECT_NE(tmux.screen_when("EXIT=").find("EXIT=0"), std::string::npos);
}

// Without a terminal, watch writes one plain line per round.
TEST(ToolWatch, PlainLinesWhenStdoutIsNoTerminal) {
  const ToolRun run =
      zavroctl({"watch", "--simulate", "--rounds", "2", "--interval", "0", "--pace-scale", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  // The time, then the device, the round and the main values with their units.
  EXPECT_TRUE(iso_time_at(lines[1], 0)) << lines[1];
  EXPECT_EQ(lines[1].find(" device 1, round 2: "), 29u) << lines[1];
  for (const char* value : {", 温度 ", " °C, 湿度 ", " %, "}) {
    EXPECT_NE(lines[1].find(value), std::string::npos) << value << ": " << lines[1];
  }
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

// simulate serves until told to stop and says where, alone on stdout, so
// another zavroctl (or any master) can use it.
TEST(ToolSimulate, ServesUntilStopped) {
  for (const char* link : {"--pty", "--tcp"}) {
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      close(out_pipe[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      if (std::string(link) == "--tcp") {
        execl(ZAVROCTL_FILE, ZAVROCTL_FILE, "simulate", "--tcp", "0", static_cast<char*>(nullptr));
      } else {
        execl(ZAVROCTL_FILE, ZAVROCTL_FILE, "simulate", "--pty", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(out_pipe[1]);
    std::string endpoint;
    char c = 0;
    pollfd fd{out_pipe[0], POLLIN, 0};
    while (::poll(&fd, 1, 10000) > 0 && read(out_pipe[0], &c, 1) == 1 && c != '\n') endpoint += c;
    const bool tcp = std::string(link) == "--tcp";
    const ToolRun run = zavroctl({"switch", "on", tcp ? "--tcp" : "--serial", endpoint});
    EXPECT_EQ(run.status, 0) << link << " at '" << endpoint << "': " << run.err;
    EXPECT_EQ(run.out.rfind("confirmed: device 1 (unit 1, page 0)", 0), 0u) << link << run.out;
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(out_pipe[0]);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << link;
  }
}

// The demo runs the whole tour on the built-in simulator.
TEST(ToolDemo, RunsTheTour) {
  const ToolRun run = zavroctl({"demo"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* text :
       {"zavroctl switch on  ->  confirmed", "set fan-speed 5  ->  confirmed",
        "set season-mode 2  ->  written (echo wrong)", "alarm raised", "开关状态  开机"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("rvSize"), std::string::npos);  // diagnostics stay on stderr
}

}  // namespace

namespace {

// The tool shows a temperature as the signed reading it is, with its unit;
// the report it passes on (what the host sees) keeps the plain reading.
TEST_P(ToolTest, TemperaturesReadSignedWithTheirUnits) {
  ASSERT_EQ(zavroctl(with_line({"set", "outdoor-condition-temperature", "-5"})).status, 0);
  sim_->set(21, static_cast<std::uint16_t>(-50));  // the temperature, in tenths
  sim_->set(22, 55);                               // humidity
  ToolRun run = zavroctl(with_line({"poll"}));
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* line : {"  室外条件温度  -5 °C\n", "  温度  -5 °C\n", "  湿度  55 %\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  sim_->set(21, static_cast<std::uint16_t>(-35));
  sim_->set(17, 1);
  run = zavroctl(with_line({"poll", "--json"}));
  const Json::Value round = parse(run.out);
  // The plug-in's document, the host's view, keeps the raw pattern; the
  // readings are what the table shows, as numbers with their units.
  EXPECT_EQ(round["status"]["室外条件温度"].asDouble(), 65531.0) << run.out;
  const Json::Value& readings = round["readings"];
  EXPECT_EQ(readings["outdoor_condition_temperature"]["value"].asDouble(), -5.0) << run.out;
  EXPECT_EQ(readings["outdoor_condition_temperature"]["unit"].asString(), "°C");
  EXPECT_NE(run.out.find("\"temperature\":{\"value\":-3.5,\"unit\":\"°C\"}"), std::string::npos)
      << run.out;
  EXPECT_EQ(readings["humidity"]["value"].asDouble(), 55.0);
  EXPECT_EQ(readings["humidity"]["unit"].asString(), "%");
  EXPECT_EQ(readings["power_state"]["value"].asInt(), 1);
  EXPECT_EQ(readings["power_state"]["label"].asString(), "开机");
  EXPECT_FALSE(readings["fan_speed"].isMember("unit"));
  EXPECT_EQ(readings.size(), zavro::kRegisterCount);
}

// The status table pads the update time as history and watch do, where the
// plug-in's own text does not ("2026-12-16 4:0:39"): the tool runs in a zone
// whose local hour is one digit now, so an unpadded time shows every time.
TEST_P(ToolTest, UpdateTimeIsPadded) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const std::string zone = std::getenv("TZ") ? std::getenv("TZ") : "";
  setenv("TZ", ("ZZZ" + std::to_string(utc.tm_hour)).c_str(), 1);  // local hour 0 (or 1)
  const ToolRun run = zavroctl(with_line({"poll", "--quiet"}));
  setenv("TZ", zone.c_str(), 1);
  ASSERT_EQ(run.status, 0) << run.err;
  static const std::string kLabel = "  更新时间  ";
  const std::size_t at = run.out.find(kLabel);
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string shown =
      run.out.substr(at + kLabel.size(), run.out.find('\n', at) - at - kLabel.size());
  static const std::string kShape = "dddd-dd-dd dd:dd:dd";
  ASSERT_EQ(shown.size(), kShape.size()) << shown;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    EXPECT_EQ(kShape[i] == 'd', std::isdigit(static_cast<unsigned char>(shown[i])) != 0) << shown;
  }
}

// read shows registers in decimal, hex and signed; --json gives the words.
TEST_P(ToolTest, ReadShowsRawRegisters) {
  sim_->set(39, 0xFFFB);
  ToolRun run = zavroctl(with_line({"read", "0x25", "3"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "address  decimal     hex  signed\n"
            "     37     2037  0x07F5    2037\n"
            "     38     2038  0x07F6    2038\n"
            "     39    65531  0xFFFB      -5\n");
  run = zavroctl(with_line({"read", "21", "2", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(untimed(run.out),
            "{\"type\":\"read\",\"unit\":1,\"address\":21,\"values\":[2021,2022]}\n");
  sim_->inject({zsim::FaultKind::kException, 17, 1, 2});
  run = zavroctl(with_line({"read", "17"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("exception 2"), std::string::npos) << run.err;
}

// A gateway's exceptions 10 and 11 are worded as the gateway's, not the
// controller's.
TEST_P(ToolTest, GatewayExceptionIsTheGatewaysWords) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {11,
       "the gateway answered for the controller (Modbus exception 11: gateway target device "
       "failed to respond"},
      {10,
       "the gateway answered for the controller (Modbus exception 10: gateway path "
       "unavailable"},
  };
  for (const auto& [code, words] : cases) {
    sim_->clear_faults();
    sim_->inject({zsim::FaultKind::kException, 17, 1, code});
    const ToolRun run = zavroctl(with_line({"poll"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
  }
}

struct OutputCase {
  std::vector<std::string> args;
  bool diagnostics;  ///< the plug-in's lines on stderr
  bool progress;     ///< poll's progress line on stderr
};

// The plug-in's diagnostics show only when asked for, and never on stdout;
// --quiet leaves the progress out, never the results.
TEST_P(ToolTest, PluginDiagnosticsOnlyWithVerbose) {
  const std::vector<OutputCase> cases = {
      {{"poll"}, false, true},
      {{"poll", "--verbose"}, true, true},
      {{"poll", "--verbose", "--json"}, true, false},
      {{"poll", "-q"}, false, false},
  };
  for (const auto& c : cases) {
    const ToolRun run = zavroctl(with_line(c.args));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("ZavroController::DeviceIoControl 801") != std::string::npos,
              c.diagnostics)
        << c.args.back() << ": " << run.err;
    EXPECT_EQ(run.err.find("record published") != std::string::npos, c.progress)
        << c.args.back() << ": " << run.err;
    EXPECT_EQ(run.out.find("ZavroController"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("round"), std::string::npos) << run.out;
  }
}

/// A Modbus TCP peer that is no controller: a plain block of registers
/// (each reads its own address) at unit 3, as a generic slave serves them;
/// other units get a gateway's "no device".
void serve_plain_block(int c) {
  std::uint8_t q[12];
  while (recv(c, q, sizeof q, MSG_WAITALL) == static_cast<ssize_t>(sizeof q)) {
    const int address = q[8] << 8 | q[9], count = q[10] << 8 | q[11];
    std::vector<std::uint8_t> r(q, q + 8);
    if (q[6] == 3 && q[7] == 6) {  // a single write, taken: its echo
      send(c, q, sizeof q, MSG_NOSIGNAL);
      continue;
    }
    if (q[6] != 3 || address + count > 2000) {
      r[7] = 0x83;
      r.push_back(q[6] != 3 ? 11 : 2);
    } else {
      r.push_back(static_cast<std::uint8_t>(2 * count));
      for (int i = 0; i < count; ++i) {
        r.push_back(static_cast<std::uint8_t>((address + i) >> 8));
        r.push_back(static_cast<std::uint8_t>(address + i));
      }
    }
    r[4] = 0;
    r[5] = static_cast<std::uint8_t>(r.size() - 6);
    send(c, r.data(), r.size(), MSG_NOSIGNAL);
  }
}

/// A peer that sends every byte back, as `socat TCP-LISTEN:PORT EXEC:cat`
/// does: no Modbus, but a write's echo is byte for byte a confirmation.
void serve_echo(int c) {
  char bytes[256];
  for (ssize_t n; (n = recv(c, bytes, sizeof bytes, 0)) > 0;) send(c, bytes, n, MSG_NOSIGNAL);
}

/// A peer that takes every connection and closes it at once, as a gateway
/// with no free slot or a server refusing this master does.
void serve_hang_up(int) {}

/// A web server on the port: anything it is sent gets an HTTP error.
void serve_http(int c) {
  char request[64];
  if (recv(c, request, sizeof request, 0) <= 0) return;
  const char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
}

// scan tells the controller from another Modbus device by its registers,
// prints a poll command for each controller, ends with a summary line, and
// fails when no controller was found.
TEST(ToolScan, RecognisesTheControllerByItsRegisters) {
  LoopbackServer plain(serve_plain_block);
  ToolRun run = zavroctl({"scan", "--tcp", plain.endpoint(), "--unit", "1-5"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("a Modbus device at unit 3 at tcp " + plain.endpoint() +
                         ", not this controller (page 0: register 17 (power_state) holds 17"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("scan done: 0 controllers, 1 other device; 5 tries in"), std::string::npos)
      << run.out;

  // A controller that serves page 3 alone is found there.
  zsim::Options options;
  options.pages = {3};
  zsim::Controller sim(options);
  auto server = zsim::serve_tcp(sim);
  run = zavroctl({"scan", "--tcp", server->endpoint(), "--unit", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("controller at unit 1 at tcp " + server->endpoint() +
                         ": registers on page 3\n  zavroctl poll --tcp " + server->endpoint() +
                         " --unit 1 --index 3\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("scan done: 1 controller, 0 other devices"), std::string::npos) << run.out;
}

// A peer that answers with something other than Modbus TCP is said to.
TEST(ToolLine, PeerThatIsNoModbusServerIsNamed) {
  LoopbackServer http(serve_http);
  ToolRun run = zavroctl({"poll", "--tcp", http.endpoint(), "--response-timeout", "200"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the peer answered with something that is not Modbus TCP"),
            std::string::npos)
      << run.err;
  run = zavroctl({"scan", "--tcp", http.endpoint(), "--unit", "1-3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("answered with something that is not Modbus TCP"), std::string::npos)
      << run.err;
}

// A scan's tries wait 100 ms, but a unit that answered one is then read at
// the line's own time-out: a register answered 300 ms late (a gateway's
// detour), twice so the retry after a time-out cannot hide it, still
// counts, and every page is named.
TEST(ToolScan, RecognitionWaitsTheLinesTimeOutNotATrys) {
  zsim::Options options;
  options.dynamics = false;
  zsim::Controller sim(options);
  sim.inject({zsim::FaultKind::kLateReply, 18, 2, 4, 300});
  auto server = zsim::serve_tcp(sim);
  const ToolRun run = zavroctl({"scan", "--tcp", server->endpoint(), "--unit", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("registers on pages 0, 1, 2, 3"), std::string::npos) << run.out;
}

// A refused address says how addresses are counted here: a 4xxxx reference
// number is turned into the address it stands for, any other refusal says
// they are zero-based (mbpoll's -r 18 is read 17).
TEST(ToolLine, ARefusedAddressSaysHowAddressesAreCounted) {
  const std::pair<const char*, const char*> cases[] = {
      {"40018", "its address on the line is 17 (zavroctl read 17)"},
      {"300", "zero-based addresses on the line (mbpoll's -r 18 is read 17)"},
  };
  for (const auto& [address, words] : cases) {
    const ToolRun run = zavroctl({"read", address, "--simulate"});
    EXPECT_EQ(run.status, 1) << address;
    EXPECT_NE(run.err.find(words), std::string::npos) << address << ": " << run.err;
  }
}

// A serial-to-Ethernet converter in its transparent mode answers RTU frames
// over TCP: scan --tcp names it and gives the line that reaches it, and over
// --rtu-over-tcp every command reads and writes what the controller holds.
TEST(ToolLine, AConverterIsNamedByScanAndReachedAsRtuOverTcp) {
  zsim::Options options;
  options.dynamics = false;
  zsim::Controller sim(options);
  sim.set(21, 321);
  auto server = zsim::serve_rtu_over_tcp(sim);
  const std::string at = server->endpoint();
  ToolRun run = zavroctl({"scan", "--tcp", at, "--unit", "1-2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("serial-to-Ethernet converter"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("zavroctl scan --rtu-over-tcp " + at), std::string::npos) << run.err;
  run = zavroctl({"scan", "--rtu-over-tcp", at, "--unit", "1-2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("zavroctl poll --rtu-over-tcp " + at), std::string::npos) << run.out;
  run = zavroctl({"read", "21", "--rtu-over-tcp", at});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("321"), std::string::npos) << run.out;
  run = zavroctl({"switch", "on", "--rtu-over-tcp", at});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sim.get(17), 1);
  run = zavroctl({"poll", "--rtu-over-tcp", at, "--pace-scale", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
}

struct ForeignCase {
  const char* name;
  void (*serve)(int);
  std::vector<std::string> args;
  int status;
  std::string out;  ///< stdout
  const char* err;  ///< a part of stderr
};

// Before the first write the unit is read as scan reads it: a Modbus device
// that is not this controller, a peer that speaks no Modbus and a unit that
// does not answer get no write, and say what was found; --force writes.
TEST(ToolWrite, UnitThatIsNotTheControllerGetsNoWrite) {
  const std::string power = "register 0x11 (power_state) = 1\n";
  const std::vector<ForeignCase> cases = {
      {"echo peer",
       serve_echo,
       {"--unit", "1"},
       3,
       "not sent: device 1 (unit 1, page 0), " + power,
       "answered with something that is not Modbus TCP"},
      {"other device",
       serve_plain_block,
       {"--unit", "3"},
       3,
       "not sent: device 1 (unit 3, page 0), " + power,
       "is not this controller (page 0: register 17 (power_state) holds 17, no"},
      {"no device",
       serve_plain_block,
       {"--unit", "5"},
       2,
       "not sent: device 1 (unit 5, page 0), " + power,
       "nothing answered at unit 5"},
      // A connection closed on every try is silence, not a foreign device.
      {"peer that hangs up",
       serve_hang_up,
       {"--unit", "1"},
       2,
       "not sent: device 1 (unit 1, page 0), " + power,
       "nothing answered at unit 1"},
      // Forced, the write goes; the block echoes it but keeps its own value,
      // which the read back tells.
      {"forced",
       serve_plain_block,
       {"--unit", "3", "--force"},
       1,
       "not held: device 1 (unit 3, page 0), register 0x11 (power_state): written 1, the "
       "controller holds 17\n",
       "--force: writing although unit 3"},
  };
  for (const auto& c : cases) {
    LoopbackServer peer(c.serve);
    std::vector<std::string> args = {"switch", "on", "--tcp", peer.endpoint(), "--timeout", "0.2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = zavroctl(args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
  }
}

struct RoundsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::size_t warnings;  ///< "not this controller" lines on stderr
};

// poll and watch say on every round that what they read is no controller
// (its values would mean nothing), and end as each other: rounds that
// failed, or a unit that is not recognised, give their status.
TEST(ToolRounds, UnitThatIsNotTheControllerIsSaidEveryRound) {
  LoopbackServer peer(serve_plain_block);
  const std::vector<RoundsCase> cases = {
      {"poll other device", {"poll", "--unit", "3"}, 3, 2},
      {"poll other device, JSON", {"poll", "--unit", "3", "--json"}, 3, 2},
      {"watch other device", {"watch", "--unit", "3", "--interval", "0"}, 3, 2},
      {"poll no device", {"poll", "--unit", "5"}, 1, 0},
      {"watch no device", {"watch", "--unit", "5", "--interval", "0"}, 1, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--tcp", peer.endpoint(), "--rounds", "2", "--pace-scale", "0",
                             "--response-timeout", "200"});
    const ToolRun run = zavroctl(args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    std::size_t warnings = 0;
    for (const auto& line : lines_of(run.err)) {
      if (line.find("is not this controller: register 17 (power_state) holds 17") !=
          std::string::npos)
        ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings) << c.name << ": " << run.err;
    // A JSON round of such a unit says so on its own line, for a consumer
    // that never sees stderr.
    for (const auto& line : lines_of(run.out)) {
      if (line.empty() || line[0] != '{') continue;
      EXPECT_NE(parse(line)["not_controller"].asString().find("register 17 (power_state) holds 17"),
                std::string::npos)
          << c.name << ": " << line;
    }
  }
}

// poll and watch keep one pace: a round that takes longer than the interval
// starts the next at once and says so once on stderr (watch's plain lines
// too; its screen's header says it there), and the last round is followed
// by no wait for a round that will not come.
TEST(ToolRounds, PollAndWatchKeepOnePace) {
  struct Pace {
    const char* name;
    std::vector<std::string> args;
    std::size_t said;    ///< "took longer than the interval" lines on stderr
    double least, most;  ///< the run's seconds, when `most` is not 0
  };
  const Pace paces[] = {
      // 23 reads paced 10 ms apart outlast a period of 1 ms.
      {"rounds longer than the interval",
       {"--rounds", "3", "--interval", "0.001", "--pace-scale", "0.05"},
       1,
       0,
       0},
      // One interval between the two rounds' starts, and none after the last.
      {"a wait between rounds only",
       {"--rounds", "2", "--interval", "2", "--pace-scale", "0"},
       0,
       2,
       3.5},
  };
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  for (const char* command : {"poll", "watch"}) {
    for (const Pace& p : paces) {
      std::vector<std::string> args = {command, "--tcp", server->endpoint()};
      args.insert(args.end(), p.args.begin(), p.args.end());
      const auto start = std::chrono::steady_clock::now();
      const ToolRun run = zavroctl(args);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(run.status, 0) << command << ", " << p.name << ": " << run.err;
      std::size_t said = 0;
      for (const auto& line : lines_of(run.err)) {
        said += line.find("took longer than the interval") != std::string::npos;
      }
      EXPECT_EQ(said, p.said) << command << ", " << p.name << ": " << run.err;
      if (p.most > 0) {
        EXPECT_GE(seconds, p.least) << command << ", " << p.name;
        EXPECT_LT(seconds, p.most) << command << ", " << p.name << ": a wait after the last round";
      }
    }
  }
}

struct WaitCase {
  const char* name;
  std::vector<std::string> args;
  int address;  ///< where the controller's reply comes late
  int status;
  const char* out;  ///< the start of stdout
  const char* err;  ///< a part of stderr
};

// The one-shot commands wait for a reply as long as they are told, in either
// form: a reply that comes well after that wait is never taken (with the
// default wait of a second it would be), and a long wait takes it.
TEST(ToolTimeout, OneShotCommandsWaitAsLongAsTheyAreTold) {
  constexpr int kLateMs = 400;  // past the 150 ms given, within the default second
  zsim::Options options;
  options.dynamics = false;
  zsim::Controller sim(options);
  line_support::fill_registers(sim, marker);
  auto server = zsim::serve_tcp(sim);
  // The write goes to another page's register, so that reading the unit
  // before it does not meet the late reply.
  const std::vector<WaitCase> cases = {
      {"read, milliseconds",
       {"read", "17", "--response-timeout", "150"},
       17,
       2,
       "",
       "read 17: no reply within the time-out"},
      {"read, seconds", {"read", "17", "--timeout", "0.15"}, 17, 2, "", "no reply within"},
      {"write, milliseconds",
       {"write", "0x117", "1", "--response-timeout", "150", "--pace-scale", "0"},
       0x117,
       0,
       "written (echo lost)",
       "the echo was lost"},
      {"write, seconds",
       {"write", "0x117", "1", "--timeout", "0.15", "--pace-scale", "0"},
       0x117,
       0,
       "written (echo lost)",
       "the echo was lost"},
      {"read, a long wait", {"read", "17", "--response-timeout", "5000"}, 17, 0, "address", ""},
  };
  for (const auto& c : cases) {
    sim.clear_faults();
    sim.inject({zsim::FaultKind::kLateReply, c.address, 1, 0, kLateMs});
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--tcp", server->endpoint()});
    const ToolRun run = zavroctl(args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << c.name << ": " << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
  }
}

// --since and --until take dates, times, today and yesterday; a bound to the
// day holds that whole day; an unreadable time is refused with the forms.
TEST_F(ToolHistoryFile, TimeBoundsSelectRecords) {
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  // The records' times are the simulator's clock: this machine's, today.
  struct Case {
    std::vector<std::string> bounds;
    std::size_t rows;
  };
  const Case cases[] = {
      {{"--since", "yesterday"}, 3},
      {{"--since", "today"}, 3},
      {{"--until", today}, 3},
      {{"--until", "yesterday"}, 0},
      {{"--since", std::string(today) + "T00:00:00"}, 3},
      {{"--since", "-1h"}, 3},
      {{"--since", "2999"}, 0},
      {{"--until", "2000-01"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"history", "--history", db_};
    args.insert(args.end(), c.bounds.begin(), c.bounds.end());
    const ToolRun run = zavroctl(args);
    EXPECT_EQ(run.status, 0) << c.bounds[1] << ": " << run.err;
    const auto lines = lines_of(run.out);
    EXPECT_EQ(lines.size(), c.rows == 0 ? 2u : c.rows + 1) << c.bounds[1] << "\n" << run.out;
    if (c.rows == 0) {
      EXPECT_EQ(run.out.find("(no records)"), run.out.size() - 13) << run.out;
    }
  }
  for (const char* bad : {"tomorrow", "2026-13-01", "16.12.2026", "-5y"}) {
    const ToolRun run = zavroctl({"history", "--history", db_, "--since", bad});
    EXPECT_EQ(run.status, 64) << bad;
    EXPECT_NE(run.err.find("YYYY-MM-DD HH:MM:SS or a prefix of it"), std::string::npos)
        << bad << ": " << run.err;
  }
}

// A history row whose data id is negative is named, not printed.
TEST_F(ToolHistoryFile, NegativeDataIdIsNamed) {
  sql(db_, "UPDATE history SET data_id = -1 WHERE seq = 2;");
  const ToolRun run = zavroctl({"history", "--history", db_});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("row 2: data_id is not a data id"), std::string::npos) << run.err;
}

// Configurations at the edges of their ranges are taken; an empty array is
// refused, not a crash.
// --index and --mode with a configuration name every device's page and mode
// (the file's are replaced), as --unit names every device's unit.
TEST_P(ToolTest, IndexAndModeOverrideTheConfiguration) {
  const std::string config = scratch_.file(
      "two.json", R"([{"data_id":1,"appSetting":{"index":0,"b_mode":1}},{"data_id":2}])");
  const ToolRun run =
      zavroctl(with_line({"poll", "--json", "--config", config, "--index", "2", "--mode", "2"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  for (const auto& line : lines) {
    const Json::Value v = parse(line);
    EXPECT_EQ(v["status"]["湿度"].asDouble(), marker(2 * 256 + 22)) << line;
    EXPECT_FALSE(v["alarms"].empty()) << "mode 2 reports alarms: " << line;
  }
}

TEST(ToolConfig, EdgesOfTheRangesAreTaken) {
  Scratch scratch;
  struct Case {
    const char* json;
    int status;
  };
  const Case cases[] = {
      {R"({"data_id":4294967295,"appSetting":{"index":255}})", 0},
      {R"({"data_id":0})", 0},
      {"[]", 65},
  };
  for (const auto& c : cases) {
    const ToolRun run = zavroctl({"poll", "--simulate", "--pace-scale", "0", "--json", "--config",
                                  scratch.file("c.json", c.json)});
    EXPECT_EQ(run.status, c.status) << c.json << ": " << run.err;
    if (c.status == 0) {
      const Json::Value round = parse(lines_of(run.out).at(0));
      EXPECT_EQ(round["type"].asString(), "round") << run.out;
      EXPECT_EQ(round["device"].asUInt(), parse(c.json)["data_id"].asUInt());
    } else {
      EXPECT_NE(run.err.find("must be an object or a non-empty array"), std::string::npos)
          << run.err;
    }
  }
}

// The example configurations are taken by the tool and poll as they say.
TEST(ToolExamples, EveryExampleIsTaken) {
  struct Case {
    const char* file;
    std::size_t devices;
  };
  const Case cases[] = {{"one-device.json", 1},
                        {"two-devices-one-bus.json", 2},
                        {"mode2-alarms.json", 1},
                        {"mode3-thresholds.json", 1}};
  for (const auto& c : cases) {
    const std::string path = std::string(ZAVRO_SOURCE_DIR) + "/examples/" + c.file;
    // The simulator answers at the first device's unit; the others fail.
    // The line's default time-out: a shorter one is a bet on how soon a busy
    // machine runs the simulator's thread, and a reply later than it fails
    // the round (rightly) and this test (wrongly).
    const ToolRun run =
        zavroctl({"poll", "--simulate", "--pace-scale", "0", "--json", "--config", path});
    EXPECT_EQ(run.status, c.devices == 1 ? 0 : 1) << c.file << ": " << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), c.devices) << c.file << ": " << run.out;
    EXPECT_EQ(parse(lines[0])["type"].asString(), "round") << c.file;
    if (std::string(c.file) == "mode2-alarms.json") {
      EXPECT_EQ(parse(lines[0])["alarms"].size(), 4u) << lines[0];
    }
  }
}

// NO_COLOR and --color: attributes only where asked for.
TEST(ToolColor, NoColorAndTheColorOption) {
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  const std::vector<std::string> scan = {"scan", "--tcp", server->endpoint(), "--unit", "1"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = scan;
    args.insert(args.end(), extra.begin(), extra.end());
    return zavroctl(args);
  };
  EXPECT_NE(with({"--color", "always"}).out.find("\x1b["), std::string::npos);
  EXPECT_EQ(with({"--color", "never"}).out.find("\x1b["), std::string::npos);
  EXPECT_EQ(with({}).out.find("\x1b["), std::string::npos);  // auto, into a pipe
  setenv("NO_COLOR", "1", 1);
  Tmux tmux(
      80, 24,
      std::string(ZAVROCTL_FILE) + " scan --tcp " + server->endpoint() + " --unit 1 2>/dev/null");
  const std::string screen = tmux.screen_when("EXIT=", true);
  unsetenv("NO_COLOR");
  EXPECT_NE(screen.find("controller at unit 1"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b[1m"), std::string::npos) << screen;
  EXPECT_EQ(zavroctl({"poll", "--color", "sometimes"}).status, 64);
}

// The completion script comes out of the tool as bash takes it.
TEST(ToolCompletion, CommandPrintsTheScript) {
  const ToolRun run = zavroctl({"completion"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("complete -F _zavroctl zavroctl"), std::string::npos);
}

}  // namespace

namespace {

// scan tries the likely units (1-16) at every setting before the others,
// and a rate whose tries all bring noise has its other parities skipped:
// 16 tries at 9600 8N1, then 19200 8N1 finds unit 3 and finishes its units.
TEST(ToolScan, LikelyUnitsFirstAndNoisyRatesSkipped) {
  zsim::Options options;
  options.unit = 3;
  options.emulate_baud = 19200;
  zsim::Controller sim(options);
  auto server = zsim::serve_pty(sim);
  const ToolRun run =
      zavroctl({"scan", "--serial", server->endpoint(), "--unit", "1-20", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(untimed(run.out));
  ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
  EXPECT_EQ(parse(lines[0])["baud"].asInt(), 19200) << lines[0];
  EXPECT_EQ(parse(lines[1])["tries"].asInt(), 16 + 20) << lines[1] << run.err;
  EXPECT_NE(run.err.find("the other framings at this rate are skipped"), std::string::npos)
      << run.err;
}

// Progress goes to standard error when it is no terminal too: the search's
// size first, each setting with the tries done of the total, counted across
// both passes (8N2 for the likely units only), and a line every few seconds
// between them. Nothing answering a serial scan points at the wiring.
TEST(ToolScan, ProgressCountsEveryTryOnce) {
  zsim::Options options;
  options.unit = 7;
  zsim::Controller sim(options);
  auto server = zsim::serve_pty(sim);
  ToolRun run = zavroctl({"scan", "--serial", server->endpoint(), "--baud", "115200", "--parity",
                          "N,E", "--unit", "10-20"});
  EXPECT_EQ(run.status, 1) << run.err;
  std::size_t at = run.err.find("scan: 29 tries at most");
  EXPECT_NE(at, std::string::npos) << run.err;
  for (const char* step :
       {"115200 8N1, units 10-16 (tries 0/29, ", "115200 8E1, units 10-16 (tries 7/29, ",
        "115200 8N2, units 10-16 (tries 14/29, ", "115200 8N1, units 17-20 (tries 21/29, ",
        "115200 8E1, units 17-20 (tries 25/29, "}) {
    at = run.err.find(step, at);
    EXPECT_NE(at, std::string::npos) << step << "\n" << run.err;
  }
  EXPECT_NE(run.err.find("the A/B polarity"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("29 tries in"), std::string::npos) << run.out;

  // Every try waits its 100 ms time-out at least: 61 of them pass the 5 s
  // between two progress lines.
  run = zavroctl({"scan", "--serial", server->endpoint(), "--baud", "115200", "--parity", "N",
                  "--stop-bits", "1", "--unit", "100-160"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("scan: 115200 8N1: unit "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/61, about "), std::string::npos) << run.err;
}

// Over TCP nothing answering is no wiring matter.
TEST(ToolScan, SilentTcpPeerNamesNoWiring) {
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  const ToolRun run = zavroctl({"scan", "--tcp", server->endpoint(), "--unit", "20-22"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("no controller answered at " + server->endpoint()), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("A/B"), std::string::npos) << run.err;
}

/// The parts of "about 1 min 16 s" as seconds.
double duration_seconds(const std::string& text) {
  int minutes = 0;
  double seconds = 0;
  if (std::sscanf(text.c_str(), "%d min %lf s", &minutes, &seconds) == 2) {
    return minutes * 60 + seconds;
  }
  return std::sscanf(text.c_str(), "%lf s", &seconds) == 1 ? seconds : -1;
}

// A default search of every rate, framing and unit says its size, why it is
// long and what is quicker; --quick is under 3 minutes on a silent line.
TEST(ToolScan, LongSearchSaysWhyAndQuickIsShort) {
  zsim::Options options;
  options.unit = 200;
  zsim::Controller sim(options);
  auto server = zsim::serve_pty(sim);
  struct Case {
    const char* options;
    long tries;  ///< 7 rates x (N1, E1, O1, N2) x units 1-16, then the other units
    bool says_why;
  };
  for (const Case& c :
       {Case{"", 7 * 4 * 16 + 7 * 3 * 231, true}, Case{"--quick", 7 * 4 * 16 + 231, false}}) {
    // The first line comes before any try; the scan is then interrupted.
    const std::string first =
        shell(std::string("timeout -s INT 1 ") + ZAVROCTL_FILE + " scan --serial " +
              server->endpoint() + " " + c.options + " 2>&1 >/dev/null | head -1");
    const std::string size = "scan: " + std::to_string(c.tries) + " tries at most, about ";
    ASSERT_EQ(first.rfind(size, 0), 0u) << c.options << ": " << first;
    const double seconds = duration_seconds(first.substr(size.size()));
    EXPECT_GT(seconds, 0) << first;
    EXPECT_EQ(first.find("--quick tries units 17-247 at 9600 8N1 only") != std::string::npos,
              c.says_why)
        << first;
    if (!c.says_why) {
      EXPECT_LT(seconds, 180) << first;
    }
  }
}

// With more devices than fit, watch lists each with its unit and shows the
// chosen one in the room left: the registers give way and say so; the
// state, the round counts and the alarms stay; nothing is cut unseen.
TEST(ToolWatch, ManyDevicesFitWithTheirAlarms) {
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  Scratch scratch;
  struct Case {
    int width, height, devices;
  };
  for (const Case& c : {Case{80, 24, 10}, Case{60, 20, 6}}) {
    std::string config;
    for (int i = 0; i < c.devices; ++i) {
      config += std::string(i ? "," : "[") + R"({"data_id":)" + std::to_string(i + 1) +
                R"(,"appSetting":{"index":)" + std::to_string(i % 4) + R"(,"b_mode":2}})";
    }
    const std::string path = scratch.file("devices.json", config + "]");
    // The line's default time-out: with a shorter one a reply that a busy
    // machine delays fails a round, and watch then ends with status 1.
    Tmux tmux(c.width, c.height,
              std::string(ZAVROCTL_FILE) + " watch --tcp " + server->endpoint() + " --config " +
                  path + " --pace-scale 0 --interval 0.2 2>/dev/null");
    const std::string screen = tmux.screen_when("round 3 ");
    const auto lines = lines_of(screen);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(c.height)) << size << "\n" << screen;
    for (const auto& line : lines) {
      EXPECT_LE(columns(line), static_cast<std::size_t>(c.width)) << size << ": " << line;
    }
    for (const char* text : {"> device 1 unit 1  ", " alarms: none active",
                             "lines hidden (a taller terminal shows them)", " failed  "}) {
      EXPECT_NE(screen.find(text), std::string::npos) << size << ": " << text << "\n" << screen;
    }
    tmux.keys("q");
    EXPECT_NE(tmux.screen_when("EXIT=").find("EXIT=0"), std::string::npos) << size;
  }
}

// A dumb terminal gets the plain lines, no cursor movement.
TEST(ToolWatch, DumbTerminalGetsPlainLines) {
  zsim::Controller sim;
  auto server = zsim::serve_tcp(sim);
  Tmux tmux(80, 24,
            "TERM=dumb " + std::string(ZAVROCTL_FILE) + " watch --tcp " + server->endpoint() +
                " --pace-scale 0 --interval 0 --rounds 2 2>/dev/null");
  const std::string screen = tmux.screen_when("EXIT=");
  EXPECT_NE(screen.find(" device 1, round 2: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("q quits"), std::string::npos) << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
}

/// `t` as "YYYY-MM-DDTHH:MM:SS" at `offset_seconds` east of UTC, then `zone`.
std::string moment_text(std::time_t t, long offset_seconds, const std::string& zone) {
  const std::time_t shifted = t + offset_seconds;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text + zone;
}

// History keeps the moment a record was made: polls under two zones list in
// order, both in the reader's zone, the CSV with the offset; --since and
// --until take the forms the JSON prints; a database made before the
// moment was kept still reads, and takes new records.
TEST(ToolHistory, TimesAreMomentsWhateverTheZone) {
  Scratch scratch;
  const std::string db = scratch.path("zones.db");
  // The tool runs in the zone given; this process keeps its own.
  const auto in_zone = [](const char* zone, const std::vector<std::string>& args) {
    const char* own = std::getenv("TZ");
    const std::string kept = own ? own : "";
    setenv("TZ", zone, 1);
    const ToolRun run = zavroctl(args);
    if (own) {
      setenv("TZ", kept.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    return run;
  };
  for (const char* zone : {"Asia/Shanghai", "UTC"}) {
    const ToolRun polled = in_zone(
        zone, {"poll", "--simulate", "--rounds", "1", "--pace-scale", "0", "--history", db});
    ASSERT_EQ(polled.status, 0) << zone << ": " << polled.err;
  }
  const std::time_t now = std::time(nullptr);
  // -03:00 all year
  const ToolRun csv = in_zone("America/Sao_Paulo", {"history", "--csv", "--history", db});
  const auto rows = lines_of(csv.out);
  ASSERT_EQ(rows.size(), 3u) << csv.out << csv.err;
  long long previous = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::string time = rows[i].substr(rows[i].find(',') + 1, 25);
    EXPECT_EQ(time.substr(19), "-03:00") << rows[i];
    std::tm tm{};
    ASSERT_NE(strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << time;
    const long long moment = timegm(&tm) + 3 * 3600;
    EXPECT_LE(std::llabs(moment - now), 60) << time;
    EXPECT_LE(previous, moment) << "out of order: " << csv.out;
    previous = moment;
  }

  struct Bound {
    const char* option;
    std::string time;
    std::size_t rows;
  };
  const Bound bounds[] = {
      {"--since", moment_text(now - 3600, 0, "Z"), 2},
      {"--since", moment_text(now + 3600, 8 * 3600, "+08:00"), 0},
      {"--until", moment_text(now - 3600, 8 * 3600, ".250+08:00"), 0},
      {"--until", moment_text(now + 3600, -(5 * 3600 + 1800), "-05:30"), 2},
  };
  for (const Bound& b : bounds) {
    const ToolRun run = zavroctl({"history", "--csv", "--history", db, b.option, b.time});
    EXPECT_EQ(run.status, 0) << b.time << ": " << run.err;
    EXPECT_EQ(lines_of(run.out).size(), b.rows + 1) << b.option << " " << b.time << "\n" << run.out;
  }
  for (const char* bad : {"2026-12-16T12:00+25:00", "2026-12-16T12:00+0x:00", "2026-12-16Q"}) {
    const ToolRun run = zavroctl({"history", "--history", db, "--since", bad});
    EXPECT_EQ(run.status, 64) << bad << ": " << run.err;
  }

  // Made before the moment was kept: the local text alone.
  sql(db, "ALTER TABLE history DROP COLUMN unix_time; ALTER TABLE history DROP COLUMN utc_offset;");
  ToolRun run = zavroctl({"history", "--history", db});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out).size(), 3u) << run.out;
  const ToolRun polled =
      zavroctl({"poll", "--simulate", "--rounds", "1", "--pace-scale", "0", "--history", db});
  ASSERT_EQ(polled.status, 0) << polled.err;
  run = zavroctl({"history", "--history", db});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines_of(run.out).size(), 4u) << run.out;
}

// A plot of many records draws what a picture can show: a file of bounded
// size in which a single extreme record still shows (each pixel column keeps
// its least and greatest value), its time axis naming the zone.
TEST_F(ToolHistoryFile, PlotOfManyRecordsKeepsTheExtremes) {
  // 100,000 copies of the first record a second apart; one of them at 90 °C.
  sql(db_,
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
      "INSERT INTO history (data_id, time, record, unix_time, utc_offset) SELECT data_id, time, "
      "record, unix_time + x, utc_offset FROM n, (SELECT * FROM history WHERE seq = 1);");
  std::string spike =
      shell("sqlite3 '" + db_ + "' 'SELECT hex(record) FROM history WHERE seq = 1'");
  ASSERT_GE(spike.size(), 28u) << spike;
  spike.replace(24, 4, "8403");  // the temperature, 900 tenths, little-endian at byte 12
  sql(db_, "UPDATE history SET record = x'" + spike.substr(0, 114) + "' WHERE seq = 50000;");
  const std::string svg = scratch_.path("many.svg");
  const ToolRun run =
      zavroctl({"history", "--history", db_, "--plot", "temperature", "--out", svg});
  ASSERT_EQ(run.status, 0) << run.err;
  std::stringstream text;
  text << std::ifstream(svg).rdbuf();
  EXPECT_LT(text.str().size(), 2u << 20);
  EXPECT_NE(text.str().find("> 90</text>"), std::string::npos) << "the 90 °C record is lost";
  EXPECT_NE(text.str().find("local time, "), std::string::npos);
}

}  // namespace
