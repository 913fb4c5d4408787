// zavroctl at the edges of its rules, run as a user runs it: a declared
// echoing adapter that does not echo, scan's noisy rates and shared
// registers, the last register and an empty unit, and the bounds of history
// times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"

namespace {

/// A scratch directory of its own, removed with it.
struct Scratch {
  Scratch() {
    char dir[] = "/tmp/zavroctl_edges_XXXXXX";
    if (mkdtemp(dir) != nullptr) path = dir;
  }
  ~Scratch() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct ToolResult {
  int status = -1;
  std::string out, err;
};

/// zavroctl with `args` (shell words), both streams kept; a run that does
/// not end within a minute is killed and has no status.
ToolResult zavroctl(const std::string& args) {
  Scratch scratch;
  const std::string command = "timeout -s KILL 60 " + std::string(ZAVROCTL_FILE) + " " + args +
                              " >" + scratch.file("out") + " 2>" + scratch.file("err") +
                              " </dev/null";
  const int rc = std::system(command.c_str());
  ToolResult run;
  run.status = WIFEXITED(rc) && WEXITSTATUS(rc) != 137 ? WEXITSTATUS(rc) : -1;
  run.out = slurp(scratch.file("out"));
  run.err = slurp(scratch.file("err"));
  return run;
}

/// A device on a pseudo-terminal that answers the RTU requests of even units
/// with bytes that make no frame and leaves odd units silent: the noise of a
/// line where something else talks, whatever the unit.
class NoisyEvenUnits {
 public:
  NoisyEvenUnits() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    EXPECT_TRUE(master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 &&
                ptsname_r(master_, name, sizeof name) == 0);
    path_ = name;
    // Held open so that the master closing its port does not hang the pair up.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    thread_ = std::thread([this] { serve(); });
  }
  ~NoisyEvenUnits() {
    stop_ = true;
    thread_.join();
    close(slave_);
    close(master_);
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    std::vector<std::uint8_t> request;
    while (!stop_) {
      pollfd in = {master_, POLLIN, 0};
      if (poll(&in, 1, 20) <= 0) {
        request.clear();  // a frame ends with a silence
        continue;
      }
      std::uint8_t chunk[256];
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) continue;
      request.insert(request.end(), chunk, chunk + n);
      if (request.size() < 8) continue;
      if (request[0] % 2 == 0) {
        static const std::uint8_t kGarbage[] = {0xff, 0x00, 0xa5, 0x5a, 0x13, 0x37, 0xee};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        [[maybe_unused]] const ssize_t w = write(master_, kGarbage, sizeof kGarbage);
      }
      request.clear();
    }
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A rate where half the tries (and at least four) bring noise is noisy
// whatever the unit: its other framings are skipped, 16 tries, not one for each.
TEST(ToolEdges, ScanSkipsARatesParitiesWhenHalfItsTriesAreNoise) {
  NoisyEvenUnits line;
  const ToolResult run = zavroctl("scan --serial " + line.path() + " --baud 9600 --unit 1-16");
  EXPECT_NE(run.out.find("; 16 tries in"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.err.find("at this rate are skipped"), std::string::npos) << run.err;
}

// A device whose paged registers read as the controller's but whose shared
// ones do not (season 7 is no season) is another device.
TEST(ToolEdges, ScanJudgesTheSharedRegisters) {
  zsim::Controller sim;
  sim.pin(59, 7);
  auto server = zsim::serve_tcp(sim);
  const ToolResult run = zavroctl("scan --tcp " + server->endpoint() + " --unit 1");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("not this controller (register 59 (season_mode) holds 7"),
            std::string::npos)
      << run.out;
}

// The last register is a read like any other: the controller refuses it
// (exit 1), the command line does not. An empty unit gives no reply (exit 2).
TEST(ToolEdges, ReadAtTheLastRegisterAndAtAnEmptyUnit) {
  zsim::Controller sim;
  auto tcp = zsim::serve_tcp(sim);
  ToolResult run = zavroctl("read 65535 --tcp " + tcp->endpoint());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("read 65535"), std::string::npos) << run.err;
  run = zavroctl("read 65535 2 --tcp " + tcp->endpoint());
  EXPECT_EQ(run.status, 64) << "past the last register: " << run.err;

