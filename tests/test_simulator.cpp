// The controller simulator seen as a Modbus peer: raw RTU frames over its
// pseudo-terminal, MBAP frames over TCP, and its behaviour in-process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/serial_port.h"
#include "sim/simulator.h"
#include "tests/sim_peer.h"

namespace {

using namespace sim_peer;

// ---- the same Modbus behaviour over every link ------------------------------

/// What carries the requests: RTU over the pseudo-terminal, Modbus TCP, RTU
/// frames over TCP through a transparent converter.
enum class Carrier { kPty, kTcp, kRtuOverTcp };

class SimulatorLinkTest : public ::testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Carrier::kPty:
        server_ = zsim::serve_pty(controller_);
        break;
      case Carrier::kTcp:
        server_ = zsim::serve_tcp(controller_);
        break;
      case Carrier::kRtuOverTcp:
        server_ = zsim::serve_rtu_over_tcp(controller_);
        break;
    }
    connect();
  }
  /// A new client: a new connection, or the serial port opened again.
  void connect() {
    switch (GetParam()) {
      case Carrier::kPty:
        if (peer_)
          static_cast<RtuPeer*>(peer_.get())->reopen(server_->endpoint());
        else
          peer_ = std::make_unique<RtuPeer>(server_->endpoint());
        break;
      case Carrier::kTcp:
        peer_ = std::make_unique<TcpPeer>(server_->endpoint());
        break;
      case Carrier::kRtuOverTcp:
        peer_ = std::make_unique<RtuTcpPeer>(server_->endpoint());
        break;
    }
  }

  std::optional<Bytes> request(const Bytes& pdu) { return peer_->request(1, pdu); }

  zsim::Controller controller_{still_options()};
  std::unique_ptr<zsim::Server> server_;
  std::unique_ptr<Peer> peer_;
};

std::string carrier_name(const ::testing::TestParamInfo<Carrier>& info) {
  return info.param == Carrier::kPty ? "Rtu" : info.param == Carrier::kTcp ? "Tcp" : "RtuOverTcp";
}

INSTANTIATE_TEST_SUITE_P(Links, SimulatorLinkTest,
                         ::testing::Values(Carrier::kPty, Carrier::kTcp, Carrier::kRtuOverTcp),
                         carrier_name);

// Every served page answers its paged registers, the shared ones are answered
// once; anything else is an illegal data address.
TEST_P(SimulatorLinkTest, ReadsServedRegistersAndRefusesOthers) {
  struct Case {
    const char* name;
    int address, count;
    bool served;
  };
  const Case cases[] = {
      {"page 0 paged block 17..24", 17, 8, true},
      {"page 0 and shared 17..26", 17, 10, true},
      {"page 2 paged block", 2 * 256 + 17, 8, true},
      {"page 2 cleaning", 2 * 256 + 30, 1, true},
      {"page 2 set points 35..40", 2 * 256 + 35, 6, true},
      {"shared 52..55", 52, 4, true},
      {"season", 59, 1, true},
      {"linkage control", 28, 1, true},
      {"gap at 27", 27, 1, false},
      {"block running into 27", 17, 11, false},
      {"page 1 not served", 256 + 17, 1, false},
      {"shared number on a page", 2 * 256 + 25, 1, false},
      {"past the set points", 41, 1, false},
      {"top of the address space", 65535, 1, false},
  };
  for (const Case& c : cases) {
    const auto reply = request(read_pdu(c.address, c.count));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply,
              c.served ? expected_read(controller_, c.address, c.count) : exception_pdu(3, 2))
        << c.name;
  }
  // The pages differ, so a master reading the wrong one would notice.
  EXPECT_NE(controller_.get(21), controller_.get(2 * 256 + 21));
}

// Bad requests are refused with the exception a real slave gives, and a
// refused write changes nothing.
TEST_P(SimulatorLinkTest, RefusesBadRequestsWithExceptions) {
  Bytes bad_byte_count = write_multiple_pdu(35, {1, 2});
  bad_byte_count[5] = 3;
  bad_byte_count.pop_back();
  struct Case {
    const char* name;
    Bytes pdu;
    Bytes reply;
  };
  const Case cases[] = {
      {"unknown function", {0x2b, 0x0e, 1, 0}, exception_pdu(0x2b, 1)},
      {"read input registers", {4, 0, 17, 0, 1}, exception_pdu(4, 1)},
      {"read of no register", read_pdu(17, 0), exception_pdu(3, 3)},
      {"read of 126 registers", {3, 0, 17, 0, 126}, exception_pdu(3, 3)},
      {"single write to a gap", write_single_pdu(27, 5), exception_pdu(6, 2)},
      {"multiple write past the end", write_multiple_pdu(39, {7, 8, 9}), exception_pdu(16, 2)},
      {"byte count not twice the count", bad_byte_count, exception_pdu(16, 3)},
  };
  for (const Case& c : cases) {
    const auto reply = request(c.pdu);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
  }
  EXPECT_EQ(controller_.get(39), 16) << "refused write stored a value";
  EXPECT_EQ(controller_.stats().writes, 0u);
}

