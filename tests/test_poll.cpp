// The polling round: 23 single-register reads, in record order, one per reply.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>

#include "plugin_fixture.h"
#include "runtime/bus_runner.h"
#include "scripted_bus.h"

namespace {

std::vector<std::uint16_t> distinct_values() {
  // Bit patterns that catch truncation, sign handling and byte swaps.
  std::vector<std::uint16_t> v;
  for (int i = 0; i < 23; ++i) v.push_back(static_cast<std::uint16_t>(0x8001 + i * 0x0B0D));
  v[0] = 0xFFFF;
  v[4] = 253;
  v[22] = 0;
  return v;
}

struct PageCase {
  int page;
  std::vector<int> addresses;
};

class PollRound : public DeviceTest, public ::testing::WithParamInterface<PageCase> {};

// Paged registers move with the page, the shared ones stay put; every read
// asks for one register after the pacing delay of 200 ms.
TEST_P(PollRound, ReadsTheRegistersInOrderAndStoresThemBitForBit) {
  const PageCase& c = GetParam();
  dev().index_ = c.page;
  const auto values = distinct_values();

  EXPECT_EQ(dev().RefreshStatus(), 1);
  EXPECT_EQ(dev().step_, 11);
  EXPECT_EQ(host().refreshes, 1) << "the host's own part of RefreshStatus runs";
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(host().requests.size(), i + 1) << "exactly one read per reply, i=" << i;
    const auto& r = host().requests.back();
    EXPECT_EQ(r.kind, hostrt::RequestKind::kRead);
    EXPECT_EQ(r.address, c.addresses[i]) << "read " << i;
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.delay_ms, 200);
    const int result = host().deliver(values[i]);
    EXPECT_EQ(result, i + 1 < values.size() ? 1 : 0) << "reply " << i;
  }
  EXPECT_EQ(host().requests.size(), 23u) << "the last reply issues no read";
  EXPECT_EQ(dev().step_, 33);

  const auto* bytes = reinterpret_cast<const unsigned char*>(&dev().data_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint16_t stored;
    std::memcpy(&stored, bytes + 4 + 2 * i, 2);
    EXPECT_EQ(stored, values[i]) << zavro::kRegisterMap[i].field;
  }
  EXPECT_EQ(std::uint16_t{dev().data_.temperature}, 253);
  ASSERT_EQ(host().publications.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PollRound,
    ::testing::Values(PageCase{0, {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 30,
                                   35, 36, 37, 38, 39, 40, 52, 53, 54, 55, 59}},
                      PageCase{1, {273, 274, 275, 276, 277, 278, 279, 280, 25, 26, 28, 286,
                                   291, 292, 293, 294, 295, 296, 52,  53,  54, 55, 59}},
                      PageCase{2, {529, 530, 531, 532, 533, 534, 535, 536, 25, 26, 28, 542,
                                   547, 548, 549, 550, 551, 552, 52,  53,  54, 55, 59}}),
    [](const auto& info) { return "page" + std::to_string(info.param.page); });

// A new page takes effect with the next request, even mid-round.
TEST_F(DeviceTest, PageIsReadAtEveryRequest) {
  dev().RefreshStatus();
  host().deliver(1);
  dev().index_ = 3;
  host().deliver(1);
  EXPECT_EQ(host().requests[1].address, 18);
  EXPECT_EQ(host().requests[2].address, 3 * 256 + 19);
}

// Steps outside the chain and the confirmation steps change nothing.
TEST_F(DeviceTest, UnknownStepsAreIgnored) {
  for (int step : {0, 1, 10, 34, 99, 101, 310, 320, 401, 435, 437, 801, -1}) {
    dev().step_ = step;
    const auto before = dev().data_;
    EXPECT_EQ(host().deliver(0xABCD), 1) << "step " << step;
    EXPECT_EQ(dev().step_, step);
    EXPECT_EQ(std::memcmp(&before, &dev().data_, sizeof before), 0) << "step " << step;
  }
  EXPECT_TRUE(host().requests.empty());
  EXPECT_TRUE(host().publications.empty());
}