  auto pty = zsim::serve_pty(sim);
  run = zavroctl("read 17 --unit 9 --serial " + pty->endpoint());
  EXPECT_EQ(run.status, 2) << run.err;
}

// Declared, an echoing adapter that does not echo fails the exchange: the
// declaration reaches the line.
TEST(ToolEdges, DeclaredLocalEchoThatDoesNotComeBackFails) {
  zsim::Controller sim;
  auto pty = zsim::serve_pty(sim);
  const ToolResult run = zavroctl("poll --local-echo --serial " + pty->endpoint());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("echo of the request did not come back as sent"), std::string::npos)
      << run.err;
}

/// A history of three rounds whose rows' times the test sets.
class ToolEdgesHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    const ToolResult polled =
        zavroctl("poll --simulate --rounds 3 --pace-scale 0 --history " + db_);
    ASSERT_EQ(polled.status, 0) << polled.err;
  }
  /// Stamps row `seq` with a local time given as an SQL expression: its
  /// text and the moment it is.
  void set_time(int seq, const std::string& local_time) {
    const std::string command = "sqlite3 '" + db_ + "' \"UPDATE history SET time = " + local_time +
                                ", unix_time = CAST(strftime('%s', " + local_time +
                                ", 'utc') AS INTEGER) WHERE seq = " + std::to_string(seq) + ";\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  /// The rows listed between the heading and the end.
  std::size_t rows(const std::string& bounds) {
    const ToolResult run = zavroctl("history --history " + db_ + " " + bounds);
    EXPECT_EQ(run.status, 0) << bounds << ": " << run.err;
    if (run.out.find("(no records)") != std::string::npos) return 0;
    std::size_t lines = 0;
    for (char c : run.out) lines += c == '\n';
    return lines - 1;
  }

  Scratch scratch_;
  const std::string db_ = scratch_.file("history.db");
};

TEST_F(ToolEdgesHistory, TimeBoundsAtTheirEdges) {
  set_time(1, "datetime('now', 'localtime', '-30 minutes')");
  set_time(2, "'2026-06-15 12:00:00'");
  set_time(3, "'2026-06-15 12:00:01'");
  struct Case {
    const char* bounds;
    std::size_t rows;
  };
  const Case cases[] = {
      {"--since -10m", 0},  // the row 30 minutes old is older than that
      {"--since -40m", 1},
      {"--until '2026-06-15 12:00:00'", 1},  // the row of that very second
      {"--until 2026-06-15T12:00", 2},       // a minute holds all its seconds
      {"--since 2099-12-31", 0},             // the last day of a month is a day
      {"--since 2026-06-15T12:00:01 --until 2026-06-15", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.bounds), c.rows) << c.bounds;
  for (const char* bad : {"2026-1", "2026-06-1", "2026-06-15T1", "2026-06-31x"}) {
    const ToolResult run = zavroctl("history --history " + db_ + " --since " + bad);
    EXPECT_EQ(run.status, 64) << bad << ": " << run.out;
  }
}

// today and yesterday are whole days: --until today ends at the last second
// of today, so a row late in the evening is listed and one at the next
// midnight is not.
TEST_F(ToolEdgesHistory, TodayIsTheWholeDay) {
  set_time(1, "datetime('now', 'localtime', 'start of day')");
  set_time(2, "datetime('now', 'localtime', 'start of day', '+1 day', '-1 second')");
  set_time(3, "datetime('now', 'localtime', 'start of day', '+1 day')");
  EXPECT_EQ(rows("--until today"), 2u);
  EXPECT_EQ(rows("--since today --until today"), 2u);
  EXPECT_EQ(rows("--since today"), 3u);
  EXPECT_EQ(rows("--until yesterday"), 0u);
  EXPECT_EQ(rows("--since yesterday --until yesterday"), 0u);
}

}  // namespace
