// zavroctl as a user runs it: the built binary as a subprocess, against the
// controller simulator served from this test over a pty (RTU) or TCP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/json.h"
#include "sim/simulator.h"
#include "tests/line_support.h"
#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"

namespace {

struct ToolRun {
  int status = -1;  ///< exit status, or -1 when it did not exit normally
  std::string out, err;
};

/// Runs zavroctl with `args`, collecting both streams; kills it after 30 s.
ToolRun zavroctl(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZAVROCTL_FILE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZAVROCTL_FILE, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ToolRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << text << ": " << errors;
  return v;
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

/// Distinct value for every served register.
std::uint16_t marker(int address) { return static_cast<std::uint16_t>(2000 + address); }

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
                             "--pace-scale", "0", "--response-timeout", "200"});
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
  const auto lines = lines_of(run.out);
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
  }
  EXPECT_NE(run.err.find("rvSize is 0"), std::string::npos) << run.err;
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int address;          ///< register the command writes
  std::uint16_t value;  ///< value it must hold afterwards
  bool fault;           ///< inject a wrong echo
  const char* out;      ///< stdout
  int status;
};

// switch, set and write wait for the echo and say what became of the write.
TEST_P(ToolTest, CommandsReportTheEcho) {
  const std::vector<CommandCase> cases = {
      {"switch on", {"switch", "on"}, 17, 1, false, "confirmed\n", 0},
      {"switch cool", {"switch", "cool", "--mode", "2"}, 18, 1, false, "confirmed\n", 0},
      {"set fan-speed", {"set", "fan-speed", "4"}, 23, 4, false, "confirmed\n", 0},
      {"set by identifier", {"set", "120830300120", "2"}, 59, 2, false, "confirmed\n", 0},
      {"write one", {"write", "37", "9"}, 37, 9, false, "confirmed\n", 0},
      {"write several", {"write", "0x23", "30", "71"}, 36, 71, false, "confirmed\n", 0},
      {"wrong echo", {"switch", "off"}, 17, 0, true, "failed\n", 1},
      {"json",
       {"switch", "linkage-auto", "--json"},
       28,
       2,
       false,
       "{\"type\":\"command\",\"code\":320,\"result\":1,\"line\":\"ok\"}\n",
       0},
  };
  for (const auto& c : cases) {
    if (c.fault) sim_->inject({zsim::FaultKind::kWrongEcho, c.address, 1, 0});
    const ToolRun run = zavroctl(with_line(c.args));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(sim_->get(c.address), c.value) << c.name;
  }
}

// Silence and refusals are not confirmations, and they are not the same.
TEST_P(ToolTest, NoReplyAndRefusalAreReportedApart) {
  sim_->inject({zsim::FaultKind::kNoReply, 17, 1, 0});
  ToolRun run = zavroctl(with_line({"switch", "on", "--timeout", "0.2"}));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "no reply\n");
  EXPECT_NE(run.err.find("the line failed"), std::string::npos) << run.err;

  sim_->inject({zsim::FaultKind::kException, 17, 1, 4});
  run = zavroctl(with_line({"switch", "on", "--json"}));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out,
            "{\"type\":\"command\",\"code\":320,\"result\":-1,\"line\":\"exception\","
            "\"exception\":4}\n");
  EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
}

// A round that fails gives an error line and a failing exit status; the
// next one is complete again.
TEST_P(ToolTest, FailedRoundGivesAnErrorLine) {
  sim_->inject({zsim::FaultKind::kNoReply, 21, 1, 0});
  const ToolRun run = zavroctl(with_line({"poll", "--json", "--rounds", "2"}));
  EXPECT_EQ(run.status, 1);
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  const Json::Value error = parse(lines[0]);
  EXPECT_EQ(error["type"].asString(), "error");
  EXPECT_EQ(error["error"].asString(), "timeout");
  EXPECT_EQ(error["round"].asInt(), 1);
  EXPECT_EQ(parse(lines[1])["type"].asString(), "round");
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
  const std::vector<ErrorCase> cases = {
      {"no command", {}, 64, "no command"},
      {"unknown command", {"frobnicate"}, 64, "unknown command 'frobnicate'"},
      {"unknown option", {"poll", "--fast"}, 64, "unknown option --fast"},
      {"unknown switch", {"switch", "sideways"}, 64, "unknown switch 'sideways'"},
      {"unknown set point", {"set", "colour", "3"}, 64, "unknown set point 'colour'"},
      {"bad value", {"set", "fan-speed", "fast"}, 64, "set value"},
      {"bad address", {"write", "70000", "1"}, 64, "ADDRESS must be"},
      {"bad rounds", {"poll", "--rounds", "0"}, 64, "--rounds wants"},
      {"two lines", {"poll", "--simulate", "--tcp", "h:1"}, 64, "give one line"},
      {"missing plug-in", {"poll", "--plugin", "/nonexistent/zavro.so"}, 66, "no plug-in"},
      {"missing configuration",
       {"poll", "--config", "/nonexistent.json"},
       66,
       "cannot read configuration"},
      {"invalid configuration", {"poll", "--config", bad_json}, 65, "is not valid JSON"},
      {"configuration not an object", {"poll", "--config", not_object}, 65, "must be an object"},
      {"bad data id", {"poll", "--config", bad_id}, 65, "\"data_id\" must be"},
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

// Every command has its help.
TEST(ToolHelp, ToolAndEveryCommandHaveHelp) {
  for (const char* command :
       {"", "poll", "switch", "set", "write", "history", "simulate", "demo"}) {
    const ToolRun run = zavroctl(*command ? std::vector<std::string>{command, "--help"}
                                          : std::vector<std::string>{"--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.out.rfind("usage: zavroctl", 0), 0u) << command << ": " << run.out;
  }
}

// poll --history records every saved record; history prints them back.
TEST(ToolHistory, PolledRecordsCanBeExported) {
  Scratch scratch;
  const std::string db = scratch.path("history.db");
  const ToolRun polled =
      zavroctl({"poll", "--rounds", "3", "--pace-scale", "0", "--json", "--history", db});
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
    EXPECT_EQ(run.out, "confirmed\n") << link;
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
  for (const char* text : {"zavroctl switch on  ->  confirmed", "set fan-speed 5  ->  confirmed",
                           "set season 2  ->  failed", "alarm raised", "开关状态  开机"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("rvSize"), std::string::npos);  // diagnostics stay on stderr
}

}  // namespace
