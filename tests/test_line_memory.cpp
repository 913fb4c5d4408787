// What a serial line knows beyond one exchange: the port is one master's at
// a time, a request left unanswered keeps its late reply from ever being
// taken for a later request's (in this process or the next), and the next
// process on a line that ended cleanly starts at once with what the last
// one learned, while one that finds no sound record starts guarded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "runtime/modbus_transport.h"
#include "runtime/port_lock.h"
#include "runtime/stdout_capture.h"
#include "sim/simulator.h"
#include "tests/line_support.h"

namespace {

using hostrt::LineStatus;
using hostrt::Request;
using hostrt::RequestKind;
using line_support::Link;
using line_support::make_request;
using line_support::marker;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// A still controller holding marker values behind a pty, its lines' locks
/// in a directory of this test's own.
class LineMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zavro-locks-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    lock_dir_ = dir;
    setenv("ZAVRO_LOCK_DIR", dir, 1);
    zsim::Options options;
    options.dynamics = false;
    sim_ = std::make_unique<zsim::Controller>(options);
    line_support::fill_registers(*sim_, marker);
    server_ = zsim::serve_pty(*sim_);
  }
  void TearDown() override {
    server_.reset();
    unsetenv("ZAVRO_LOCK_DIR");
    std::system(("rm -rf " + lock_dir_).c_str());
  }

  /// A master's line, as a process opens it.
  std::unique_ptr<hostrt::ModbusTransport> line(int timeout_ms, int baud) {
    return line_support::connect(Link::kRtu, *server_, timeout_ms, baud);
  }
  std::string lock_file() const {
    return lock_dir_ + "/" + hostrt::lock_file_name(server_->endpoint());
  }

  hostrt::StdoutCapture out_;
  std::string lock_dir_;
  std::unique_ptr<zsim::Controller> sim_;
  std::unique_ptr<zsim::Server> server_;
};

// ---- the port taken exclusively ------------------------------------------------

// Two masters on one line take each other's replies: the second is refused,
// naming the first one's PID, from another process or the same one, and
// gets the port once the first has let it go.
TEST_F(LineMemoryTest, SecondMasterIsRefusedNamingTheHolder) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    auto held = line(150, 115200);
    char c = held->open() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y') << "the first process could not open the line";

  auto second = line(150, 115200);
  EXPECT_FALSE(second->open()) << "two masters on one port";
  EXPECT_NE(
      second->last_error().find(server_->endpoint() + " is in use by PID " + std::to_string(child)),
      std::string::npos)
      << second->last_error();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(second->open()) << second->last_error();

  auto third = line(150, 115200);
  EXPECT_FALSE(third->open()) << "two masters on one port in one process";
  EXPECT_NE(third->last_error().find("PID " + std::to_string(getpid())), std::string::npos)
      << third->last_error();
  hostrt::Reply reply;
  EXPECT_EQ(second->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kOk)
      << second->last_error();
  EXPECT_EQ(reply.value, marker(21));
}

// ---- a late reply's window closed ----------------------------------------------

struct LateCase {
  RequestKind kind;
  int delay_ms;  ///< how late the controller answers the first request
};

/// Where the second request is sent from: the same line, or the next
/// process's, opened as soon as the first one gave up.
enum class Next { kSameProcess, kNextProcess };

class LateReply : public LineMemoryTest, public ::testing::WithParamInterface<Next> {};

