// The simulator behind the boxes that put a controller on Ethernet: RTU
// frames over TCP through a transparent converter, cut and glued into
// segments as a converter's packing cuts them, idle connections closed,
// one client at a time; a Modbus TCP gateway's wrong transaction ids and its
// exceptions; a write stored but answered with an exception; a controller
// that clamps what it is written.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/protocol.h"
#include "sim/simulator.h"
#include "tests/sim_peer.h"

namespace {

using namespace sim_peer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Bytes joined(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

/// The RTU reply frame of `pdu` from unit 1.
Bytes reply_frame(const Bytes& pdu) { return rtu_frame(1, pdu); }

/// What each recv() returned until `total` bytes came, or the wait ran out.
/// On loopback a recv() returns whole writes of the sender (as many as have
/// come), so where the pieces end shows where the sender cut its writes.
std::vector<Bytes> read_pieces(int fd, std::size_t total, int wait_ms = kReplyWaitMs) {
  std::vector<Bytes> pieces;
  std::size_t got = 0;
  const auto deadline = Clock::now() + milliseconds(wait_ms);
  while (got < total) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pieces.emplace_back(chunk, chunk + n);
    got += static_cast<std::size_t>(n);
  }
  return pieces;
}

/// Sends `bytes` on `fd`, all of it.
void send_all(int fd, const Bytes& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

/// A Modbus TCP request with transaction id `id` for unit 1.
Bytes mbap_request(int id, const Bytes& pdu) {
  const std::size_t length = pdu.size() + 1;
  Bytes frame = {
      static_cast<std::uint8_t>(id >> 8),     static_cast<std::uint8_t>(id & 0xff),     0, 0,
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xff), 1};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

/// The Modbus TCP reply to `request` with transaction id `id`.
Bytes mbap_reply(int id, const Bytes& pdu) { return mbap_request(id, pdu); }

/// The servers that listen on TCP, each with what it carries.
enum class Box { kGateway, kConverter };

std::unique_ptr<zsim::Server> serve(Box box, zsim::Controller& controller) {
  return box == Box::kGateway ? zsim::serve_tcp(controller) : zsim::serve_rtu_over_tcp(controller);
}

/// A client of `box`: a Modbus TCP master, or an RTU master behind the converter.
std::unique_ptr<Peer> client(Box box, const std::string& endpoint) {
  if (box == Box::kGateway) return std::make_unique<TcpPeer>(endpoint);
  return std::make_unique<RtuTcpPeer>(endpoint);
}

int fd_of(Box box, Peer& peer) {
  return box == Box::kGateway ? static_cast<TcpPeer&>(peer).fd()
                              : static_cast<RtuTcpPeer&>(peer).fd();
}

std::string box_name(const ::testing::TestParamInfo<Box>& info) {
  return info.param == Box::kGateway ? "ModbusTcp" : "RtuOverTcp";
}

// ---- RTU over TCP: requests framed wherever TCP cuts them ---------------------

// A master's requests reach the converter cut anywhere and glued together;
// each is framed by its function's length and its CRC, never by a pause, and
// answered once, in order. Noise and frames that fail their CRC are passed
// over.
TEST(ConverterFraming, RequestsCutAnywhereAreAnsweredInOrder) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_rtu_over_tcp(controller);
  const Bytes read = rtu_frame(1, read_pdu(17, 3));
  const Bytes write = rtu_frame(1, write_single_pdu(28, 2));
  const Bytes write_many = rtu_frame(1, write_multiple_pdu(35, {31, 71, 3}));
  Bytes bad_crc = rtu_frame(1, read_pdu(59, 1));
  bad_crc.back() ^= 0x5a;
  // A function of unknown length, framed by its CRC alone.
  const Bytes unknown = rtu_frame(1, {0x2b, 0x0e, 1, 0});
  const Bytes noise = {0x01, 0x44, 0x12, 0x07};
  const Bytes other_unit = rtu_frame(9, read_pdu(17, 1));

  const Bytes read_reply = reply_frame(expected_read(controller, 17, 3));
  const Bytes write_reply = reply_frame(write_single_pdu(28, 2));
  const Bytes many_reply = reply_frame({16, 0, 35, 0, 3});
  struct Case {
    const char* name;
    std::vector<Bytes> writes;  ///< what the master's socket sends, one send() each
    Bytes replies;
  };
  auto cut = [](const Bytes& b, std::size_t at) {
    return std::vector<Bytes>{Bytes(b.begin(), b.begin() + static_cast<long>(at)),
                              Bytes(b.begin() + static_cast<long>(at), b.end())};
  };
  std::vector<Bytes> bytewise;
  for (std::uint8_t b : read) bytewise.push_back({b});
  const Bytes two = joined({read, write});
  const Case cases[] = {
      {"one byte a segment", bytewise, read_reply},
      {"cut after the address", cut(read, 1), read_reply},
      {"cut inside the CRC", cut(read, 7), read_reply},
      {"a multiple write cut inside its data", cut(write_many, 9), many_reply},
      {"two requests in one segment", {two}, joined({read_reply, write_reply})},
      {"the second's head glued to the first", cut(two, 11), joined({read_reply, write_reply})},
      {"noise ahead of a request", {joined({noise, read})}, read_reply},
      {"a failed CRC, then a good frame", {bad_crc, read}, read_reply},
      {"another unit's request, then ours", {joined({other_unit, read})}, read_reply},
      {"a function of unknown length", {unknown}, reply_frame(exception_pdu(0x2b, 1))},
  };
  for (const Case& c : cases) {
    controller.set(28, 0);
    RtuTcpPeer peer(server->endpoint());
    for (const Bytes& w : c.writes) {
      send_all(peer.fd(), w);
      std::this_thread::sleep_for(milliseconds(3));  // separate segments
    }
    const Bytes got = joined(read_pieces(peer.fd(), c.replies.size()));
    EXPECT_EQ(hex(got), hex(c.replies)) << c.name;
    EXPECT_TRUE(read_pieces(peer.fd(), 1, kSilenceMs).empty()) << c.name << ": answered twice";
  }
  EXPECT_EQ(controller.get(36), 71) << "the cut multiple write was not carried out";
}

// Every RTU behaviour of the pseudo-terminal holds behind the converter: the
// scripted faults spoil the reply they name, an extra frame comes ahead of
// ours, the echoing adapter's copy comes first, the wire time is kept.
TEST(ConverterFraming, RtuFaultsAndTimingComeThroughTheConverter) {
  zsim::Options options = still_options();
  options.adapter_echo = true;
  options.emulate_baud = 9600;
  zsim::Controller controller(options);
  auto server = zsim::serve_rtu_over_tcp(controller);
  RtuTcpPeer peer(server->endpoint());
  const Bytes request = rtu_frame(1, read_pdu(59, 1));
  const Bytes ours = reply_frame(expected_read(controller, 59, 1));
  Bytes decoy_pdu = expected_read(controller, 59, 1);
  decoy_pdu[3] += 1;
  Bytes spoilt = ours;
  spoilt.back() ^= 0xff;

  struct Case {
    const char* name;
    zsim::Fault fault;  ///< a count of 0: none
    Bytes after_echo;   ///< what follows the adapter's copy of the request
  };
  const Case cases[] = {
      {"a clean reply", {zsim::FaultKind::kNoReply, 59, 0}, ours},
      {"bad CRC", {zsim::FaultKind::kBadCrc, 59}, spoilt},
      {"a decoy first",
       {zsim::FaultKind::kDecoyFirst, 59, 1, 2, 20},
       joined({reply_frame(decoy_pdu), ours})},
      {"an exception first",
       {zsim::FaultKind::kExceptionFirst, 59, 1, 4, 20},
       joined({reply_frame(exception_pdu(3, 4)), ours})},
      {"the reply again", {zsim::FaultKind::kRepeatAfter, 59, 1, 2, 20}, joined({ours, ours})},
      {"another unit first",
       {zsim::FaultKind::kForeignFirst, 59, 1, 2, 20},
       joined({rtu_frame(2, expected_read(controller, 59, 1)), ours})},
  };
  // The request, the silence and the reply at 9600 baud.
  const auto wire = modbus::wire_time(9600, modbus::kBits8N1, request.size() + ours.size()) +
                    modbus::inter_frame_silence(9600, modbus::kBits8N1);
  for (const Case& c : cases) {
    controller.clear_faults();
    controller.inject(c.fault);
    const auto sent = Clock::now();
    send_all(peer.fd(), request);
    const Bytes expected = joined({request, c.after_echo});
    const Bytes got = joined(read_pieces(peer.fd(), expected.size()));
    const auto took = Clock::now() - sent;
    EXPECT_EQ(hex(got), hex(expected)) << c.name;
    EXPECT_GE(took, wire - milliseconds(1)) << c.name << ": sooner than the wire carries it";
    EXPECT_TRUE(read_pieces(peer.fd(), 1, kSilenceMs).empty()) << c.name << ": more came";
  }
  controller.clear_faults();
  controller.inject({zsim::FaultKind::kNoReply, 59});
  send_all(peer.fd(), request);
  EXPECT_EQ(joined(read_pieces(peer.fd(), request.size() + 1, 300)), request)
      << "no reply: the echo alone";
}

// ---- segments as a converter's packing cuts them ----------------------------

class SegmentTest : public ::testing::TestWithParam<Box> {};
INSTANTIATE_TEST_SUITE_P(Boxes, SegmentTest, ::testing::Values(Box::kGateway, Box::kConverter),
                         box_name);

// --segment-split N: a reply goes out in pieces of N bytes (the last what is
// left), so a master finds it cut wherever N says; whole writes without it.
// A recv() ends only where the sender's write did, so every piece read ends
// on a multiple of N; that the pieces came apart at all shows over a few
// replies (a busy reader can take several pieces at once).
TEST_P(SegmentTest, SplitCutsEveryReplyIntoPiecesOfN) {
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    zsim::Options options = still_options();
    options.segment_split = split;
    zsim::Controller controller(options);
    auto server = serve(GetParam(), controller);
    auto peer = client(GetParam(), server->endpoint());
    const int fd = fd_of(GetParam(), *peer);
    const Bytes pdu = expected_read(controller, 17, 10);
    const Bytes reply = GetParam() == Box::kGateway ? mbap_reply(7, pdu) : reply_frame(pdu);
    const Bytes request = GetParam() == Box::kGateway ? mbap_request(7, read_pdu(17, 10))
                                                      : rtu_frame(1, read_pdu(17, 10));
    std::size_t most_pieces = 0;
    for (int round = 0; round < 5; ++round) {
      send_all(fd, request);
      const std::vector<Bytes> pieces = read_pieces(fd, reply.size());
      EXPECT_EQ(hex(joined(pieces)), hex(reply)) << "split " << split;
      std::size_t at = 0;
      for (const Bytes& piece : pieces) {
        at += piece.size();
        if (split > 0 && at < reply.size()) {
          EXPECT_EQ(at % split, 0u) << "split " << split << ": a piece ended at byte " << at;
        }
      }
      if (split == 0) {
        EXPECT_EQ(pieces.size(), 1u) << "a whole reply came in pieces";
      }
      most_pieces = std::max(most_pieces, pieces.size());
    }
    if (split > 0) {
      EXPECT_GT(most_pieces, 1u) << "split " << split << ": never came apart";
    }
  }
}