// A single write echoes address and value; a multiple write echoes address and
// count; both are then read back.
TEST_P(SimulatorLinkTest, WritesEchoAndStore) {
  auto reply = request(write_single_pdu(2 * 256 + 37, 3));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, write_single_pdu(2 * 256 + 37, 3));
  EXPECT_EQ(controller_.get(2 * 256 + 37), 3);

  reply = request(write_multiple_pdu(35, {30, 75, 4, 6, 15, 21}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{16, 0, 35, 0, 6}));
  reply = request(read_pdu(35, 6));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{3, 12, 0, 30, 0, 75, 0, 4, 0, 6, 0, 15, 0, 21}));

  reply = request(write_single_pdu(59, 0xfffe));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, write_single_pdu(59, 0xfffe)) << "values are 16 bits wide";
  EXPECT_EQ(controller_.stats().writes, 3u);
}

// Each scripted fault hits the request it matches, for as many requests as it
// says, and then the controller answers normally again.
TEST_P(SimulatorLinkTest, ScriptedFaultsHitMatchingRequests) {
  const bool tcp = GetParam() == Carrier::kTcp;

  controller_.inject({zsim::FaultKind::kNoReply, 59, 2});
  EXPECT_TRUE(request(read_pdu(17, 1))) << "a fault on 59 hit a read of 17";
  EXPECT_FALSE(peer_->request(1, read_pdu(59, 1), kSilenceMs)) << "first hit";
  EXPECT_TRUE(peer_->last_frame.empty());
  EXPECT_FALSE(peer_->request(1, read_pdu(52, 8), kSilenceMs)) << "second hit, range over 59";
  EXPECT_TRUE(peer_->last_frame.empty());
  EXPECT_TRUE(request(read_pdu(59, 1))) << "fault used up";

  controller_.inject({zsim::FaultKind::kException, -1, 1, 4});
  auto reply = request(write_single_pdu(17, 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, exception_pdu(6, 4));
  EXPECT_EQ(controller_.get(17), 0) << "a refused write was carried out";

  // A wrong echo waits for a write; reads pass it by.
  controller_.inject({zsim::FaultKind::kWrongEcho});
  EXPECT_EQ(request(read_pdu(17, 1)), expected_read(controller_, 17, 1));
  EXPECT_EQ(request(write_single_pdu(37, 4)), write_single_pdu(37, 5));
  EXPECT_EQ(controller_.get(37), 4) << "the write itself is carried out";
  controller_.inject({zsim::FaultKind::kWrongEcho});
  EXPECT_EQ(request(write_single_pdu(37, 0xffff)), write_single_pdu(37, 0)) << "wraps at 16 bits";
  controller_.inject({zsim::FaultKind::kWrongEcho});
  EXPECT_EQ(request(write_multiple_pdu(35, {1, 2})), (Bytes{16, 0, 35, 0, 3}));

  // A spoilt frame: the CRC (RTU) or the identifiers a TCP master checks.
  controller_.inject({zsim::FaultKind::kBadCrc});
  EXPECT_FALSE(request(read_pdu(17, 1))) << "spoilt frame accepted: " << hex(peer_->last_frame);
  EXPECT_FALSE(peer_->last_frame.empty()) << "a spoilt frame is still sent";
  EXPECT_TRUE(request(read_pdu(17, 1))) << "clean again after the fault";

  controller_.inject({zsim::FaultKind::kDropConnection});
  if (tcp) {
    auto* tcp_peer = static_cast<TcpPeer*>(peer_.get());
    tcp_peer->request(1, read_pdu(17, 1), kSilenceMs);
    EXPECT_TRUE(tcp_peer->closed_by_peer());
    peer_ = std::make_unique<TcpPeer>(server_->endpoint());
    EXPECT_TRUE(request(read_pdu(17, 1))) << "a new connection is served";
  } else {
    // A controller on a serial line has no connection to drop, behind a
    // converter either.
    EXPECT_FALSE(peer_->request(1, read_pdu(17, 1), kSilenceMs)) << "no connection to drop";
    EXPECT_TRUE(request(read_pdu(17, 1)));
  }
  EXPECT_EQ(controller_.stats().faults, 8u);
}

// A client coming back (a reopened serial port, a new connection) is served.
TEST_P(SimulatorLinkTest, ServesAClientThatComesBack) {
  for (int round = 0; round < 3; ++round) {
    connect();
    EXPECT_EQ(request(read_pdu(59, 1)), expected_read(controller_, 59, 1)) << "round " << round;
  }
}

// ---- link specifics ----------------------------------------------------------

// The CRC is CRC-16/MODBUS, sent low byte first.
TEST(SimulatorFraming, CrcMatchesTheModbusCheckValue) {
  const Bytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0a};
  EXPECT_EQ(modbus_crc(frame), 0xcdc5);
  EXPECT_EQ(modbus::crc16(frame.data(), frame.size()), 0xcdc5);
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(modbus::crc16(check.data(), check.size()), 0x4b37);
}

