// The copy of the last completed round that status requests read: written by
// the round end on the polling thread, read on any other without a lock. A
// reader hammering it while rounds end as fast as they can must only ever see
// whole rounds. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <set>
#include <streambuf>
#include <thread>

#include "plugin_fixture.h"

namespace {

TEST(RoundCopy, ReaderOnAnotherThreadSeesOnlyWholeRounds) {
  auto device = harness::make_device();
  ZavroController& dev = *device;
  harness::DiscardStdout quiet;  // both threads write diagnostics

  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread polling([&] {
    // Round r answers every register with r: a copy that mixes two rounds
    // holds two different numbers.
    for (std::uint16_t r = 1; !stop.load(std::memory_order_relaxed); r = r == 30000 ? 1 : r + 1) {
      dev.RefreshStatus();
      for (int i = 0; i < 23; ++i) {
        dev.reply_value_ = r;
        dev.reply_value2_ = 0;
        dev.process_payload(SPModbus::TAB_HOLDING_REGISTERS, 0);
      }
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });

  long reads = 0, mixed = 0;
  std::set<std::uint16_t> seen;
  std::string first_mix;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until || rounds.load() < 100) {
    ZavroController_Data_t record;
    boost::posix_time::ptime stamped;
    dev.snapshot_.read(record, stamped);
    ++reads;
    std::set<std::uint16_t> values;
    for (const auto& r : zavro::kRegisterMap) {
      std::uint16_t v = 0;
      std::memcpy(&v, reinterpret_cast<const unsigned char*>(&record) + r.offset, sizeof v);
      values.insert(v);
    }
    const std::uint16_t value = *values.begin();
    if (values.size() != 1 || (value != 0) == stamped.is_not_a_date_time()) {
      if (mixed++ == 0) first_mix = "after " + std::to_string(reads) + " reads";
    } else {
      seen.insert(value);
    }
    if (std::chrono::steady_clock::now() > until + std::chrono::seconds(30)) break;
  }
  stop = true;
  polling.join();

  EXPECT_EQ(mixed, 0) << "copies mixing two rounds, or a round and another's time, first "
                      << first_mix;
  EXPECT_GT(seen.size(), 10u) << "the reader followed the rounds (" << rounds.load() << " rounds, "
                              << reads << " reads)";
}

}  // namespace