// A round whose step is taken over (a command) stops without publication;
// the next RefreshStatus starts a fresh round from the first register.
TEST_F(DeviceTest, InterruptedRoundEndsUnpublishedAndTheNextOneRestarts) {
  dev().RefreshStatus();
  for (int i = 0; i < 5; ++i) host().deliver(static_cast<std::uint16_t>(100 + i));
  dev().step_ = 320;  // what a command start does
  EXPECT_EQ(host().deliver(7), 1);
  EXPECT_EQ(host().requests.size(), 6u) << "no further read";
  EXPECT_TRUE(host().publications.empty());
  EXPECT_EQ(std::uint16_t{dev().data_.power_state}, 100)
      << "fields already read keep their new values";
  EXPECT_EQ(dev().data_ready_, 0);

  run_round(std::vector<std::uint16_t>(23, 5));
  EXPECT_EQ(host().requests[6].address, 17);
  EXPECT_EQ(host().publications.size(), 1u);
}

// The scripted bus drives whole rounds as a host loop would.
TEST_F(DeviceTest, ScriptedBusRunsARoundFromItsRegisterFile) {
  hostrt::ScriptedBus bus;
  const auto addresses = testing_support::poll_addresses(0);
  for (std::size_t i = 0; i < addresses.size(); ++i)
    bus.registers[addresses[i]] = static_cast<std::uint16_t>(1000 + i);
  dev().RefreshStatus();
  EXPECT_EQ(hostrt::run_exchanges(host(), bus), hostrt::LineStatus::kOk);
  ASSERT_EQ(host().publications.size(), 1u);
  EXPECT_EQ(std::uint16_t{dev().data_.season_mode}, 1022);

  // A time-out mid-round reaches the device's error hook and ends the exchange.
  out_.clear();
  bus.faults = {hostrt::LineStatus::kOk, hostrt::LineStatus::kTimeout};
  dev().RefreshStatus();
  EXPECT_EQ(hostrt::run_exchanges(host(), bus), hostrt::LineStatus::kTimeout);
  EXPECT_EQ(host().publications.size(), 1u) << "a broken round publishes nothing";
  EXPECT_EQ(out_.lines(), std::vector<std::string>{"SPModbus get error"});
}

// A page that puts the round's registers outside 16 bits sends nothing (a
// host keeping the low 16 bits would read another page's registers): the
// round ends unpublished with one diagnostic line, and a reply that arrives
// anyway is no part of a round.
TEST_F(DeviceTest, OutOfRangePageSendsNoRead) {
  for (int page : {256, -1, 1 << 24, INT_MAX, INT_MIN}) {
    host().clear();
    out_.clear();
    dev().index_ = page;
    dev().RefreshStatus();
    EXPECT_TRUE(host().requests.empty()) << "page " << page;
    EXPECT_EQ(host().refused, 0) << "page " << page;
    const long long address = static_cast<long long>(page) * 256 + 17;
    EXPECT_EQ(out_.lines(),
              std::vector<std::string>{"ZavroController register address out of range " +
                                       std::to_string(address)})
        << "page " << page;
    EXPECT_EQ(host().deliver(5), 1) << "page " << page;
    EXPECT_TRUE(host().publications.empty()) << "page " << page;
    EXPECT_EQ(std::uint16_t{dev().data_.power_state}, 0) << "page " << page;
  }
  // A page that goes out of range mid-round ends the round there: the
  // refused read leaves no step behind, so a further reply lands nowhere.
  host().clear();
  out_.clear();
  dev().index_ = 0;
  dev().RefreshStatus();
  host().deliver(11);
  host().deliver(12);
  dev().index_ = 256;
  EXPECT_EQ(host().deliver(13), 0) << "the reply of the read already sent ends the round";
  EXPECT_EQ(host().requests.size(), 3u);
  const auto before = dev().data_;
  EXPECT_EQ(host().deliver(99), 1);
  EXPECT_EQ(std::memcmp(&before, &dev().data_, sizeof before), 0)
      << "a late reply changed the record";
  EXPECT_EQ(host().requests.size(), 3u);
  EXPECT_TRUE(host().publications.empty());

  // The last page that fits still reads its registers.
  host().clear();
  dev().index_ = 255;
  dev().RefreshStatus();
  ASSERT_EQ(host().requests.size(), 1u);
  EXPECT_EQ(host().requests[0].address, 255 * 256 + 17);
}

}  // namespace