// On RTU only its own unit is answered; broadcast writes are carried out in
// silence; a frame arriving in pieces is still one frame.
TEST(SimulatorRtu, AnswersItsUnitOnlyAndCarriesOutBroadcasts) {
  zsim::Options options = still_options();
  options.unit = 7;
  zsim::Controller controller(options);
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());

  EXPECT_FALSE(peer.request(1, read_pdu(17, 1), kSilenceMs)) << "unit 1 is not ours";
  EXPECT_FALSE(peer.request(8, write_single_pdu(37, 9), kSilenceMs)) << "unit 8 is not ours";
  EXPECT_EQ(controller.get(37), 2) << "another unit's write was carried out";
  EXPECT_FALSE(peer.request(0, write_single_pdu(37, 9), kSilenceMs)) << "broadcast answered";
  EXPECT_EQ(controller.get(37), 9) << "broadcast write not carried out";
  EXPECT_FALSE(peer.request(0, write_multiple_pdu(35, {31, 71}), kSilenceMs));
  EXPECT_EQ(controller.get(36), 71);
  EXPECT_FALSE(peer.request(0, read_pdu(17, 1), kSilenceMs)) << "broadcast read answered";

  // Split request, and a corrupted request that a slave must ignore.
  Bytes frame = rtu_frame(7, {3, 0, 59, 0, 1});
  peer.send_raw(Bytes(frame.begin(), frame.begin() + 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  peer.send_raw(Bytes(frame.begin() + 3, frame.end()));
  EXPECT_EQ(read_frame(peer.fd(), kReplyWaitMs, rtu_reply_complete).size(), 7u) << "split frame";
  frame[6] ^= 0x55;
  peer.send_raw(frame);
  EXPECT_TRUE(read_frame(peer.fd(), kSilenceMs, rtu_reply_complete).empty()) << "bad CRC answered";
  EXPECT_EQ(peer.request(7, read_pdu(59, 1)), expected_read(controller, 59, 1)) << "after noise";
}

// A client that sends requests and never reads its replies holds up nobody:
// another client is answered meanwhile, the server stops promptly, and the
// silent reader is closed once its replies have waited the send time-out.
TEST(SimulatorTcp, ClientThatNeverReadsHoldsUpNobody) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_tcp(controller);
  // A small window, so that its replies back up soon.
  TcpPeer hog(server->endpoint(), 4096), other(server->endpoint());
  Bytes request = {0, 1, 0, 0, 0, 6, 1};
  const Bytes pdu = read_pdu(17, 8);
  request.insert(request.end(), pdu.begin(), pdu.end());
  // Until the server takes no more of its requests (or long enough).
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until && sent < (64u << 20)) {
    const ssize_t n = send(hog.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(other.request(1, read_pdu(59, 1), 5000), expected_read(controller, 59, 1))
      << "another client starved after " << sent << " bytes from the hog";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
  EXPECT_TRUE(hog.hung_up(std::chrono::seconds(10))) << "the hog was kept";
  const auto stopping = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
}

// Beyond the client limit a new client is served, and the one idle longest
// makes room.
TEST(SimulatorTcp, NewClientBeyondTheLimitReplacesTheIdlest) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_tcp(controller);
  std::vector<std::unique_ptr<TcpPeer>> idle;
  for (int i = 0; i < zsim::kMaxClients; ++i) {
    idle.push_back(std::make_unique<TcpPeer>(server->endpoint()));
    // Each served once, oldest first, so that idleness has an order.
    ASSERT_TRUE(idle.back()->request(1, read_pdu(59, 1))) << "client " << i;
  }
  TcpPeer late(server->endpoint());
  EXPECT_EQ(late.request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
  EXPECT_TRUE(idle.front()->closed_by_peer(std::chrono::seconds(2))) << "the idlest was kept";
  EXPECT_EQ(idle.back()->request(1, read_pdu(17, 1)), expected_read(controller, 17, 1));
}

// The timing faults as a master on the line sees them: a reply held back, the
// previous reply again ahead of this one, another unit's reply ahead of ours,
// a reply one byte at a time, an echo naming the next register.
TEST(SimulatorRtu, TimingFaultsSendWhatTheyName) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  using Clock = std::chrono::steady_clock;

  controller.inject({zsim::FaultKind::kLateReply, 59, 1, 2, 300});
  auto start = Clock::now();
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250)) << "late reply came early";

  const Bytes previous = *peer.request(1, read_pdu(17, 1));
  controller.inject({zsim::FaultKind::kDuplicateReply, 59, 1, 2, 20});
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), previous) << "the previous reply goes first";
  EXPECT_EQ(read_frame(peer.fd(), kReplyWaitMs, rtu_reply_complete).size(), 7u) << "then ours";

  controller.inject({zsim::FaultKind::kForeignFirst, 59, 1, 2, 20});
  EXPECT_FALSE(peer.request(1, read_pdu(59, 1)));
  EXPECT_EQ(peer.last_frame.at(0), 2) << "first from unit 2: " << hex(peer.last_frame);
  const Bytes ours = read_frame(peer.fd(), kReplyWaitMs, rtu_reply_complete);
  EXPECT_EQ(ours.size(), 7u);
  EXPECT_EQ(ours.at(0), 1) << hex(ours);

  controller.inject({zsim::FaultKind::kDrip, 59, 1, 2, 60});
  start = Clock::now();
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300)) << "7 bytes 60 ms apart";

  controller.inject({zsim::FaultKind::kWrongEchoAddress});
  EXPECT_EQ(peer.request(1, read_pdu(17, 1)), expected_read(controller, 17, 1)) << "reads pass";
  EXPECT_EQ(peer.request(1, write_single_pdu(37, 4)), write_single_pdu(38, 4));
  controller.inject({zsim::FaultKind::kWrongEchoAddress});
  EXPECT_EQ(peer.request(1, write_multiple_pdu(35, {1, 2})), (Bytes{16, 0, 36, 0, 2}));
  EXPECT_EQ(controller.get(37), 4) << "the write itself is carried out";
}

