// The simulator's stated figures and options, each held where it alone can
// break: the pty backlog's 4 KiB, a partly written reply kept whole, the
// program's echoing adapter and its serial wire time, and what makes a TCP
// connection one at work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/protocol.h"
#include "sim/server_thread.h"
#include "sim/simulator.h"
#include "tests/sim_peer.h"

namespace {

using namespace sim_peer;
using Clock = std::chrono::steady_clock;

// What the simulator promises to keep of replies nobody reads, written out
// rather than taken from its constant, so that the constant is held to it.
constexpr std::size_t kStatedBacklog = 4096;

/// Reads and counts everything waiting on `fd` until it has been quiet for
/// `quiet_ms`.
std::size_t drain(int fd, int quiet_ms) {
  std::size_t total = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    pollfd in = {fd, POLLIN, 0};
    if (poll(&in, 1, quiet_ms) <= 0) return total;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

/// How many bytes a fresh raw pseudo-terminal holds from its master side
/// before a writer must wait, written `chunk` bytes a write as the simulator
/// writes its replies: what the kernel buffers on top of any backlog. (A
/// kernel's buffers hold less in small writes than in large ones.)
std::size_t pty_capacity(std::size_t chunk) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  char name[128];
  EXPECT_TRUE(grantpt(master) == 0 && unlockpt(master) == 0 &&
              ptsname_r(master, name, sizeof name) == 0);
  const int slave = open(name, O_RDWR | O_NOCTTY);
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  const std::vector<std::uint8_t> block(chunk, 0x55);
  std::size_t held = 0;
  // The kernel moves bytes to the reader's side in steps: keep writing until
  // nothing more goes in for a while.
  for (int quiet = 0; quiet < 5;) {
    const ssize_t n = write(master, block.data(), block.size());
    if (n > 0) {
      held += static_cast<std::size_t>(n);
      quiet = 0;
    } else {
      pollfd out = {master, POLLOUT, 0};
      poll(&out, 1, 20);
      ++quiet;
    }
  }
  close(slave);
  close(master);
  return held;
}

/// One spell of a master that sends without reading: the bytes waiting for
/// it once every request has been answered.
std::size_t bytes_waiting_after_a_flood(std::size_t reply_size, std::size_t capacity) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_pty(controller);
  RtuPeer peer(server->endpoint());
  peer.set_speed(B115200);
  constexpr int kPerBurst = 64;
  const Bytes burst = read_burst(kPerBurst);
  // Bursts paced so that each one's replies fall due (their wire time at
  // 115200 is under 1.5 ms) before the next: replies go into the pty until
  // it is full, then wait in the backlog. Enough of them to fill the pty and
  // twice the backlog, so the bound is what keeps the rest out; few enough
  // to end well inside the simulator's 200 ms of patience with a full pty,
  // after which it gives the whole backlog up.
  const std::size_t bursts = (capacity + 2 * kStatedBacklog) / (kPerBurst * reply_size) + 1;
  for (std::size_t i = 0; i < bursts; ++i) {
    EXPECT_EQ(write(peer.fd(), burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  for (auto seen = controller.stats().requests;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now_seen = controller.stats().requests;
    if (now_seen == seen) break;
    seen = now_seen;
  }
  EXPECT_EQ(controller.stats().requests, bursts * kPerBurst) << "a request was not taken in";
  return drain(peer.fd(), 300);
}

// A master that sends without reading finds at most what the
// pseudo-terminal holds, the stated 4 KiB backlog and a reply partly
// written when the spell ends.
TEST(SimulatorRules, PtyBacklogIsTheStatedFourKib) {
  const std::size_t reply_size =
      rtu_frame(1, expected_read(zsim::Controller(still_options()), 59, 1)).size();
  const std::size_t capacity = pty_capacity(reply_size);
  ASSERT_GT(capacity, 0u);
  // The bound holds in every spell. That a spell filled the backlog (more
  // waiting than the pty alone holds) shows the bound was tried; a busy
  // machine that held the spell past the simulator's patience gives the
  // backlog up before it is read, so such a spell is run again.
  bool filled = false;
  for (int spell = 0; spell < 3 && !filled; ++spell) {
    const std::size_t waiting = bytes_waiting_after_a_flood(reply_size, capacity);
    EXPECT_LE(waiting, capacity + kStatedBacklog + modbus::kMaxRtuFrame)
        << "pty capacity " << capacity;
    filled = waiting > capacity;
  }
  EXPECT_TRUE(filled) << "the backlog was never filled; the bound was not tried (pty capacity "
                      << capacity << ")";
}

// A reply the line took in part stays whole when older replies are dropped:
// what reaches the master is whole chunks, in order, never the front of one.
TEST(SimulatorRules, DroppingTheOldestKeepsAPartlyWrittenReplyWhole) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_NONBLOCK), 0);
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(fcntl(pipe_ends[1], F_SETPIPE_SZ, page), page);
  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < 4; ++i)
    chunks.push_back(Bytes(i == 0 ? page + page / 2 : 100, static_cast<std::uint8_t>(i + 1)));

  zsim::Outbox outbox;
  outbox.push(Clock::now(), chunks[0]);
  ASSERT_TRUE(outbox.flush(pipe_ends[1], false));
  ASSERT_FALSE(outbox.empty()) << "the first chunk should fill the pipe and wait in part";
  for (std::size_t i = 1; i < chunks.size(); ++i) outbox.push(Clock::now(), chunks[i]);
  outbox.drop_oldest(150);

  Bytes stream;
  std::uint8_t buf[4096];
  while (!outbox.empty()) {
    const ssize_t n = read(pipe_ends[0], buf, sizeof buf);
    if (n > 0) stream.insert(stream.end(), buf, buf + n);
    ASSERT_TRUE(outbox.flush(pipe_ends[1], false));
  }
  for (ssize_t n; (n = read(pipe_ends[0], buf, sizeof buf)) > 0;)
    stream.insert(stream.end(), buf, buf + n);
  close(pipe_ends[0]);
  close(pipe_ends[1]);

  std::size_t at = 0;
  for (const Bytes& chunk : chunks) {
    if (stream.size() - at >= chunk.size() &&
        std::equal(chunk.begin(), chunk.end(), stream.begin() + static_cast<long>(at)))
      at += chunk.size();
  }
  EXPECT_EQ(at, stream.size()) << "a chunk reached the line in part";
  EXPECT_GE(stream.size(), chunks[0].size()) << "the reply begun went missing";
}