// --segment-glue MS: what falls due while a frame is held goes out in the
// same write, so it reaches the master in one piece: a fault's extra frame
// glued to our reply, the reply glued to the one sent again after it, and a
// reply glued to the next when the master asks again meanwhile.
TEST_P(SegmentTest, GlueSendsWhatFallsDueTogetherInOneWrite) {
  const bool gateway = GetParam() == Box::kGateway;
  zsim::Options options = still_options();
  options.segment_glue_ms = 300;
  zsim::Controller controller(options);
  auto server = serve(GetParam(), controller);
  auto peer = client(GetParam(), server->endpoint());
  const int fd = fd_of(GetParam(), *peer);
  auto request = [&](int id, const Bytes& pdu) {
    return gateway ? mbap_request(id, pdu) : rtu_frame(1, pdu);
  };
  auto reply = [&](int id, const Bytes& pdu) {
    return gateway ? mbap_reply(id, pdu) : reply_frame(pdu);
  };
  const Bytes ours = expected_read(controller, 59, 1);
  Bytes decoy = ours;
  decoy[3] += 1;
  struct Case {
    const char* name;
    zsim::Fault fault;
    Bytes glued;
  };
  const Case cases[] = {
      {"a decoy and our reply",
       {zsim::FaultKind::kDecoyFirst, 59, 1, 2, 20},
       joined({reply(1, decoy), reply(1, ours)})},
      {"an exception and our reply",
       {zsim::FaultKind::kExceptionFirst, 59, 1, 4, 20},
       joined({reply(1, exception_pdu(3, 4)), reply(1, ours)})},
      {"our reply and the same again",
       {zsim::FaultKind::kRepeatAfter, 59, 1, 2, 40},
       joined({reply(1, ours), reply(1, ours)})},
  };
  for (const Case& c : cases) {
    controller.inject(c.fault);
    send_all(fd, request(1, read_pdu(59, 1)));
    const std::vector<Bytes> pieces = read_pieces(fd, c.glued.size(), 2000);
    ASSERT_FALSE(pieces.empty()) << c.name;
    EXPECT_EQ(hex(pieces.front()), hex(c.glued)) << c.name << ": not in one segment";
  }
  // The master asks again before the first reply has gone: both replies
  // come in one segment, the first ahead.
  send_all(fd, request(2, read_pdu(59, 1)));
  std::this_thread::sleep_for(milliseconds(20));
  send_all(fd, request(3, write_single_pdu(28, 2)));
  const Bytes both = joined({reply(2, ours), reply(3, write_single_pdu(28, 2))});
  const std::vector<Bytes> pieces = read_pieces(fd, both.size(), 2000);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(hex(pieces.front()), hex(both)) << "the next reply was not glued to the first";
}

