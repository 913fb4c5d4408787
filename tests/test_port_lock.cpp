// A serial port is taken by one program at a time through its UUCP lock
// file, and the record a line keeps there for the next process is read back
// only when every field of it is sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/line_record.h"
#include "runtime/port_lock.h"

namespace {

using hostrt::LineRecord;
using hostrt::PortLock;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

/// A fresh lock directory and a pseudo-terminal to lock.
class PortLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zavro-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    device_ = ptsname(master_);
    lock_path_ = dir_ + "/" + hostrt::lock_file_name(device_);
  }
  void TearDown() override {
    ::close(master_);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::unique_ptr<PortLock> take(PortLock::Refusal& refusal) {
    return PortLock::take(device_, dir_, refusal);
  }

  /// A child process that takes the lock, writes `record` and waits to be
  /// killed; its PID once it holds the lock.
  pid_t holder(const std::string& record) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      PortLock::Refusal refusal;
      auto lock = take(refusal);
      if (!lock || !lock->write_record(record)) _exit(1);
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    char c = 0;
    ::close(ready[1]);
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child did not take the lock";
    ::close(ready[0]);
    return pid;
  }

  std::string dir_, device_, lock_path_;
  int master_ = -1;
};

TEST_F(PortLockTest, NamesTheDeviceBelowDevWhateverNameLeadsToIt) {
  const std::string link = dir_ + "/adapter";
  ASSERT_EQ(symlink(device_.c_str(), link.c_str()), 0);
  EXPECT_EQ(hostrt::lock_file_name(link), hostrt::lock_file_name(device_));
  std::string expected = "LCK.." + device_.substr(5);
  for (char& c : expected) c = c == '/' ? '_' : c;
  EXPECT_EQ(hostrt::lock_file_name(device_), expected);
}

// A second process is refused with the holder's PID while the holder lives;
// once it is gone, even killed without a word, the lock is taken over and
// what it last wrote is handed on.
TEST_F(PortLockTest, SecondProcessIsRefusedUntilTheHolderIsGone) {
  const pid_t child = holder("sent 5\n");
  PortLock::Refusal refusal;
  EXPECT_EQ(take(refusal), nullptr) << "a second process took a held port";
  EXPECT_EQ(refusal.holder, child);
  EXPECT_NE(refusal.reason.find(device_ + " is in use by PID " + std::to_string(child)),
            std::string::npos)
      << refusal.reason;

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto lock = take(refusal);
  ASSERT_NE(lock, nullptr) << refusal.reason;
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->previous_record(), "sent 5\n");
  char pid_line[16];
  std::snprintf(pid_line, sizeof pid_line, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(read_file(lock_path_).substr(0, 11), pid_line) << "not the UUCP PID line";
}

// Within one process too the port is taken once; the lock let go is left
// behind, released, with its record for the next taker.
TEST_F(PortLockTest, LetGoLeavesTheRecordForTheNextTaker) {
  PortLock::Refusal refusal;
  auto first = take(refusal);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->write_record("end clean\n"));
  EXPECT_EQ(take(refusal), nullptr) << "the port was taken twice in one process";
  EXPECT_EQ(refusal.holder, getpid());
  first.reset();
  EXPECT_NE(read_file(lock_path_).find("released"), std::string::npos);
  auto second = take(refusal);
  ASSERT_NE(second, nullptr) << refusal.reason;
  EXPECT_EQ(second->previous_record(), "end clean\n");
}

// Lock files of other programs: a live owner keeps the port, a dead one or
// a file that names no PID is stale and taken over; neither hands on a
// record.
TEST_F(PortLockTest, OtherProgramsLocksAreHonouredWhileTheirOwnerLives) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const pid_t live = getppid();
  char padded[32], bare[32];
  std::snprintf(padded, sizeof padded, "%10d\n", static_cast<int>(live));
  std::snprintf(bare, sizeof bare, "%d\n", static_cast<int>(live));
  struct Case {
    std::string body;
    pid_t refused_by;  // 0: taken over
  } cases[] = {
      {padded, live}, {bare, live},     {std::to_string(dead) + "\n", 0},
      {"", 0},        {"garbage\n", 0}, {std::string(padded) + "zavro-lock-ish\nsent 1\n", live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("lock file '" + c.body + "'");
    write_file(lock_path_, c.body);
    PortLock::Refusal refusal;
    auto lock = take(refusal);
    if (c.refused_by != 0) {
      EXPECT_EQ(lock, nullptr);
      EXPECT_EQ(refusal.holder, c.refused_by);
      EXPECT_EQ(read_file(lock_path_), c.body) << "another program's lock was touched";
    } else {
      ASSERT_NE(lock, nullptr) << refusal.reason;
      EXPECT_EQ(lock->previous_record(), "");
    }
  }
}