// The frames a hostile line adds around a reply: a decoy with other values
// ahead of ours (over TCP with this request's transaction id), an exception
// ahead of ours, our reply again later; and an adapter that hears the
// master's own request ahead of any reply.
TEST(SimulatorRtu, HostileFramesComeAsNamed) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  const Bytes ours = expected_read(controller, 59, 1);
  Bytes decoy = ours;
  decoy[3] += 1;  // the value's low byte (it holds a small value)
  controller.inject({zsim::FaultKind::kDecoyFirst, 59, 1, 2, 20});
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), decoy);
  EXPECT_EQ(read_frame(peer.fd(), kReplyWaitMs, rtu_reply_complete).at(4), ours[3]) << "then ours";

  controller.inject({zsim::FaultKind::kExceptionFirst, 59, 1, 4, 20});
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), exception_pdu(3, 4));
  EXPECT_EQ(read_frame(peer.fd(), kReplyWaitMs, rtu_reply_complete).size(), 7u) << "then ours";

  controller.inject({zsim::FaultKind::kRepeatAfter, 59, 1, 2, 30});
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), ours);
  EXPECT_EQ(read_frame(peer.fd(), kReplyWaitMs, rtu_reply_complete).size(), 7u) << "again";
}

TEST(SimulatorTcp, DecoyCarriesThisRequestsTransactionId) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_tcp(controller);
  TcpPeer peer(server->endpoint());
  controller.inject({zsim::FaultKind::kDecoyFirst, 59, 1, 2, 20});
  Bytes decoy = expected_read(controller, 59, 1);
  decoy[3] += 1;
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), decoy) << "taken as this request's by its id";
  EXPECT_EQ(read_frame(peer.fd(), kReplyWaitMs, mbap_complete).size(), 11u) << "then ours";
}

TEST(SimulatorRtu, EchoingAdapterReturnsTheMastersBytesAheadOfTheReply) {
  zsim::Options options = still_options();
  options.adapter_echo = true;
  zsim::Controller controller(options);
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  const Bytes request = rtu_frame(1, read_pdu(59, 1));
  peer.send_raw(request);
  const Bytes got =
      read_frame(peer.fd(), kReplyWaitMs, [](const Bytes& b) { return b.size() >= 8u + 7u; });
  ASSERT_EQ(got.size(), 15u) << hex(got);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), request) << "the echo first";
  EXPECT_EQ(Bytes(got.begin() + 9, got.end() - 2), expected_read(controller, 59, 1));
}

