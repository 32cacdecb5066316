/*
 * Checks the engine's traffic counters, its queue timers, its static UDP and stream socket
 * helpers, the frame length reader and the datagram socket. Engine, timer and datagram socket
 * objects are created and used on the main queue through onMain, while the test thread moves the
 * virtual clock and reads results from atomics. The socket tests use real kernel sockets on
 * loopback or a socketpair, so ports and errors come from the operating system. Descriptors
 * returned by the helpers belong to the test, except the one handed to DatagramSocket.
 */
#include "commons/io/io_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "commons/io/tcp_client.h"
#include "fakes/packet_server.h"
#include "io_test_support.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {
namespace {

using io_testing::Blob;
using io_testing::IoFixture;
using io_testing::PlainUdp;
using zorva::testing::waitFor;

class IoEngineTest : public IoFixture {};

TEST_F(IoEngineTest, CountersAddUpAndResetTogether) {
  onMain([&] {
    IoEngine& e = *engine_;
    EXPECT_TRUE(e.isValid());
    EXPECT_EQ(main_, e.queueId());
    EXPECT_TRUE(e.pingSupported());
    e.set_priorities();
    // The flag decides whether the bytes also enter the counted total. The return value is the
    // counted part of this call alone: 100 with true, 0 with false, while the plain total takes
    // both, 100 + 50 = 150.
    EXPECT_EQ(100u, e.onBytesSent(100, true));
    EXPECT_EQ(0u, e.onBytesSent(50, false));
    EXPECT_EQ(0u, e.onBytesReceived(70000, false));
    EXPECT_EQ(30u, e.onBytesReceived(30, true));
    EXPECT_EQ(0u, e.onBytesReceived(70000, false));
    e.countRefusedDatagram();
    e.countOtherEvent();
    e.countOtherEvent();
    EXPECT_EQ(150u, e.sentBytes());
    EXPECT_EQ(100u, e.countedSentBytes());
    EXPECT_EQ(2u, e.sentCount());
    // The plain total is 70000 + 30 + 70000 and does not wrap at 16 bits. The last size below
    // does, and keeps 70000 - 65536 = 4464.
    EXPECT_EQ(140030u, e.receivedBytes());
    EXPECT_EQ(30u, e.countedReceivedBytes());
    EXPECT_EQ(3u, e.receivedCount());
    EXPECT_EQ(70000 % 65536, e.lastReceivedSize());
    EXPECT_EQ(1u, e.refusedDatagrams());
    EXPECT_EQ(2u, e.otherEvents());
    e.resetStats();
    for (uint64_t v :
         {e.sentBytes(), e.countedSentBytes(), e.sentCount(), e.receivedBytes(),
          e.countedReceivedBytes(), e.receivedCount(), static_cast<uint64_t>(e.lastReceivedSize()),
          e.refusedDatagrams(), e.otherEvents()}) {
      EXPECT_EQ(0u, v);
    }
  });
}

TEST_F(IoEngineTest, PeriodicTimerFiresOnEachIntervalNotBefore) {
  // Atomic because the callback runs on the engine's queue while this thread reads the count.
  std::atomic<int> fired{0};
  std::unique_ptr<QueueTimer> timer;
  onMain([&] { timer = engine_->createTimer([&](QueueTimer&) { fired++; }, 100, true); });
  // One tick short of the interval must not fire; the next tick lands exactly on 100 and must.
  xpal_vclock_advance(99);
  EXPECT_EQ(0, fired);
  xpal_vclock_advance(1);
  EXPECT_EQ(1, fired);
  xpal_vclock_advance(100);
  EXPECT_EQ(2, fired);
  // The new interval replaces the old one and counts from this moment, so nothing fires at 100 or
  // 200 ticks from here, only at 300.
  onMain([&] { timer->reschedule(300); });
  xpal_vclock_advance(299);
  EXPECT_EQ(2, fired);
  xpal_vclock_advance(1);
  EXPECT_EQ(3, fired);
  onMain([&] { timer->cancel(); });
  xpal_vclock_advance(1000);
  EXPECT_EQ(3, fired);
  // Destroyed on the queue that runs its callback, so that destruction cannot overlap a firing.
  onMain([&] { timer.reset(); });
}

TEST_F(IoEngineTest, OneShotTimerWaitsForRescheduleAndFiresOnce) {
  std::atomic<int> fired{0};
  std::unique_ptr<QueueTimer> timer;
  onMain([&] { timer = engine_->createTimer([&](QueueTimer&) { fired++; }, 10, false); });
  xpal_vclock_advance(1000);
  EXPECT_EQ(0, fired) << "a one-shot timer starts unarmed";
  // The 50 given here is the delay that counts, not the 10 from creation: nothing at 49, one
  // firing at 50 and no repeat in the 1000 after it.
  onMain([&] { timer->reschedule(50); });
  xpal_vclock_advance(49);
  EXPECT_EQ(0, fired);
  xpal_vclock_advance(1);
  EXPECT_EQ(1, fired);
  xpal_vclock_advance(1000);
  EXPECT_EQ(1, fired);
  onMain([&] { timer.reset(); });
}

TEST_F(IoEngineTest, TimerDestroyedInsideItsCallbackNeverFiresAgain) {
  std::atomic<int> fired{0};
  std::unique_ptr<QueueTimer> timer;
  onMain([&] {
    // The callback resets the pointer that owns the very timer running it, so the timer must not
    // be touched after the callback returns. The first firing comes at 10; the clock goes on to
    // 100, leaving room for nine more that must not happen.
    timer = engine_->createTimer(
        [&](QueueTimer&) {
          fired++;
          timer.reset();
        },
        10, true);
  });
  xpal_vclock_advance(100);
  EXPECT_EQ(1, fired);
}

TEST_F(IoEngineTest, BindWalksUpwardPastTakenPorts) {
  // Two taken ports in a row, the third one free.
  std::unique_ptr<PlainUdp> a;
  std::unique_ptr<PlainUdp> b;
  uint16_t first = 0;
  // Each try takes a port from the kernel and the one above it, then tests the third with a probe
  // that closes at the end of the iteration. The new socket for a is made before the old one is
  // released, so a failed try does not get the same port again.
  for (int i = 0; i < 50 && first == 0; ++i) {
    a = std::make_unique<PlainUdp>();
    // The highest start accepted is 65532, which keeps start + 2 at 65534, inside the 16-bit port
    // range.
    if (a->port >= 65533) continue;
    b = std::make_unique<PlainUdp>(a->port + 1);
    PlainUdp probe(a->port + 2);
    if (b->ok() && probe.ok()) first = a->port;
  }
  ASSERT_NE(0, first);
  std::string ip = "127.0.0.1";
  uint16_t port = first;
  const uint64_t logs = base::logRequestCount();
  // The port is an in/out argument: attempts at first and first + 1 fail, the third succeeds, and
  // the port really bound is written back.
  const int fd = IoEngine::bindUdpSocket(AF_INET, ip, port, 3, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(first + 2, port);
  EXPECT_EQ("127.0.0.1", ip);
  EXPECT_EQ(2u, base::logRequestCount() - logs) << "one warning per taken port";
  IoEngine::closeSocket(fd);

  // Out of attempts before the free one.
  ip = "127.0.0.1";
  port = first;
  EXPECT_EQ(-1, IoEngine::bindUdpSocket(AF_INET, ip, port, 2, nullptr));
}

TEST_F(IoEngineTest, BindWithoutAttemptsFailsSilently) {
  std::string ip;
  uint16_t port = 0;
  const uint64_t logs = base::logRequestCount();
  // With zero attempts no bind is tried, so there is no taken port to warn about and the log count
  // stays put.
  EXPECT_EQ(-1, IoEngine::bindUdpSocket(AF_INET, ip, port, 0, nullptr));
  EXPECT_EQ(logs, base::logRequestCount());
}

TEST_F(IoEngineTest, BindOfPortZeroWritesTheChosenAddressBack) {
  struct Case {
    int family;
    std::string ip;
    std::string expect_ip;
  } cases[] = {
      {AF_INET, "", "0.0.0.0"},
      {AF_INET, "127.0.0.1", "127.0.0.1"},
      {AF_INET6, "::1", "::1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // A copy, because the call overwrites the address with the one the socket ended up bound to.
    std::string ip = c.ip;
    uint16_t port = 0;
    const int fd = IoEngine::bindUdpSocket(c.family, ip, port, 1, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.expect_ip, ip);
    EXPECT_NE(0, port);
    IoEngine::closeSocket(fd);
  }
  std::string bad = "not-an-ip";
  uint16_t port = 0;
  EXPECT_EQ(-1, IoEngine::bindUdpSocket(AF_INET, bad, port, 1, nullptr));
}

TEST_F(IoEngineTest, DeviceBindingNeedsAKnownInterface) {
  EXPECT_EQ(-1, IoEngine::createUdpSocket(AF_INET, "no-such-if0"));
  const int fd = IoEngine::createUdpSocket(AF_INET, "lo");
  // The kernel may refuse device binding to this process, which says nothing about the helper, so
  // the test is skipped instead of failed.
  if (fd < 0) GTEST_SKIP() << "binding to a device is not permitted here";
  IoEngine::closeSocket(fd);
}

TEST_F(IoEngineTest, ClosingAnInvalidDescriptorOnlyLogs) {
  const uint64_t logs = base::logRequestCount();
  IoEngine::closeSocket(-1);
  EXPECT_EQ(logs + 1, base::logRequestCount());
}

// The total length in the prefix includes the prefix and 4 header bytes. A body of 32761 gives
// 32761 + 4 + 2 = 32767, the largest the 15-bit short form holds; one byte more needs the third
// prefix byte and gives 32762 + 4 + 3 = 32769.
TEST_F(IoEngineTest, PacketsOnStreamsUseTheShortOrLongLengthForm) {
  struct Case {
    size_t body;
    size_t prefix;
  } cases[] = {{0, 2}, {100, 2}, {32767 - 6, 2}, {32767 - 5, 3}, {100000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    int size = 1 << 20;
    // One thread sends the whole frame and only then reads it, so up to 100007 bytes have to fit
    // in the socket buffers or the send could not finish.
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    Blob message(0x1234, 0x5678, std::string(c.body, 'q'));
    const size_t total = c.body + 4 + c.prefix;
    ASSERT_EQ(static_cast<ssize_t>(total), IoEngine::sendPacketOnStream(pair[0], message));
    std::string got;
    char buf[65536];
    // A stream keeps no message borders, and the largest frame exceeds buf, so it takes at least
    // two reads.
    while (got.size() < total) {
      ssize_t n = ::recv(pair[1], buf, sizeof(buf), 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(got.data());
    EXPECT_EQ(static_cast<int>(total), packetFrameLength(bytes, got.size()));
    uint16_t service = 0;
    uint16_t uri = 0;
    std::string body;
    ASSERT_TRUE(io_testing::parseFrame(bytes, got.size(), service, uri, body));
    EXPECT_EQ(0x1234, service);
    EXPECT_EQ(0x5678, uri);
    EXPECT_EQ(message.body, body);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// The result is the full frame length, 0 when more prefix bytes are needed, or -1 when the length
// is below prefix + 4. The top bit of the second byte marks the long form, whose third byte
// supplies the bits from 15 up: 00 80 01 reads as 1 << 15 = 0x8000.
TEST(PacketFrameLengthTest, ReadsBothLengthFormsAndRejectsImpossibleOnes) {
  struct Case {
    std::vector<uint8_t> bytes;
    int expect;
  } cases[] = {
      {{}, 0},
      {{0x06}, 0},
      {{0x06, 0x00}, 6},  // header-only message
      {{0x06, 0x00, 1, 0, 2, 0}, 6},
      {{0x05, 0x00, 1, 0, 2}, -1},  // shorter than its own header
      {{0x00, 0x00}, -1},
      {{0xff, 0x7f}, 0x7fff},  // complete prefix, frame not yet
      {{0x00, 0x80}, 0},       // long form needs its third byte
      {{0x00, 0x80, 0x01}, 0x8000},
      {{0x07, 0x80, 0x00}, 7},   // long form of a short frame
      {{0x06, 0x80, 0x00}, -1},  // long form below prefix + 4
      {{0xff, 0xff, 0xff}, 0x7fffff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expect, packetFrameLength(c.bytes.data(), c.bytes.size()))
        << ::testing::PrintToString(c.bytes);
  }
}

TEST_F(IoEngineTest, DatagramSocketDeliversOnItsQueueAndMayBeDestroyedByItsHandler) {
  std::atomic<int> received{0};
  std::atomic<bool> on_main{false};
  std::unique_ptr<DatagramSocket> socket;
  PlainUdp sender;
  uint16_t port = 0;
  onMain([&] {
    std::string ip = "127.0.0.1";
    int fd = IoEngine::bindUdpSocket(AF_INET, ip, port, 1, nullptr);
    socket = std::make_unique<DatagramSocket>(
        fd, 1536,
        [&](const uint8_t*, size_t length, const ip::sockaddr_t& source) {
          // Recorded here and asserted on the test thread after the wait.
          on_main = xpal_mpq_this() == main_;
          EXPECT_EQ(sender.port, ip::addressPort(source));
          EXPECT_EQ(3u, length);
          received++;
          // Last in the handler, so no captured reference is used once the socket that was given
          // this closure is gone.
          socket.reset();
        },
        [](int, int) {}, main_);
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // bindUdpSocket wrote the kernel's choice into port; onMain returns after its function ran, so
  // the value is ready here.
  to.sin_port = htons(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(3, ::sendto(sender.fd, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  }
  ASSERT_TRUE(waitFor([&] { return received > 0; }));
  EXPECT_TRUE(on_main);
  // All three datagrams sat in the socket before the first was read, so a
  // delivery that went on after the handler destroyed the socket would have
  // run in that same task or in one already posted; once the main queue is
  // idle, no later task can read a closed socket.
  onMain([] {});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, received.load());
}

}  // namespace
}  // namespace zorva::commons
