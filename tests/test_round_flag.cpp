// The round's ready flag and its copy as a value lookup on another thread
// sees them: a reader that finds the flag set must find that round's time,
// never the time of the round before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "plugin_fixture.h"
#include "test_report_clock.h"

namespace {

/// What the round end calls between its copy and its ready flag, while a
/// test has armed it.
std::function<void()> round_copy_kept;

}  // namespace

// The seam the plug-in's test build calls (exported from this program).
extern "C" void zavro_test_round_copy_kept(void*) {
  if (round_copy_kept) round_copy_kept();
}

namespace {

std::string lookup(const ZavroController& device) {
  try {
    device.Get_Value(1, "温度");
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "";
}

// A host clears the flag, two minutes pass, and rounds end: a reader calling
// Get_Value meanwhile, also right between a round's copy and its flag, gets
// "not ready" or an answer by the new round's time, never "timed out" by
// the old one's.
TEST_F(DeviceTest, ReaderNeverSeesTheFlagAheadOfTheRoundsTime) {
  test_clock::Frozen clock(test_clock::local(2024, 6, 1, 12, 0, 0));
  run_round(std::vector<std::uint16_t>(23, 1));
  ASSERT_EQ(lookup(dev()), "不支持变量");

  std::atomic<bool> reading{true}, hold{false};
  std::atomic<int> asked{0}, answered{0}, stale{0}, parked{0};
  std::thread reader([&] {
    while (reading) {
      if (hold) {
        // The clock jumps two minutes between rounds: a lookup that saw the
        // flag before the host cleared it and read the clock after the jump
        // would rightly find the old round's data timed out, so none is in
        // flight across the jump.
        ++parked;
        while (hold && reading) std::this_thread::yield();
        continue;
      }
      const int question = asked.load();
      if (lookup(dev()) == "数据已超时") ++stale;
      answered = question;
    }
  });
  int windows = 0, flag_before_copy = 0;
  round_copy_kept = [&] {
    // The copy is kept and the flag not yet set: were it set sooner, a
    // reader would have had a moment with the flag and the old copy.
    if (__atomic_load_n(&dev().data_ready_, __ATOMIC_ACQUIRE) != 0) ++flag_before_copy;
    // Hold the window open until the reader has looked through it.
    const int question = ++asked;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered.load() < question && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    if (answered.load() >= question) ++windows;
  };
  for (int round = 0; round < 20; ++round) {
    // The host takes the device offline while the reader runs: a store the
    // reader's atomic load may race with, so an atomic one too.
    __atomic_store_n(&dev().data_ready_, 0, __ATOMIC_RELAXED);
    const int parked_before = parked.load();
    hold = true;
    while (parked.load() == parked_before) std::this_thread::yield();
    clock.advance(120);
    hold = false;
    run_round(std::vector<std::uint16_t>(23, static_cast<std::uint16_t>(round + 2)));
  }
  round_copy_kept = nullptr;
  reading = false;
  reader.join();

  EXPECT_EQ(stale.load(), 0) << "the flag was seen set with the previous round's time";
  EXPECT_EQ(flag_before_copy, 0) << "the flag was set before the round's copy was kept";
  EXPECT_EQ(windows, 20) << "the reader did not look between copy and flag";
  EXPECT_EQ(lookup(dev()), "不支持变量");
}

}  // namespace