// ---- the box's connections -----------------------------------------------------

class ConnectionTest : public ::testing::TestWithParam<Box> {};
INSTANTIATE_TEST_SUITE_P(Boxes, ConnectionTest, ::testing::Values(Box::kGateway, Box::kConverter),
                         box_name);

// --idle-close: a client that keeps talking is never closed, however long it
// stays; one that falls silent is closed once the idle time has passed (never
// sooner), and the master that connects again is served.
TEST_P(ConnectionTest, IdleCloseClosesOnlyASilentClient) {
  constexpr int kIdleMs = 400;
  zsim::Options options = still_options();
  options.idle_close_ms = kIdleMs;
  zsim::Controller controller(options);
  auto server = serve(GetParam(), controller);
  auto peer = client(GetParam(), server->endpoint());
  const auto busy_until = Clock::now() + milliseconds(3 * kIdleMs);
  while (Clock::now() < busy_until) {
    ASSERT_EQ(peer->request(1, read_pdu(59, 1)), expected_read(controller, 59, 1))
        << "a client at work was closed";
    std::this_thread::sleep_for(milliseconds(kIdleMs / 4));
  }
  const auto silent_since = Clock::now();
  EXPECT_TRUE(closed_by_peer(fd_of(GetParam(), *peer), milliseconds(kIdleMs + 3000)))
      << "a silent client was kept";
  // The server's clock started when it sent the last reply, a little before.
  EXPECT_GE(Clock::now() - silent_since, milliseconds(kIdleMs / 2)) << "closed before its time";
  peer = client(GetParam(), server->endpoint());
  EXPECT_EQ(peer->request(1, read_pdu(17, 1)), expected_read(controller, 17, 1))
      << "the master coming back was not served";
}

