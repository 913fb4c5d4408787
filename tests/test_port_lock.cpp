// A serial port is taken by one program at a time through its UUCP lock
// file.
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

#include "runtime/port_lock.h"

namespace {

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

  /// A child process that takes the lock and waits to be killed; its PID
  /// once it holds the lock.
  pid_t holder() {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      PortLock::Refusal refusal;
      auto lock = take(refusal);
      if (!lock) _exit(1);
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
// once it is gone, even killed without a word, the lock is taken over.
TEST_F(PortLockTest, SecondProcessIsRefusedUntilTheHolderIsGone) {
  const pid_t child = holder();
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
  char pid_line[16];
  std::snprintf(pid_line, sizeof pid_line, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(read_file(lock_path_).substr(0, 11), pid_line) << "not the UUCP PID line";
}

// Within one process too the port is taken once; the lock let go is
// removed, and the port can be taken again.
TEST_F(PortLockTest, LetGoRemovesTheLockForTheNextTaker) {
  PortLock::Refusal refusal;
  auto first = take(refusal);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(take(refusal), nullptr) << "the port was taken twice in one process";
  EXPECT_EQ(refusal.holder, getpid());
  first.reset();
  EXPECT_NE(access(lock_path_.c_str(), F_OK), 0) << "the lock file was left behind";
  auto second = take(refusal);
  ASSERT_NE(second, nullptr) << refusal.reason;
}

// Lock files of other programs: a live owner keeps the port, a dead one or
// a file that names no PID is stale and taken over.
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
    }
  }
}

TEST_F(PortLockTest, LockDirectoryThatCannotBeWrittenHoldsNothingAndRefusesNothing) {
  PortLock::Refusal refusal;
  auto lock = PortLock::take(device_, dir_ + "/missing", refusal);
  ASSERT_NE(lock, nullptr) << refusal.reason;
  EXPECT_FALSE(lock->held());
}

}  // namespace
