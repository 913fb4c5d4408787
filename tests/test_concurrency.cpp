// One device driven from two threads, as a host with a reply thread and a
// request thread would: polling rounds on one, commands and status requests
// on the other. Run under ThreadSanitizer to prove there is no data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "plugin_fixture.h"
#include "zavrocontroller/io_codes.h"

namespace {

// Replies and requests reach the device on different threads; host calls are
// left unrecorded (no DeviceHost attached) so only the plug-in's own state is
// shared between the threads.
TEST(Concurrency, RoundsCommandsAndReportsOnTwoThreads) {
  auto device = harness::make_device();
  ZavroController& dev = *device;
  harness::DiscardStdout quiet;  // both threads write diagnostics
  {
    Json::Value config;
    config["appSetting"]["b_mode"] = 2;
    dev.InitSetting(config);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread replies([&] {
    // Round r answers every register with the same value, so a document that
    // mixes two rounds shows two different numbers.
    for (std::uint16_t r = 100; !stop.load(); r = r == 999 ? 100 : r + 1) {
      dev.RefreshStatus();
      for (int i = 0; i < 23; ++i) {
        dev.reply_value_ = r;
        dev.reply_value2_ = 16;
        dev.process_payload(SPModbus::TAB_HOLDING_REGISTERS, 0);
      }
      rounds.fetch_add(1);
      // Let the clock move so later rounds rebuild the report.
      if (r % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  std::set<std::string> texts;
  std::vector<char> buffer(4096);
  const std::uint16_t write[2] = {17, 1};
  const std::string set_point = R"({"signal_id":"120830300040","SetValue":"3"})";
  const std::string power_on = R"({"signal_id":"140800280010"})";
  int mixed = 0;
  int documents = 0;
  // Until a few rounds' documents were seen (the report follows the
  // one-second clock of the round end), with a bound so it always ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; (i < 3000 || documents < 3) && std::chrono::steady_clock::now() < give_up; ++i) {
    int out_size = 0;
    switch (i % 6) {
      case 0:
        dev.DeviceIoControl(zavro::io::kRawWriteSingle, write, sizeof write, buffer.data(), 64,
                            out_size);
        break;
      case 1:
        dev.DeviceIoControl(zavro::io::kSetPoint, set_point.data(),
                            static_cast<int>(set_point.size()), buffer.data(), 64, out_size);
        break;
      case 2:
        dev.DeviceIoControl(zavro::io::kSwitch, power_on.data(), static_cast<int>(power_on.size()),
                            buffer.data(), 64, out_size);
        break;
      case 3:
        dev.DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, buffer.data(), 8, out_size);
        break;
      case 4: {
        if (dev.DeviceIoControl(zavro::io::kReportText, nullptr, 0, buffer.data(),
                                static_cast<int>(buffer.size()), out_size) != 0)
          break;
        const std::string text(buffer.data(), static_cast<std::size_t>(out_size));
        if (!texts.insert(text).second) break;
        Json::Value doc;
        Json::Reader reader;
        if (!reader.parse(text, doc) || !doc.isObject()) break;  // null before the first round
        std::set<double> numbers;
        for (const char* key : {"湿度", "风速", "水位", "室外温度", "室外湿度", "手动清洗",
                                "联动温度", "最高风速", "低温保护"})
          numbers.insert(doc[key].asDouble());
        ++documents;
        if (numbers.size() != 1) ++mixed;
        break;
      }
      case 5: {
        // The rounds are fresh, so the answer is "not ready" before the first
        // and "not supported" after it; a time read half-written reads stale.
        std::string message;
        try {
          dev.Get_Value(1, "温度");
        } catch (const std::out_of_range& e) {
          message = e.what();
        }
        if (message != "数据未就绪" && message != "不支持变量") {
          ADD_FAILURE() << "Get_Value: " << message;
          stop = true;
        }
        break;
      }
    }
    const int result = dev.control_result_.load();
    if (result != -1 && result != 1 && result != 3) {
      ADD_FAILURE() << "control_result_ " << result;
      break;
    }
  }
  stop = true;
  replies.join();

  EXPECT_EQ(mixed, 0) << "a status document mixed the values of two rounds";
  EXPECT_GE(documents, 2) << "the report followed the rounds";
}

// A command takes the exchange over from a round on another thread: once the
// command call has returned, the poll chain no longer advances, and the next
// reply is the command's echo and confirms it. A reply being handled while
// the command starts must not win back the exchange. Many tries, each with
// the command landing at another moment of the round.
TEST(Concurrency, CommandOwnsTheExchangeOnceItReturns) {
  auto device = harness::make_device();
  ZavroController& dev = *device;
  harness::DiscardStdout quiet;
  constexpr int kSwitchOnStep = 100;
  const char switch_on[] = "140800280010";  // mode 1: the identifier as plain text
  const int last_read_step = 31;            // replies stop short of the round's end

  std::atomic<int> go{0};
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::thread replies([&] {
    for (int tried = 1; !stop.load(); ++tried) {
      while (go.load() < tried) {
        if (stop.load()) return;
        std::this_thread::yield();
      }
      // Every reply carries 1, the switch's echo: a reply mistaken for the
      // echo then confirms rather than fails the command.
      for (;;) {
        const int step = __atomic_load_n(&dev.step_, __ATOMIC_SEQ_CST);
        if (step < 11 || step > last_read_step) break;
        dev.reply_value_ = 1;
        dev.process_payload(SPModbus::TAB_HOLDING_REGISTERS, 0);
      }
      done.store(tried);
    }
  });

  int lost = 0;
  int tries = 0;
  unsigned seed = 12345;
  for (tries = 1; tries <= 10000; ++tries) {
    dev.RefreshStatus();
    go.store(tries);
    // The command lands while the chain is under way, at a step of its own
    // each try.
    seed = seed * 1103515245u + 12345u;
    const int at_step = 11 + static_cast<int>((seed >> 16) % 20);
    for (unsigned spin = 1;
         __atomic_load_n(&dev.step_, __ATOMIC_SEQ_CST) < at_step && done.load() < tries; ++spin) {
      if (spin % 64 == 0) std::this_thread::yield();
    }
    int out_size = 0;
    dev.DeviceIoControl(zavro::io::kSwitch, switch_on, sizeof switch_on - 1, nullptr, 0, out_size);
    while (done.load() < tries) std::this_thread::yield();
    // Both threads are quiet now: what follows is the device's state.
    const int step = __atomic_load_n(&dev.step_, __ATOMIC_SEQ_CST);
    dev.reply_value_ = 1;
    dev.process_payload(SPModbus::TAB_HOLDING_REGISTERS, 0);
    if (step != kSwitchOnStep || dev.control_result_.load() != 1) {
      if (lost++ == 0) {
        ADD_FAILURE() << "try " << tries << ": step " << step << " after the command, result "
                      << dev.control_result_.load();
      }
    }
  }
  stop = true;
  replies.join();
  EXPECT_EQ(lost, 0) << "commands that lost the exchange to a reply, of " << tries - 1;
}

}  // namespace