TEST_F(PortLockTest, LockDirectoryThatCannotBeWrittenHoldsNothingAndRefusesNothing) {
  PortLock::Refusal refusal;
  auto lock = PortLock::take(device_, dir_ + "/missing", refusal);
  ASSERT_NE(lock, nullptr) << refusal.reason;
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(lock->write_record("end clean\n"));
}

// ---- the record ------------------------------------------------------------------

constexpr std::int64_t kNow = 5'000'000'000'000;

LineRecord sample() {
  LineRecord r;
  r.boot = "0b6f0c1e-9a55-4c3e-8f5d-2f8a7c1d9e01";
  r.device = "34816:3:1765900000.123";
  r.setting = "9600-8N1-1000ms";
  r.sent_ns = kNow - 2'000'000'000;
  r.quiet_ns = kNow - 1'900'000'000;
  r.clean = true;
  r.units[1].latencies_us = {21000, 23000, 19500};
  r.units[7].unanswered = {{3, kNow - 2'000'000'000}, {16, kNow - 9'000'000'000}};
  return r;
}

TEST(LineRecordText, ReadsBackWhatWasWritten) {
  const LineRecord r = sample();
  LineRecord back;
  std::string why;
  ASSERT_TRUE(hostrt::parse_record(hostrt::format_record(r), kNow, back, why)) << why;
  EXPECT_EQ(hostrt::format_record(back), hostrt::format_record(r));
  EXPECT_EQ(back.units.at(1).latencies_us.size(), 3u);
  EXPECT_EQ(back.units.at(7).unanswered[1].function, 16);
  EXPECT_TRUE(back.clean);
}

// A file outside the process may hold anything: each of these is refused as
// a whole, never read in part.
TEST(LineRecordText, RefusesAnythingThatIsNotASoundRecord) {
  const std::string good = hostrt::format_record(sample());
  const auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string cases[] = {
      "",
      good + "colour blue\n",
      good + "end open\n",
      good + "unit 1 latency 5\n",
      replaced("end clean\n", ""),
      replaced("unit 1 ", "unit 0 "),
      replaced("unit 1 ", "unit 248 "),
      replaced("latency 21000", "latency 0"),
      replaced("latency 21000", "latency 60000001"),
      replaced("latency 21000", "latency 1 2 3 4 5 6 7 21000"),
      replaced("latency 21000", "latency -21000"),
      replaced("latency 21000", "latency 2l000"),
      replaced("unanswered 3 ", "unanswered 5 "),
      replaced("unanswered 3 ", "unanswered 3 7 "),
      replaced("unanswered 16 ", "unanswered 16\n"),
      good + "unit 7 unanswered 3 1\nunit 7 unanswered 3 2\nunit 7 unanswered 3 3\n",
      replaced("sent " + std::to_string(kNow - 2'000'000'000), "sent " + std::to_string(kNow + 1)),
      replaced("sent ", "sent 99999999999999999999"),
      replaced("setting 9600-8N1-1000ms", "setting 9600/8N1"),
      replaced("setting 9600-8N1-1000ms", "setting " + std::string(65, 'x')),
      replaced("setting 9600-8N1-1000ms", "setting"),
      replaced("boot ", std::string("boot \x01")),
      good.substr(0, good.size() - 1),
      good + std::string(5000, '\n'),
  };
  for (const std::string& text : cases) {
    LineRecord out;
    std::string why;
    EXPECT_FALSE(hostrt::parse_record(text, kNow, out, why)) << "taken:\n" << text;
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(out.units.empty()) << "a refused record was read in part";
  }
}

}  // namespace