// A master that sends requests without pause and reads its replies slower
// than they come (4 KiB every 100 ms) gets at most a bounded backlog of
// them: older ones are dropped, so neither the simulator's memory nor what
// the next master finds waiting grows.
TEST(SimulatorRtu, RepliesNobodyReadsAreBounded) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  peer.set_speed(B115200);
  const Bytes burst = read_burst(64);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto next_read = std::chrono::steady_clock::now();
  std::uint8_t chunk[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd out = {peer.fd(), POLLOUT, 0};
    if (poll(&out, 1, 10) > 0) {
      [[maybe_unused]] const ssize_t n = write(peer.fd(), burst.data(), burst.size());
    }
    if (std::chrono::steady_clock::now() >= next_read) {
      [[maybe_unused]] const ssize_t n = read(peer.fd(), chunk, sizeof chunk);
      next_read += std::chrono::milliseconds(100);
    }
  }
  std::size_t waiting = 0;
  for (;;) {
    pollfd in = {peer.fd(), POLLIN, 0};
    if (poll(&in, 1, 300) <= 0) break;
    const ssize_t n = read(peer.fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    waiting += static_cast<std::size_t>(n);
  }
  EXPECT_GT(controller.stats().requests, 10000u) << "too few requests to mean anything";
  // The backlog and what the pseudo-terminal itself buffers.
  EXPECT_LT(waiting, zsim::kMaxPtyBacklog + (128u << 10)) << "unread replies piled up";
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
}

// Connections that never send a valid request are the first to make room:
// a stream of them cannot push out a master at work.
TEST(SimulatorTcp, ConnectionsThatNeverSpeakMakeRoomFirst) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_tcp(controller);
  TcpPeer worker(server->endpoint());
  ASSERT_TRUE(worker.request(1, read_pdu(59, 1)));
  std::vector<std::unique_ptr<TcpPeer>> mute;
  for (int i = 0; i < zsim::kMaxClients + 4; ++i) {
    mute.push_back(std::make_unique<TcpPeer>(server->endpoint()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(worker.request(1, read_pdu(17, 1)), expected_read(controller, 17, 1))
      << "the master at work was closed to make room";
}

// A stream without pauses that frames nothing costs bounded memory, and the
// first request after the line falls silent is answered.
TEST(SimulatorRtu, EndlessNoiseIsBoundedAndResyncsOnTheFrameGap) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  const long before = resident_kib();
  std::mt19937 rng(3);
  Bytes noise(4096);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t written = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    pollfd out = {peer.fd(), POLLOUT, 0};
    if (poll(&out, 1, 5) <= 0) continue;
    const ssize_t n = write(peer.fd(), noise.data(), noise.size());
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  EXPECT_GT(written, 1u << 20) << "too little noise to mean anything";
  EXPECT_LT(resident_kib() - before, 16 * 1024) << "input buffer grew with the noise";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer.request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
}

// A TCP server stands for a gateway: its unit, 0 and 255 reach the controller,
// another unit gets "gateway target failed to respond"; clients are served
// side by side.
TEST(SimulatorTcp, AnswersAsAGatewayToSeveralClients) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_tcp(controller);
  TcpPeer first(server->endpoint()), second(server->endpoint());
  for (std::uint8_t unit : {1, 0, 255})
    EXPECT_EQ(first.request(unit, read_pdu(17, 2), kReplyWaitMs), expected_read(controller, 17, 2))
        << "unit " << int(unit);
  EXPECT_EQ(second.request(9, read_pdu(17, 1), kReplyWaitMs), exception_pdu(3, 11));
  EXPECT_EQ(second.request(1, write_single_pdu(28, 2), kReplyWaitMs), write_single_pdu(28, 2));
  EXPECT_EQ(first.request(1, read_pdu(28, 1), kReplyWaitMs), (Bytes{3, 2, 0, 2}));
}

// At an emulated line speed a reply takes at least its time on the wire: the
// request, the 3.5-character silence and the reply itself.
TEST(SimulatorLineSpeed, HoldsRepliesForTheirWireTime) {
  zsim::Options options = still_options();
  options.emulate_baud = 2400;  // 4.17 ms a character
  zsim::Controller controller(options);
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  peer.set_speed(B2400);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.request(1, read_pdu(17, 1), kReplyWaitMs));
  const auto took = std::chrono::steady_clock::now() - start;
  // 8 + 3.5 + 7 characters at 2400 baud are 77 ms; allow for rounding.
  EXPECT_GE(took, std::chrono::milliseconds(70));
  EXPECT_EQ(modbus::wire_time(9600, modbus::kBits8N1, 8), std::chrono::microseconds(8333));
  EXPECT_EQ(modbus::inter_frame_silence(9600, modbus::kBits8N1), std::chrono::microseconds(3646));
  EXPECT_EQ(modbus::inter_frame_silence(115200, modbus::kBits8N1), std::chrono::microseconds(1750));
}