// A controller busy with a request answers it late and misses the next one
// (the same register's write retried, or the next read). Its late reply,
// whatever its delay, is never taken for the later request: not in the same
// process (the guard after the time-out only moved the window), not in the
// next process (the record tells it what was left unanswered). 150 ms time-
// out at 9600 baud: a guard is 683 ms, so a guard after each time-out put
// the later requests' windows at about 850-1020 and 1700-1870 ms.
TEST_P(LateReply, IsNeverTakenForALaterRequest) {
  constexpr int kTimeoutMs = 150;
  const LateCase cases[] = {
      {RequestKind::kRead, 400},           {RequestKind::kRead, 900},
      {RequestKind::kRead, 1000},          {RequestKind::kRead, 1300},
      {RequestKind::kRead, 1750},          {RequestKind::kWriteMultiple, 900},
      {RequestKind::kWriteMultiple, 1200},
  };
  for (const LateCase& c : cases) {
    const bool read = c.kind == RequestKind::kRead;
    SCOPED_TRACE(std::string(read ? "read" : "write") + " answered " + std::to_string(c.delay_ms) +
                 " ms late");
    const Request first = read ? make_request(c.kind, 17) : make_request(c.kind, 37, {5});
    const Request later = read ? make_request(c.kind, 21) : make_request(c.kind, 37, {4});
    hostrt::Reply reply;
    auto master = line(kTimeoutMs, 9600);
    // A clean exchange first: the first request then goes out at once.
    ASSERT_EQ(master->exchange(1, make_request(RequestKind::kRead, 18), reply), LineStatus::kOk)
        << master->last_error();
    sim_->inject({zsim::FaultKind::kLateReply, first.address, 1, 4, c.delay_ms});
    const Clock::time_point sent = Clock::now();
    ASSERT_EQ(master->exchange(1, first, reply), LineStatus::kTimeout) << master->last_error();
    if (GetParam() == Next::kNextProcess) master = line(kTimeoutMs, 9600);
    sim_->inject({zsim::FaultKind::kNoReply, later.address, 8});
    // Whatever the line does until the late reply is long past.
    while (Clock::now() < sent + milliseconds(c.delay_ms + kTimeoutMs)) {
      const LineStatus status = master->exchange(1, later, reply);
      EXPECT_NE(status, LineStatus::kOk)
          << "the late reply was taken, value " << reply.value << " at "
          << std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count() << " ms";
    }
    sim_->clear_faults();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LateReply,
                         ::testing::Values(Next::kSameProcess, Next::kNextProcess),
                         [](const auto& info) {
                           return info.param == Next::kSameProcess ? "SameProcess" : "NextProcess";
                         });

// Once the unit has answered a later request cleanly, nothing it was asked
// before is still to come: a write answered cleanly after a read that went
// unanswered lets the next read go straight out.
TEST_F(LineMemoryTest, CleanAnswerOfAnotherFunctionEndsTheDoubt) {
  constexpr int kTimeoutMs = 300;
  auto master = line(kTimeoutMs, 115200);
  hostrt::Reply reply;
  sim_->inject({zsim::FaultKind::kNoReply, 17, 1});
  ASSERT_EQ(master->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kTimeout);
  ASSERT_EQ(master->exchange(1, make_request(RequestKind::kWriteSingle, 38, {1}), reply),
            LineStatus::kOk)
      << master->last_error();
  const Clock::time_point begin = Clock::now();
  ASSERT_EQ(master->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kOk)
      << master->last_error();
  EXPECT_EQ(reply.value, marker(21));
  EXPECT_LT(Clock::now() - begin, milliseconds(kTimeoutMs)) << "the read still waited";
}

// ---- the next process --------------------------------------------------------

// A process that finds the line idle for a guard since a clean end owes no
// opening guard, and knows the controller's latency, so its first read does
// not listen to the time-out: it is done well within one time-out, where a
// fresh line takes a guard and a time-out.
TEST_F(LineMemoryTest, NextProcessAfterACleanEndStartsAtOnce) {
  constexpr int kTimeoutMs = 400, kBaud = 115200;
  hostrt::Reply reply;
  {
    auto first = line(kTimeoutMs, kBaud);
    ASSERT_EQ(first->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk)
        << first->last_error();
  }
  // A guard: the time-out and two 256-byte frames' wire time (23 ms).
  std::this_thread::sleep_for(milliseconds(kTimeoutMs + 50));
  const Clock::time_point begin = Clock::now();
  auto next = line(kTimeoutMs, kBaud);
  ASSERT_EQ(next->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kOk)
      << next->last_error();
  EXPECT_EQ(reply.value, marker(21));
  EXPECT_LT(Clock::now() - begin, milliseconds(kTimeoutMs))
      << "the next process guarded the line or listened to the time-out";
}

// What the next process must not trust: no record, another program's lock
// in between, a record spoilt, another setting, or a clean end less than a
// guard ago. Each keeps the opening guard: the first request goes out no
// sooner than a guard after the line was last busy.
TEST_F(LineMemoryTest, NextProcessWithoutASoundRecordIsGuarded) {
  constexpr int kTimeoutMs = 400, kBaud = 115200;
  // The guard at 115200 baud: the time-out and two 256-byte frames (22 ms).
  const auto guard = milliseconds(kTimeoutMs + 44);
  struct Case {
    const char* name;
    int idle_ms;                                    ///< between the two processes
    std::function<void(const std::string&)> spoil;  ///< does this to the lock file
    int next_timeout_ms;
  };
  const Case cases[] = {
      {"no record", kTimeoutMs + 50, [](const std::string& f) { std::remove(f.c_str()); },
       kTimeoutMs},
      {"another program's lock in between", kTimeoutMs + 50,
       [](const std::string& f) {
         const pid_t gone = fork();
         if (gone == 0) _exit(0);
         waitpid(gone, nullptr, 0);
         char pid[16];
         std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(gone));
         std::ofstream(f, std::ios::trunc) << pid;
       },
       kTimeoutMs},
      {"a record with a field too many", kTimeoutMs + 50,
       [](const std::string& f) { std::ofstream(f, std::ios::app) << "colour blue\n"; },
       kTimeoutMs},
      {"another time-out", kTimeoutMs + 50, [](const std::string&) {}, kTimeoutMs + 100},
      {"a clean end just now", 0, [](const std::string&) {}, kTimeoutMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostrt::Reply reply;
    {
      auto first = line(kTimeoutMs, kBaud);
      ASSERT_EQ(first->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk);
    }
    const Clock::time_point ended = Clock::now();
    c.spoil(lock_file());
    std::this_thread::sleep_for(milliseconds(c.idle_ms));
    const Clock::time_point opened = Clock::now();
    auto next = line(c.next_timeout_ms, kBaud);
    ASSERT_EQ(next->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kOk)
        << next->last_error();
    EXPECT_EQ(reply.value, marker(21));
    const auto since = c.idle_ms > 0 ? opened : ended;
    EXPECT_GE(Clock::now() - since, guard) << "the next process trusted what it found";
  }
}

}  // namespace