// --one-client: while a client is served, another connection is accepted and
// closed at once, and the first is served on; once it has gone the next one
// is served.
TEST_P(ConnectionTest, OneClientClosesASecondConnectionAtOnce) {
  zsim::Options options = still_options();
  options.one_client = true;
  zsim::Controller controller(options);
  auto server = serve(GetParam(), controller);
  auto first = client(GetParam(), server->endpoint());
  ASSERT_EQ(first->request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
  for (int i = 0; i < 3; ++i) {
    auto second = client(GetParam(), server->endpoint());
    EXPECT_TRUE(closed_by_peer(fd_of(GetParam(), *second), milliseconds(kReplyWaitMs)))
        << "a second client was kept, try " << i;
    EXPECT_EQ(first->request(1, read_pdu(17, 1)), expected_read(controller, 17, 1))
        << "the first client lost its place";
  }
  first.reset();
  auto next = client(GetParam(), server->endpoint());
  EXPECT_EQ(next->request(1, read_pdu(59, 1)), expected_read(controller, 59, 1))
      << "the client after the first was not served";
  EXPECT_FALSE(closed_by_peer(fd_of(GetParam(), *next), milliseconds(kSilenceMs)));
}

// ---- a Modbus TCP gateway's quirks ---------------------------------------------

// --tid-quirk: every reply, the extra frames of a fault included, carries
// transaction id 0 or the request's + 1 (wrapping at 16 bits) instead of the
// request's own.
TEST(GatewayQuirks, TransactionIdQuirks) {
  struct Case {
    const char* name;
    zsim::TidQuirk quirk;
    int request_id, reply_id;
  };
  const Case cases[] = {
      {"as asked", zsim::TidQuirk::kNone, 0x1234, 0x1234},
      {"zero", zsim::TidQuirk::kZero, 0x1234, 0},
      {"plus one", zsim::TidQuirk::kPlusOne, 0x1234, 0x1235},
      {"plus one across a byte", zsim::TidQuirk::kPlusOne, 0x12ff, 0x1300},
      {"plus one wraps", zsim::TidQuirk::kPlusOne, 0xffff, 0},
  };
  for (const Case& c : cases) {
    zsim::Options options = still_options();
    options.tid_quirk = c.quirk;
    zsim::Controller controller(options);
    auto server = zsim::serve_tcp(controller);
    TcpPeer peer(server->endpoint());
    const Bytes ours = expected_read(controller, 59, 1);
    send_all(peer.fd(), mbap_request(c.request_id, read_pdu(59, 1)));
    EXPECT_EQ(hex(read_frame(peer.fd(), kReplyWaitMs, mbap_complete)),
              hex(mbap_reply(c.reply_id, ours)))
        << c.name;
    Bytes decoy = ours;
    decoy[3] += 1;
    controller.inject({zsim::FaultKind::kDecoyFirst, 59, 1, 2, 20});
    send_all(peer.fd(), mbap_request(c.request_id, read_pdu(59, 1)));
    EXPECT_EQ(hex(joined(read_pieces(peer.fd(), 2 * 11u))),
              hex(joined({mbap_reply(c.reply_id, decoy), mbap_reply(c.reply_id, ours)})))
        << c.name << ": the decoy and ours";
  }
}

// --gateway-exception: every request, read or write, to any unit, gets the
// gateway's exception and nothing reaches the controller; RTU behind a
// transparent converter has no gateway to answer.
TEST(GatewayQuirks, GatewayExceptionAnswersEveryRequest) {
  for (std::uint8_t code : {std::uint8_t{10}, std::uint8_t{11}}) {
    zsim::Options options = still_options();
    options.gateway_exception = code;
    zsim::Controller controller(options);
    auto server = zsim::serve_tcp(controller);
    TcpPeer peer(server->endpoint());
    const struct {
      std::uint8_t unit;
      Bytes pdu;
    } requests[] = {{1, read_pdu(59, 1)},
                    {1, write_single_pdu(28, 2)},
                    {1, write_multiple_pdu(35, {40})},
                    {255, read_pdu(17, 1)},
                    {9, read_pdu(17, 1)}};
    for (const auto& r : requests) {
      EXPECT_EQ(peer.request(r.unit, r.pdu), exception_pdu(r.pdu[0], code))
          << "code " << int(code) << ", " << hex(r.pdu);
    }
    EXPECT_EQ(controller.get(28), 0) << "a write reached the controller";
    EXPECT_EQ(controller.get(35), 28);
    EXPECT_EQ(controller.stats().writes, 0u);

    auto converter = zsim::serve_rtu_over_tcp(controller);
    RtuTcpPeer rtu(converter->endpoint());
    EXPECT_EQ(rtu.request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
  }
}

// ---- what the controller makes of a write -----------------------------------------

// A stored-exception fault carries the write out and answers it with the
// exception it names, on every link; reads pass it by, and the write after
// it is echoed as usual.
TEST(WriteAnswers, StoredExceptionStoresTheWriteAndAnswersTheException) {
  struct Case {
    const char* name;
    int carrier;  ///< 0 pty, 1 Modbus TCP, 2 RTU over TCP
    std::uint8_t code;
    Bytes write, echo;
    int address, stored;
  };
  const Case cases[] = {
      {"controller on a serial line", 0, 4, write_single_pdu(28, 2), write_single_pdu(28, 2), 28,
       2},
      {"gateway", 1, 11, write_single_pdu(28, 2), write_single_pdu(28, 2), 28, 2},
      {"behind a converter", 2, 4, write_single_pdu(28, 2), write_single_pdu(28, 2), 28, 2},
      {"gateway, a multiple write",
       1,
       11,
       write_multiple_pdu(36, {44, 9}),
       {16, 0, 36, 0, 2},
       36,
       44},
  };
  for (const Case& c : cases) {
    zsim::Controller controller(still_options());
    std::unique_ptr<zsim::Server> server;
    std::unique_ptr<Peer> peer;
    if (c.carrier == 0) {
      server = zsim::serve_pty(controller);
      peer = std::make_unique<RtuPeer>(server->endpoint());
    } else {
      const Box box = c.carrier == 1 ? Box::kGateway : Box::kConverter;
      server = serve(box, controller);
      peer = client(box, server->endpoint());
    }
    controller.inject({zsim::FaultKind::kStoredException, -1, 1, c.code});
    EXPECT_EQ(peer->request(1, read_pdu(c.address, 1)), expected_read(controller, c.address, 1))
        << c.name << ": a read was hit";
    EXPECT_EQ(peer->request(1, c.write), exception_pdu(c.write[0], c.code)) << c.name;
    EXPECT_EQ(controller.get(c.address), c.stored) << c.name << ": the write was not stored";
    EXPECT_EQ(peer->request(1, c.write), c.echo) << c.name << ": the next write";
  }
}

// --clamp: a written value is stored within the register's range and the
// echo is the request as it came, for single and multiple writes; registers
// without a range store what they get.
TEST(WriteAnswers, ClampedRegistersStoreWithinTheirRange) {
  zsim::Options options = still_options();
  options.clamps = {{37, 1, 5}, {2 * 256 + 39, 10, 30}};
  zsim::Controller controller(options);
  auto server = zsim::serve_rtu_over_tcp(controller);
  RtuTcpPeer peer(server->endpoint());
  struct Case {
    const char* name;
    Bytes write, echo;
    std::vector<std::pair<int, int>> stored;  ///< address, value
  };
  const Case cases[] = {
      {"above the range", write_single_pdu(37, 9), write_single_pdu(37, 9), {{37, 5}}},
      {"below the range", write_single_pdu(37, 0), write_single_pdu(37, 0), {{37, 1}}},
      {"inside the range", write_single_pdu(37, 3), write_single_pdu(37, 3), {{37, 3}}},
      {"the top word", write_single_pdu(37, 0xffff), write_single_pdu(37, 0xffff), {{37, 5}}},
      {"another page's register",
       write_single_pdu(2 * 256 + 39, 99),
       write_single_pdu(2 * 256 + 39, 99),
       {{2 * 256 + 39, 30}}},
      {"a multiple write across it",
       write_multiple_pdu(35, {40, 71, 100, 6}),
       {16, 0, 35, 0, 4},
       {{35, 40}, {36, 71}, {37, 5}, {38, 6}}},
      {"not clamped", write_single_pdu(39, 999), write_single_pdu(39, 999), {{39, 999}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer.request(1, c.write), c.echo) << c.name;
    for (const auto& [address, value] : c.stored)
      EXPECT_EQ(controller.get(address), value) << c.name << ", register " << address;
  }
}

// ---- the program -----------------------------------------------------------------

// The program serves RTU over TCP where it says, with the command line's
// converter and gateway options, its stored-exception fault answering 11
// from a gateway and 4 from the controller, and its clamp; it prints its
// version; options that do not fit the link are usage errors.
TEST(ConverterProgram, ServesTheLinksAndQuirksItIsGiven) {
  const std::string program = ZAVRO_SIM_PROGRAM;
  {
    SimProgram sim(program +
                   " --rtu-over-tcp 0 --no-dynamics --fault stored-exception@28 "
                   "--clamp 37:1:5 --segment-split 2 --one-client");
    ASSERT_EQ(sim.endpoint.rfind("127.0.0.1:", 0), 0u) << sim.endpoint;
    RtuTcpPeer peer(sim.endpoint);
    EXPECT_EQ(peer.request(1, write_single_pdu(28, 2)), exception_pdu(6, 4));
    EXPECT_EQ(peer.request(1, read_pdu(28, 1)), (Bytes{3, 2, 0, 2})) << "not stored";
    EXPECT_EQ(peer.request(1, write_single_pdu(37, 9)), write_single_pdu(37, 9));
    EXPECT_EQ(peer.request(1, read_pdu(37, 1)), (Bytes{3, 2, 0, 5})) << "not clamped";
    RtuTcpPeer second(sim.endpoint);
    EXPECT_TRUE(closed_by_peer(second.fd(), milliseconds(kReplyWaitMs))) << "one client";
  }
  {
    SimProgram sim(program +
                   " --tcp 0 --no-dynamics --fault stored-exception@28 --tid-quirk plus-one");
    ASSERT_FALSE(sim.endpoint.empty());
    TcpPeer peer(sim.endpoint);
    send_all(peer.fd(), mbap_request(0x0101, write_single_pdu(28, 2)));
    EXPECT_EQ(hex(read_frame(peer.fd(), kReplyWaitMs, mbap_complete)),
              hex(mbap_reply(0x0102, exception_pdu(6, 11))));
  }
  {
    // An idle time a busy machine does not reach between the connect and
    // the request: the close must follow the silence, not the test's delay.
    SimProgram sim(program + " --tcp 0 --gateway-exception 10 --idle-close 1");
    ASSERT_FALSE(sim.endpoint.empty());
    TcpPeer peer(sim.endpoint);
    EXPECT_EQ(peer.request(1, read_pdu(59, 1)), exception_pdu(3, 10));
    EXPECT_TRUE(peer.closed_by_peer(milliseconds(6000))) << "idle client kept";
  }

  FILE* version = popen((program + " --version").c_str(), "r");
  ASSERT_NE(version, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, version), nullptr);
  EXPECT_EQ(pclose(version), 0);
  EXPECT_EQ(std::string(line).rfind("zavrosim ", 0), 0u) << line;

  const char* bad[] = {
      "--tcp 0 --rtu-over-tcp 0",
      "--rtu-over-tcp 70000",
      "--pty --segment-split 3",
      "--pty --one-client",
      "--rtu-over-tcp 0 --tid-quirk zero",
      "--tcp 0 --tid-quirk one",
      "--tcp 0 --gateway-exception 12",
      "--rtu-over-tcp 0 --gateway-exception 11",
      "--tcp 0 --segment-split 0",
      "--tcp 0 --segment-glue 0",
      "--tcp 0 --idle-close 0",
      "--tcp 0 --idle-close soon",
      "--pty --clamp 37:5:1",
      "--pty --clamp 37:1",
      "--pty --clamp 37:1:5:9",
      "--pty --clamp 70000:1:5",
  };
  for (const char* args : bad) {
    const std::string command = program + " " + args + " 2>/dev/null";
    const int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 64) << command;
  }
}

}  // namespace