// A controller with a line speed of its own hears a master at another speed
// as noise: it carries nothing out and what comes back is no frame.
TEST(SimulatorLineSpeed, AnotherSpeedGetsNoise) {
  zsim::Options options = still_options();
  options.emulate_baud = 19200;
  zsim::Controller controller(options);
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  const std::uint16_t before = controller.get(28);
  const std::uint16_t value = before == 2 ? 1 : 2;
  for (speed_t wrong : {B9600, B38400}) {
    peer.set_speed(wrong);
    EXPECT_FALSE(peer.request(1, write_single_pdu(28, value), kReplyWaitMs));
    EXPECT_FALSE(peer.last_frame.empty());  // noise, not silence
    EXPECT_EQ(controller.get(28), before);
  }
  peer.set_speed(B19200);
  EXPECT_EQ(peer.request(1, write_single_pdu(28, value), kReplyWaitMs),
            write_single_pdu(28, value));
}

// ---- a serial device of its own (--serial) -------------------------------------

// A serial device is set as a controller's UART: raw, the line's speed, 8
// data bits, its parity with bad bytes dropped, 1 stop bit, no flow control.
TEST(SimulatorSerial, LineSettingsFollowSpeedAndParity) {
  struct Case {
    char parity;
    tcflag_t flags;
  };
  for (const Case& c : {Case{'N', 0}, Case{'E', PARENB}, Case{'O', PARENB | PARODD}}) {
    termios tio{};
    tio.c_cflag = CSTOPB | CRTSCTS | CS7;
    tio.c_lflag = ICANON | ECHO;
    ASSERT_TRUE(zsim::set_serial_line(tio, {"", 19200, c.parity}));
    EXPECT_EQ(cfgetispeed(&tio), B19200);
    EXPECT_EQ(cfgetospeed(&tio), B19200);
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), CS8 | c.flags)
        << c.parity;
    EXPECT_EQ((tio.c_iflag & (INPCK | IGNPAR)) != 0, c.flags != 0) << c.parity;
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u) << c.parity;
  }
  termios tio{};
  EXPECT_FALSE(zsim::set_serial_line(tio, {"", 1234, 'N'}));
  EXPECT_FALSE(zsim::set_serial_line(tio, {"", 9600, 'X'}));
}

// The device given is served as a controller's UART: reads, writes, its
// unit only, at the speed set (a pty keeps the speed, not the parity) and
// the wire time of that speed emulated, as `zavrosim --serial --baud` runs.
TEST(SimulatorSerial, ServesTheDeviceGiven) {
  WireEnds wire;
  zsim::Options options = still_options();
  options.emulate_baud = 19200;
  zsim::Controller controller(options);
  auto server = zsim::serve_serial(controller, {wire.path, 19200, 'E'});
  EXPECT_EQ(server->endpoint(), wire.path);
  const int probe = open(wire.path.c_str(), O_RDWR | O_NOCTTY);
  termios tio{};
  ASSERT_EQ(tcgetattr(probe, &tio), 0);
  close(probe);
  EXPECT_EQ(cfgetospeed(&tio), B19200);

  RtuPeer peer(wire.far);
  EXPECT_EQ(peer.request(1, read_pdu(17, 3)), expected_read(controller, 17, 3));
  EXPECT_EQ(peer.request(1, write_single_pdu(28, 2)), write_single_pdu(28, 2));
  EXPECT_EQ(controller.get(28), 2);
  EXPECT_FALSE(peer.request(2, read_pdu(17, 1), kSilenceMs)) << "another unit: silence";
}

// When the far end goes away (the emulator exits) the simulator still stops
// promptly, and a device it cannot open or set is an error, not a hang.
TEST(SimulatorSerial, FarEndGoneAndBadDevices) {
  zsim::Controller controller(still_options());
  {
    WireEnds wire;
    auto server = zsim::serve_serial(controller, {wire.path, 9600, 'N'});
    close(wire.far);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server->stop();
  }
  EXPECT_THROW(zsim::serve_serial(controller, {"/nonexistent/ttyS9", 9600, 'N'}),
               std::system_error);
  EXPECT_THROW(zsim::serve_serial(controller, {"/dev/null", 9600, 'N'}), std::system_error)
      << "not a serial device";
  WireEnds wire;
  EXPECT_THROW(zsim::serve_serial(controller, {wire.path, 1234, 'N'}), std::invalid_argument);
  EXPECT_THROW(zsim::serve_serial(controller, {wire.path, 9600, 'X'}), std::invalid_argument);
}

// ---- behaviour of the controller ---------------------------------------------

