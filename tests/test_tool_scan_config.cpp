// scan --write-config FILE as an integrator uses it: scan a line, write the
// configuration of what answered, then poll it with the command line the
// scan printed. Against the simulator served from this process (over a pty
// and over TCP), the standalone simulator program, and a controller made
// with pymodbus on a socat pty pair, which shares no code with the tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "tests/sim_peer.h"
#include "tests/tool_run.h"
#include "zavrocontroller/register_map.h"

namespace {

namespace fs = std::filesystem;
using tool_run::lines_of;
using tool_run::parse;
using tool_run::ToolRun;
using tool_run::zavroctl;

/// The controller every far end plays: unit 5, registers on pages 0 and 2.
constexpr int kUnit = 5;
const std::vector<int> kPages = {0, 2};
/// Its temperature (tenths of °C) by page, so a round tells which page it read.
int temperature_on(int page) { return 251 + 11 * page; }

/// What the scan writes for it: a device per page, data ids in page order.
const char kWritten[] =
    "[\n"
    "  {\"data_id\": 1, \"unit\": 5, \"appSetting\": {\"index\": 0, \"b_mode\": 1}},\n"
    "  {\"data_id\": 2, \"unit\": 5, \"appSetting\": {\"index\": 2, \"b_mode\": 1}}\n"
    "]\n";

/// Every polled register of the pages, holding a value the controller could
/// hold: a code of its table for a coded register, the page's temperature,
/// 20 for the others.
std::map<int, std::uint16_t> controller_registers() {
  std::map<int, std::uint16_t> registers;
  for (int page : kPages) {
    for (const auto& r : zavro::kRegisterMap) {
      const int address = static_cast<int>(zavro::register_address(r, page));
      registers[address] = r.codes != nullptr ? r.codes->entries[0].code
                           : r.field == std::string("temperature")
                               ? static_cast<std::uint16_t>(temperature_on(page))
                               : 20;
    }
  }
  return registers;
}

/// The serial line options a scan and a poll reach a pty's far end with: a
/// pty keeps no speed, and a fast one keeps the silences short.
std::vector<std::string> serial_line(const std::string& path) {
  return {"--serial", path, "--baud", "115200", "--parity", "N", "--stop-bits", "1"};
}

/// A scratch folder, removed with its files.
class Folder {
 public:
  Folder() {
    char dir[] = "/tmp/zavroctl_scan_config_XXXXXX";
    if (mkdtemp(dir) != nullptr) path_ = dir;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  /// The names in the folder: what a write left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// A controller somewhere, and the line options that reach it. Empty
/// `line` when it could not be set up here (`why` says what is missing).
struct FarEnd {
  virtual ~FarEnd() = default;
  std::vector<std::string> line;
  std::string why;
};

/// The simulator, served from this process.
struct InProcess : FarEnd {
  explicit InProcess(bool tcp) {
    zsim::Options options;
    options.unit = kUnit;
    options.pages = kPages;
    options.dynamics = false;
    sim = std::make_unique<zsim::Controller>(options);
    for (const auto& [address, value] : controller_registers()) sim->set(address, value);
    server = tcp ? zsim::serve_tcp(*sim) : zsim::serve_pty(*sim);
    line = tcp ? std::vector<std::string>{"--tcp", server->endpoint()}
               : serial_line(server->endpoint());
  }
  std::unique_ptr<zsim::Controller> sim;
  std::unique_ptr<zsim::Server> server;
};

/// The standalone simulator program on a pty of its own.
struct Program : FarEnd {
  Program()
      : program(std::string(ZAVRO_SIM_PROGRAM) + " --pty --no-dynamics --unit " +
                std::to_string(kUnit) + " --pages 0,2") {
    if (program.endpoint.empty()) why = "zavrosim did not start";
    if (why.empty()) line = serial_line(program.endpoint);
  }
  sim_peer::SimProgram program;
};

/// A process started in the background by the shell, stopped with SIGTERM.
struct Background {
  explicit Background(const std::string& command) {
    FILE* shell = popen((command + " >/dev/null 2>&1 & echo $!").c_str(), "r");
    char text[32] = {};
    if (shell != nullptr && fgets(text, sizeof text, shell) != nullptr) pid = std::atoi(text);
    if (shell != nullptr) pclose(shell);
  }
  ~Background() {
    if (pid > 0) kill(pid, SIGTERM);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid = -1;
};

constexpr char kDebianPython[] = "/usr/bin/python3";

/// A controller made with pymodbus (Debian's python3-pymodbus), serving the
/// controller's registers at unit 5 on one end of a socat pty pair; the
/// tool opens the other end. pymodbus answers every register its datastore
/// holds, so the datastore holds the controller's pages 0 and 2 alone, with
/// values of the controller's tables.
struct Pymodbus : FarEnd {
  Pymodbus() {
    if (std::system("command -v socat >/dev/null 2>&1") != 0) {
      why = "socat is missing";
      return;
    }
    if (std::system(
            (std::string(kDebianPython) + " -c 'import pymodbus.server' 2>/dev/null").c_str()) !=
        0) {
      why = "python3-pymodbus is missing";
      return;
    }
    const std::string slave = folder.file("controller"), master = folder.file("tool");
    pair = std::make_unique<Background>("socat pty,raw,echo=0,link=" + slave +
                                        " pty,raw,echo=0,link=" + master);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(fs::exists(slave) && fs::exists(master)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string command = std::string(kDebianPython) + " " + ZAVRO_SOURCE_DIR +
                          "/tests/pymodbus_controller.py " + slave + " " + std::to_string(kUnit);
    for (const auto& [address, value] : controller_registers()) {
      command += " " + std::to_string(address) + "=" + std::to_string(value);
    }
    controller = std::make_unique<sim_peer::SimProgram>(command);
    if (controller->endpoint != "ready") {
      why = "the pymodbus controller did not start";
      return;
    }
    line = serial_line(master);
  }
  Folder folder;
  std::unique_ptr<Background> pair;
  std::unique_ptr<sim_peer::SimProgram> controller;
};

enum class Kind { kInProcessPty, kInProcessTcp, kProgram, kPymodbus };

std::unique_ptr<FarEnd> far_end(Kind kind) {
  switch (kind) {
    case Kind::kInProcessPty:
      return std::make_unique<InProcess>(false);
    case Kind::kInProcessTcp:
      return std::make_unique<InProcess>(true);
    case Kind::kProgram:
      return std::make_unique<Program>();
    case Kind::kPymodbus:
      break;
  }
  return std::make_unique<Pymodbus>();
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// The words of the `zavroctl poll --config` line a scan printed, without
/// "zavroctl"; empty when there is none.
std::vector<std::string> printed_poll(const std::string& out) {
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("  zavroctl poll --config ", 0) != 0) continue;
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    return std::vector<std::string>(args.begin() + 1, args.end());
  }
  return {};
}

class ScanConfig : public ::testing::TestWithParam<Kind> {};

// The configuration written is one device per page found, in the form of
// examples/, and the poll line printed with it polls both devices as they
// are, each at its own page.
TEST_P(ScanConfig, PollTakesWhatTheScanWrote) {
  const std::unique_ptr<FarEnd> end = far_end(GetParam());
  if (end->line.empty()) GTEST_SKIP() << end->why;
  Folder folder;
  const std::string file = folder.file("site.json");
  ToolRun run = zavroctl(joined({"scan", "--unit", "1-8", "--write-config", file}, end->line));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(contents(file), kWritten);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"site.json"}) << "a temporary file was left";
  // The file's permissions are a new file's (the umask's), not a private
  // temporary's: the host may read it as another user.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  std::vector<std::string> poll = printed_poll(run.out);
  // The line's settings stay on the command line: the configuration has
  // no place for them.
  const std::vector<std::string> line_taken =
      end->line.front() == "--tcp"
          ? end->line
          : std::vector<std::string>(end->line.begin(), end->line.end() - 2);
  EXPECT_EQ(poll, joined({"poll", "--config", file}, line_taken)) << run.out;
  run = zavroctl(joined(poll, {"--rounds", "1", "--json", "--pace-scale", "0"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> rounds = lines_of(run.out);
  ASSERT_EQ(rounds.size(), 2u) << run.out;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Json::Value round = parse(rounds[i]);
    EXPECT_EQ(round["type"], "round") << rounds[i];
    EXPECT_EQ(round["device"].asUInt(), i + 1) << rounds[i];
    EXPECT_FALSE(round.isMember("not_controller")) << rounds[i];
    // The standalone program holds the same values on every page.
    if (GetParam() != Kind::kProgram) {
      EXPECT_NEAR(round["readings"]["temperature"]["value"].asDouble(),
                  temperature_on(kPages[i]) / 10.0, 1e-9)
          << rounds[i];
    }
  }
}

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  static const char* const kNames[] = {"InProcessPty", "InProcessTcp", "Program", "Pymodbus"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(FarEnds, ScanConfig,
                         ::testing::Values(Kind::kInProcessPty, Kind::kInProcessTcp, Kind::kProgram,
                                           Kind::kPymodbus),
                         kind_name);

// A file that is there is kept unless --force, and a file that cannot be
// had is said before any try goes out (exit 73); --force and --mode on scan
// go with --write-config only (exit 64). --mode names the mode written.
TEST(ScanConfigFile, RefusedKeptOrReplaced) {
  InProcess end(true);
  Folder folder;
  const std::string kept = folder.file("kept.json");
  std::ofstream(kept) << "{\"data_id\": 9}\n";
  fs::create_directory(folder.file("folder.json"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  ///< stderr, exactly
  };
  const std::string missing = folder.file("no/such/site.json");
  const Case cases[] = {
      {"a file that is there",
       {"--write-config", kept},
       73,
       "zavroctl: " + kept + " exists (--force replaces it)\n"},
      {"a missing folder",
       {"--write-config", missing},
       73,
       "zavroctl: cannot write configuration " + missing + ": no such file or directory\n"},
      {"a folder",
       {"--write-config", folder.file("folder.json"), "--force"},
       73,
       "zavroctl: " + folder.file("folder.json") + " is not a regular file\n"},
      {"--force alone",
       {"--force"},
       64,
       "zavroctl: --force on scan goes with --write-config FILE\nTry 'zavroctl scan --help'.\n"},
      {"--mode alone",
       {"--mode", "2"},
       64,
       "zavroctl: --mode on scan goes with --write-config FILE\nTry 'zavroctl scan --help'.\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = zavroctl(joined(joined({"scan", "--unit", "5"}, end.line), c.args));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
  EXPECT_EQ(contents(kept), "{\"data_id\": 9}\n");
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"folder.json", "kept.json"}));

  const ToolRun run = zavroctl(
      joined({"scan", "--unit", "5", "--write-config", kept, "--force", "--mode", "2", "--json"},
             end.line));
  ASSERT_EQ(run.status, 0) << run.err;
  std::string mode_2 = kWritten;
  for (std::size_t at; (at = mode_2.find("\"b_mode\": 1")) != std::string::npos;) {
    mode_2.replace(at, 11, "\"b_mode\": 2");
  }
  EXPECT_EQ(contents(kept), mode_2);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  const Json::Value config = parse(lines[2]);
  EXPECT_EQ(config["type"], "config");
  EXPECT_EQ(config["file"], kept);
  EXPECT_EQ(config["devices"], 2);
  EXPECT_EQ(config["poll"], "zavroctl poll --config " + kept + " --tcp " + end.line[1]);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"folder.json", "kept.json"}));
}

// A scan that finds no controller, or is stopped before its end (it may
// have missed some), writes nothing and says so on its error line.
TEST(ScanConfigFile, NothingWrittenWithoutAWholeFind) {
  Folder folder;
  const std::string file = folder.file("site.json");
  InProcess end(true);
  // Units where nobody answers (a gateway says so with exception 11).
  ToolRun run = zavroctl(joined({"scan", "--unit", "1-2", "--write-config", file}, end.line));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("(check the unit range, and for a gateway its serial settings and the "
                         "controller's power); nothing written to " +
                         file + "\n"),
            std::string::npos)
      << run.err;
  // Another device answering is no controller either.
  for (const auto& r : zavro::kRegisterMap) {
    if (r.codes != nullptr) end.sim->set(static_cast<int>(zavro::register_address(r, 0)), 0x7777);
  }
  run = zavroctl(joined({"scan", "--unit", "5", "--pages", "0", "--write-config", file}, end.line));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(
      run.err.find("not this controller (check the unit and the device); nothing written to " +
                   file + "\n"),
      std::string::npos)
      << run.err;
  EXPECT_TRUE(folder.names().empty());

  // A pty nobody answers on: the scan runs until it is interrupted.
  sim_peer::WireEnds silent;
  const std::string command = std::string("timeout --preserve-status -s INT 1 ") + ZAVROCTL_FILE +
                              " scan --serial " + silent.path + " --write-config " + file + " 2>" +
                              folder.file("err") + " >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_NE(contents(folder.file("err"))
                .find("zavroctl: interrupted; the list above is what the scan found before; "
                      "nothing written to " +
                      file + "\n"),
            std::string::npos)
      << contents(folder.file("err"));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"err"});
  close(silent.far);
}

}  // namespace
