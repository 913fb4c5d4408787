// A serial line beyond one exchange: the port is one master's at a time, a
// late reply to a request left unanswered is never taken for a later
// request's (in this process or the next), and nothing is held back for it:
// the next request goes straight out, and agreement tells the late reply.
#include <gtest/gtest.h>
#include <poll.h>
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

#include "runtime/line/line.h"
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
class LineBeyondTest : public ::testing::Test {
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
  std::unique_ptr<hostrt::Line> line(int timeout_ms, int baud) {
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
TEST_F(LineBeyondTest, SecondMasterIsRefusedNamingTheHolder) {
  // The first master is a forked child of this threaded process; such a
  // child can stall on a lock another thread held at the fork (a sanitizer's
  // allocator), never opening the line. Its report is waited for a bounded
  // time and the fork made again: that is the test's own set-up, not the
  // rule under test.
  pid_t child = -1;
  char c = 0;
  for (int attempt = 0; attempt < 3 && c == 0; ++attempt) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    if (child == 0) {
      auto held = line(150, 115200);
      char opened = held->open() ? 'y' : 'n';
      if (write(ready[1], &opened, 1) != 1) _exit(1);
      for (;;) pause();
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(ready[0], &c, 1) != 1) {
      c = 0;
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
  }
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

class LateReply : public LineBeyondTest, public ::testing::WithParamInterface<Next> {};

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
      if (status != LineStatus::kOk) continue;
      // Taken only as what the later request asked: a read, its own
      // register's value; a write, the controller holding its value.
      const auto at = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
      if (read) {
        EXPECT_EQ(reply.value, marker(later.address))
            << "the late reply was taken at " << at << " ms";
      } else {
        EXPECT_EQ(sim_->get(later.address), later.values[0])
            << "a write reported done that the controller does not hold, at " << at << " ms";
      }
    }
    sim_->clear_faults();
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LateReply,
                         ::testing::Values(Next::kSameProcess, Next::kNextProcess),
                         [](const auto& info) {
                           return info.param == Next::kSameProcess ? "SameProcess" : "NextProcess";
                         });

// A request left unanswered holds nothing back: the next request, of the
// same function or another, goes straight out, and the next read is
// verified by a second instead.
TEST_F(LineBeyondTest, AnUnansweredRequestHoldsNothingBack) {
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

// The next process on a line owes nothing to the last one: after a clean
// end, its first read is done well within one time-out.
TEST_F(LineBeyondTest, NextProcessAfterACleanEndStartsAtOnce) {
  constexpr int kTimeoutMs = 400, kBaud = 115200;
  hostrt::Reply reply;
  {
    auto first = line(kTimeoutMs, kBaud);
    ASSERT_EQ(first->exchange(1, make_request(RequestKind::kRead, 17), reply), LineStatus::kOk)
        << first->last_error();
  }
  const Clock::time_point begin = Clock::now();
  auto next = line(kTimeoutMs, kBaud);
  ASSERT_EQ(next->exchange(1, make_request(RequestKind::kRead, 21), reply), LineStatus::kOk)
      << next->last_error();
  EXPECT_EQ(reply.value, marker(21));
  EXPECT_LT(Clock::now() - begin, milliseconds(kTimeoutMs))
      << "the next process waited for what the last one left";
}

}  // namespace