class ControllerDynamicsTest : public ::testing::Test {
 protected:
  static zsim::Options moving() {
    zsim::Options o;
    o.pages = {0, 1};
    return o;
  }
  /// A write as a master makes it, through the request path.
  void write(int address, int value) {
    const Bytes pdu = write_single_pdu(address, value);
    ASSERT_EQ(controller_.handle(zsim::Link::kRtu, 1, pdu.data(), pdu.size()).pdu, pdu);
  }
  zsim::Controller controller_{moving()};
};

// The running state follows the switch, the mode and cleaning; in automatic
// mode it is cooling above the linkage temperature and ventilation below.
TEST_F(ControllerDynamicsTest, RunningStateFollowsSwitchAndMode) {
  struct Case {
    const char* name;
    int power, mode, cleaning, temperature, linkage;
    int state;
  };
  const Case cases[] = {
      {"off", 0, 1, 0, 300, 28, 1},
      {"cooling mode", 1, 1, 0, 200, 28, 4},
      {"ventilation mode", 1, 2, 0, 300, 28, 5},
      {"automatic, warm", 1, 0, 0, 300, 28, 4},
      {"automatic, cool", 1, 0, 0, 250, 28, 5},
      {"automatic, at the limit", 1, 0, 0, 280, 28, 5},
      {"cleaning", 1, 1, 1, 300, 28, 3},
      {"cleaning while off", 0, 1, 1, 300, 28, 1},
  };
  for (const Case& c : cases) {
    controller_.pin(256 + 21, static_cast<std::uint16_t>(c.temperature));
    write(256 + 35, c.linkage);
    write(256 + 30, c.cleaning);
    write(256 + 18, c.mode);
    write(256 + 17, c.power);
    EXPECT_EQ(controller_.get(256 + 19), c.state) << c.name;
    EXPECT_EQ(controller_.get(19), 1) << c.name << ": page 0 moved with page 1";
  }
}

// Pinned values hold against the dynamics and writes until unpinned.
TEST_F(ControllerDynamicsTest, PinnedValuesHold) {
  controller_.pin(20, 32);
  controller_.pin(19, 2);
  write(18, 1);
  write(17, 1);
  write(20, 0);
  controller_.step(50);
  EXPECT_EQ(controller_.get(20), 32);
  EXPECT_EQ(controller_.get(19), 2);
  controller_.unpin(19);
  controller_.unpin(20);
  EXPECT_EQ(controller_.get(19), 4);
  EXPECT_EQ(controller_.get(20), 0);
}

// Temperature moves by tenths towards the state's target; the water level
// falls while cooling and refills when low; set points and the season hold.
TEST_F(ControllerDynamicsTest, MeasurementsDriftAndSettingsHold) {
  write(59, 2);
  write(28, 1);
  write(35, 35);  // keeps automatic mode out of the way
  write(18, 1);
  write(17, 1);
  std::uint16_t temperature = controller_.get(21);
  int lowest_level = controller_.get(24), refilled_to = 0;
  bool moved = false;
  for (int i = 0; i < 3000; ++i) {
    controller_.step();
    const std::uint16_t now = controller_.get(21);
    ASSERT_LE(std::abs(now - temperature), 1) << "step " << i;
    moved = moved || now != temperature;
    temperature = now;
    const int level = controller_.get(24);
    lowest_level = std::min(lowest_level, level);
    if (lowest_level <= 20) refilled_to = std::max(refilled_to, level);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(temperature, 240) << "cooling settles at its target";
  EXPECT_LE(lowest_level, 20);
  EXPECT_GE(refilled_to, 80) << "water level never refilled";
  EXPECT_EQ(controller_.get(59), 2);
  EXPECT_EQ(controller_.get(28), 1);
  EXPECT_EQ(controller_.get(35), 35);
  EXPECT_EQ(controller_.get(19), 4);
  EXPECT_EQ(controller_.get(256 + 21), 290) << "page 1, off, drifts to the ambient temperature";
}

// Without dynamics nothing moves by itself.
TEST(ControllerStill, NothingMovesWithoutDynamics) {
  zsim::Controller controller(still_options());
  controller.set(17, 1);
  controller.step(500);
  EXPECT_EQ(controller.get(19), 1);
  EXPECT_EQ(controller.get(21), 265);
  EXPECT_EQ(controller.get(24), 80);
}

// The same seed gives the same dynamics and the same random faults; the
// random faults that apply depend on the link and on the request.
TEST(ControllerRandomFaults, AreDeterministicAndFitTheRequest) {
  zsim::Options options;
  options.fault_rate = 0.5;
  options.seed = 42;
  auto run = [&](zsim::Link link, const Bytes& pdu) {
    zsim::Controller c(options);
    c.set(17, 1);
    std::vector<std::string> trace;
    for (int i = 0; i < 200; ++i) {
      const zsim::Response r = c.handle(link, 1, pdu.data(), pdu.size());
      trace.push_back(std::to_string(static_cast<int>(r.action)) + (r.corrupt ? "c" : "") +
                      hex(r.pdu) + "/" + std::to_string(c.get(21)));
    }
    return std::make_pair(trace, c.stats());
  };
  for (zsim::Link link : {zsim::Link::kRtu, zsim::Link::kTcp}) {
    const Bytes read = read_pdu(17, 1), write = write_single_pdu(37, 7);
    const auto reads = run(link, read);
    EXPECT_EQ(reads.first, run(link, read).first) << "same seed, different run";
    EXPECT_GT(reads.second.faults, 50u);
    EXPECT_LT(reads.second.faults, 150u);
    bool dropped = false, wrong_echo = false;
    for (const std::string& t : reads.first) dropped = dropped || t[0] == '2';
    EXPECT_EQ(dropped, link == zsim::Link::kTcp) << "connection drops only on TCP";
    for (const std::string& t : run(link, write).first)
      wrong_echo = wrong_echo || t.rfind("0" + hex(write_single_pdu(37, 8)), 0) == 0;
    EXPECT_TRUE(wrong_echo) << "writes never got a wrong echo";
  }
}

}  // namespace