// The program's --adapter-echo: the master's own request comes back first,
// then the reply.
TEST(SimulatorRules, ProgramWithAdapterEchoReturnsTheRequestFirst) {
  SimProgram sim(std::string(ZAVRO_SIM_PROGRAM) + " --pty --no-dynamics --adapter-echo");
  ASSERT_FALSE(sim.endpoint.empty());
  RtuPeer peer(sim.endpoint);
  const Bytes request = rtu_frame(1, read_pdu(59, 1));
  peer.send_raw(request);
  const Bytes got =
      read_frame(peer.fd(), kReplyWaitMs, [](const Bytes& b) { return b.size() >= 8u + 7u; });
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), request) << hex(got);
  ASSERT_EQ(got.size(), 15u) << hex(got);
  const Bytes reply(got.begin() + 8, got.end());
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(reply[1], 3);
  EXPECT_EQ(reply[2], 2);
  EXPECT_EQ(modbus_crc(Bytes(reply.begin(), reply.end() - 2)), reply[5] | (reply[6] << 8));
}

// --serial without --baud still takes the wire time of the device's default
// 9600 baud: a single write's echo comes no sooner than the request, the
// silence and the echo take on such a line (about 20 ms), where an instant
// one would read as the master's adapter echoing.
TEST(SimulatorRules, ProgramOnASerialDeviceKeepsTheDefaultWireTime) {
  WireEnds wire;
  SimProgram sim(std::string(ZAVRO_SIM_PROGRAM) + " --serial " + wire.path + " --no-dynamics");
  ASSERT_EQ(sim.endpoint, wire.path);
  const Bytes request = rtu_frame(1, write_single_pdu(28, 2));
  const auto wire_time = modbus::wire_time(9600, modbus::kBits8N1, request.size()) * 2 +
                         modbus::inter_frame_silence(9600, modbus::kBits8N1);
  const auto sent = Clock::now();
  ASSERT_EQ(write(wire.far, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const Bytes echo = read_frame(wire.far, kReplyWaitMs, rtu_reply_complete);
  const auto took = Clock::now() - sent;
  EXPECT_EQ(echo, request) << hex(echo);
  // The simulator's clock starts when the request is in, after it was sent.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(took).count(),
            (wire_time - std::chrono::milliseconds(1)).count());
  close(wire.far);
}

// A connection becomes one at work by a valid request, not by any bytes:
// twenty that send a fragment and wait do not push out the working master.
TEST(SimulatorRules, FragmentsDoNotMakeAConnectionOneThatSpoke) {
  zsim::Controller controller(still_options());
  auto server = zsim::serve_tcp(controller);
  TcpPeer worker(server->endpoint());
  ASSERT_EQ(worker.request(1, read_pdu(59, 1)), expected_read(controller, 59, 1));
  std::vector<std::unique_ptr<TcpPeer>> fragments;
  const std::uint8_t fragment[3] = {0x12, 0x34, 0x00};
  for (int i = 0; i < 20; ++i) {
    fragments.push_back(std::make_unique<TcpPeer>(server->endpoint()));
    ASSERT_EQ(send(fragments.back()->fd(), fragment, sizeof fragment, MSG_NOSIGNAL), 3);
    // Let the fragment be read before the next connection makes room.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(worker.request(1, read_pdu(17, 1)), expected_read(controller, 17, 1))
      << "the working master was closed to make room";
}

}  // namespace