namespace {

// The standalone program prints where it listens, serves the pages asked for,
// and stops cleanly on SIGINT, also when started with SIGINT ignored as a
// shell starts background jobs; bad options are usage errors.
TEST(SimulatorProgram, ServesUntilInterruptedAndRefusesBadOptions) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGINT, SIG_IGN);
    dup2(out[1], 1);
    close(out[0]);
    execl(ZAVRO_SIM_PROGRAM, ZAVRO_SIM_PROGRAM, "--tcp", "0", "--pages", "2", "--no-dynamics",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string endpoint;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') endpoint += c;
  close(out[0]);
  ASSERT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u) << endpoint;
  {
    TcpPeer peer(endpoint);
    EXPECT_EQ(peer.request(1, read_pdu(2 * 256 + 21, 1)), (Bytes{3, 2, 0x01, 0x1d}));  // 285
    EXPECT_EQ(peer.request(1, read_pdu(17, 1)), exception_pdu(3, 2)) << "page 0 not asked for";
  }
  kill(child, SIGINT);
  int status = -1;
  for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "did not stop on SIGINT";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const char* bad[][4] = {
      {"--pty", "--tcp", "0", nullptr},       {"--tcp", "70000", nullptr, nullptr},
      {"--pty", "--unit", "0", nullptr},      {"--pty", "--pages", "3-1", nullptr},
      {"--pty", "--bogus", nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& args : bad) {
    std::string command = std::string(ZAVRO_SIM_PROGRAM) + " 2>/dev/null";
    for (const char* a : args)
      if (a) command += std::string(" ") + a;
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 64) << command;
  }
}

// --serial takes a device, its speed from --baud (a rate a serial driver
// sets) and --parity; wrong combinations are usage errors, a device that
// cannot be opened or set a plain failure.
TEST(SimulatorProgram, SerialOptions) {
  struct Bad {
    const char* args;
    int exit;
  };
  const Bad bad[] = {
      {"--serial /dev/null --pty", 64},      {"--serial /dev/null --baud 1234", 64},
      {"--serial /dev/null --parity X", 64}, {"--pty --parity E", 64},
      {"--serial /nonexistent/ttyS9", 1},    {"--serial /dev/null --parity E", 1},
  };
  for (const Bad& b : bad) {
    const std::string command = std::string(ZAVRO_SIM_PROGRAM) + " " + b.args + " 2>/dev/null";
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == b.exit) << command;
  }
}

// A fault scripted on the command line (--fault KIND@ADDRESS) hits the next
// request it fits once: a write of that register gets a wrong echo, the
// read before it and the write after it are as usual.
TEST(SimulatorProgram, ScriptedFaultFromTheCommandLine) {
  {
    SimProgram sim(std::string(ZAVRO_SIM_PROGRAM) + " --pty --no-dynamics --fault wrong-echo@28");
    ASSERT_FALSE(sim.endpoint.empty());
    RtuPeer peer(sim.endpoint);
    EXPECT_EQ(peer.request(1, read_pdu(28, 1)).value_or(Bytes{}).size(), 4u);
    EXPECT_EQ(peer.request(1, write_single_pdu(28, 2)), write_single_pdu(28, 3)) << "wrong echo";
    EXPECT_EQ(peer.request(1, write_single_pdu(28, 2)), write_single_pdu(28, 2)) << "once only";
  }
  const std::string bad = std::string(ZAVRO_SIM_PROGRAM) + " --pty --fault bogus 2>/dev/null";
  const int rc = std::system(bad.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 64) << bad;
}

}  // namespace
