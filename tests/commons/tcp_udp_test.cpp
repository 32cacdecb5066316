#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commons/helpers.h"
#include "commons/io/io_engine.h"
#include "commons/io/tcp_client.h"
#include "commons/io/udp_server.h"
#include "fakes/hung_listener.h"
#include "fakes/packet_server.h"
#include "io_test_support.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {
namespace {

using io_testing::Blob;
using io_testing::IoFixture;
using io_testing::parseFrame;
using io_testing::PlainUdp;
using zorva::testing::HungListener;
using zorva::testing::PacketServer;
using zorva::testing::waitFor;

constexpr uint16_t kService = 7;
constexpr uint16_t kUri = 21;

// ---- TCP client ---------------------------------------------------------------------

// What a client's callbacks saw; written on the main queue, read anywhere.
struct TcpRecorder {
  mutable std::mutex mu;
  std::vector<bool> connects;
  std::vector<std::string> bodies;  // body of each frame received; "<close>" for length 0
  int closes = 0;
  int keep_alives = 0;

  size_t connectCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return connects.size();
  }
  size_t bodyCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return bodies.size();
  }
  int closeCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return closes;
  }
  int keepAliveCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return keep_alives;
  }
};

TcpClientCallbacks recordingCallbacks(TcpRecorder& r, bool with_close = true) {
  TcpClientCallbacks cb;
  cb.onConnect = [&r](tcp_client*, bool ok) {
    std::lock_guard<std::mutex> lk(r.mu);
    r.connects.push_back(ok);
  };
  cb.frameLength = packetFrameLength;
  cb.onData = [&r](tcp_client*, const uint8_t* data, size_t length) {
    std::string body = "<close>";
    uint16_t service = 0;
    uint16_t uri = 0;
    if (length > 0 && !parseFrame(data, length, service, uri, body)) body = "<bad>";
    std::lock_guard<std::mutex> lk(r.mu);
    r.bodies.push_back(body);
  };
  if (with_close) {
    cb.onClose = [&r](tcp_client*) {
      std::lock_guard<std::mutex> lk(r.mu);
      r.closes++;
    };
  }
  cb.onKeepAlive = [&r](tcp_client*) {
    std::lock_guard<std::mutex> lk(r.mu);
    r.keep_alives++;
  };
  return cb;
}

class TcpClientTest : public IoFixture {
 protected:
  void cleanup() override { client_.reset(); }

  void makeClient(uint16_t port, const TcpClientCallbacks& cb, bool timeout_check = false) {
    onMain([&] {
      client_ = engine_->createTcpClient(ip::parseAddress("127.0.0.1", port), cb, timeout_check);
    });
  }
  bool connect() {
    return onMainGet<bool>([&] { return client_->connect(); });
  }
  int send(const Blob& b) {
    return onMainGet<int>([&] { return client_->sendMessage(b); });
  }

  // Outlive the client: its callbacks record here until TearDown drops it.
  TcpRecorder r;
  PacketServer server_;
  std::unique_ptr<tcp_client> client_;
};

TEST_F(TcpClientTest, ExchangesFramedPacketsOfEveryLengthForm) {
  server_.setHandler(kService, kUri, PacketServer::echo());
  makeClient(server_.tcpPort(), recordingCallbacks(r));
  onMain([&] {
    ASSERT_TRUE(client_->connect());
    // The result comes later, from the queue.
    EXPECT_EQ(tcp_client::kConnecting, client_->state());
    EXPECT_FALSE(client_->isConnected());
  });
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 1; }));
  EXPECT_TRUE(onMainGet<bool>([&] { return client_->isConnected(); }));
  const std::vector<std::string> bodies = {"", "hello", std::string(32761, 'a'),
                                           std::string(32762, 'b'), std::string(200000, 'c')};
  uint64_t sent = 0;
  for (const auto& body : bodies) {
    ASSERT_EQ(0, send(Blob(kService, kUri, body)));
    const size_t framed = body.size() + 4 + (body.size() + 6 > 0x7fff ? 3 : 2);
    sent += framed + 40;
  }
  ASSERT_TRUE(waitFor([&] { return r.bodyCount() == bodies.size(); }));
  {
    std::lock_guard<std::mutex> lk(r.mu);
    EXPECT_TRUE(r.bodies == bodies);
  }
  onMain([&] {
    EXPECT_EQ(sent, engine_->sentBytes());
    EXPECT_EQ(0u, engine_->countedSentBytes());
    EXPECT_EQ(bodies.size(), engine_->receivedCount());
  });
  EXPECT_EQ(bodies.size(), server_.packetCount(kService, kUri));
}

// Small frames must not wait for the peer's (delayed) acknowledgement of the
// previous one.
TEST_F(TcpClientTest, ConnectionsSendWithoutNagleDelay) {
  makeClient(server_.tcpPort(), recordingCallbacks(r));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 1; }));
  const int fd = onMainGet<int>([&] { return client_->fd(); });
  ASSERT_GE(fd, 0);
  int value = 0;
  socklen_t len = sizeof(value);
  ASSERT_EQ(0, ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len));
  EXPECT_NE(0, value);
}

TEST_F(TcpClientTest, FramesSplitAnywhereAreReassembled) {
  makeClient(server_.tcpPort(), recordingCallbacks(r));
  onMain([&] { client_->enableCounting(); });
  ASSERT_TRUE(connect());
  ASSERT_TRUE(server_.waitForConnections(1));
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 1; }));
  std::vector<uint8_t> bytes;
  for (const std::string& body : {std::string("x"), std::string(), std::string(40000, 'l')}) {
    auto f = zorva::testing::makeFrame(
        9, 9, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  // A short frame in the long form too.
  auto lf = zorva::testing::makeFrame(9, 9, {}, true);
  bytes.insert(bytes.end(), lf.begin(), lf.end());
  const int conn = server_.lastConnection();
  for (size_t off = 0; off < bytes.size();) {
    const size_t n = std::min<size_t>(off % 7 + 1, bytes.size() - off);
    ASSERT_TRUE(server_.injectTcp(conn, {bytes.begin() + off, bytes.begin() + off + n}));
    off += n;
    if (off > 64) {
      ASSERT_TRUE(server_.injectTcp(conn, {bytes.begin() + off, bytes.end()}));
      break;
    }
  }
  ASSERT_TRUE(waitFor([&] { return r.bodyCount() == 4; }));
  std::lock_guard<std::mutex> lk(r.mu);
  EXPECT_EQ((std::vector<std::string>{"x", "", std::string(40000, 'l'), ""}), r.bodies);
  onMain([&] { EXPECT_EQ(engine_->receivedBytes(), engine_->countedReceivedBytes()); });
}

TEST_F(TcpClientTest, CorruptLengthPrefixClosesTheConnection) {
  makeClient(server_.tcpPort(), recordingCallbacks(r));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(server_.waitForConnections(1));
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 1; }));
  // Claims 5 bytes: shorter than its own header.
  ASSERT_TRUE(server_.injectTcp(server_.lastConnection(), {0x05, 0x00, 1, 0, 2, 0, 0}));
  ASSERT_TRUE(waitFor([&] { return r.closeCount() == 1; }));
  EXPECT_EQ(0u, r.bodyCount());
  EXPECT_TRUE(onMainGet<bool>([&] { return client_->hasNoSocket(); }));
}

TEST_F(TcpClientTest, PeerCloseIsReportedAndTheClientReconnects) {
  server_.setHandler(kService, kUri, PacketServer::echo());
  makeClient(server_.tcpPort(), recordingCallbacks(r));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 1; }));
  // The client can see its connect complete before the server accepted it.
  ASSERT_TRUE(server_.waitForConnections(1));
  server_.closeAllConnections();
  ASSERT_TRUE(waitFor([&] { return r.closeCount() == 1; }));
  EXPECT_EQ(std::vector<std::string>{"<close>"}, r.bodies);
  EXPECT_EQ(tcp_client::kIdle, onMainGet<int>([&] { return client_->state(); }));
  EXPECT_EQ(-1, send(Blob(kService, kUri, "lost")));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 2; }));
  ASSERT_EQ(0, send(Blob(kService, kUri, "again")));
  ASSERT_TRUE(waitFor([&] { return r.bodyCount() == 2; }));
  EXPECT_EQ("again", r.bodies[1]);
  EXPECT_EQ(2, server_.connectionsAccepted());
}

TEST_F(TcpClientTest, ConnectWhileBusyStartsNothingNew) {
  server_.setHandler(kService, kUri, PacketServer::echo());
  makeClient(server_.tcpPort(), recordingCallbacks(r));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(connect());
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 1; }));
  ASSERT_TRUE(connect());
  // A new attempt would have left the client connecting again.
  EXPECT_EQ(tcp_client::kConnected, onMainGet<int>([&] { return client_->state(); }));
  // The first connection still carries a round trip begun after the call,
  // and no second result came before its answer.
  ASSERT_EQ(0, send(Blob(kService, kUri, "still")));
  ASSERT_TRUE(waitFor([&] { return r.bodyCount() == 1; }));
  EXPECT_EQ("still", r.bodies[0]);
  EXPECT_EQ(1u, r.connectCount());
  EXPECT_EQ(1, server_.connectionsAccepted());
}

TEST_F(TcpClientTest, ConnectTimesOutAfterTwoSecondsOnTheVirtualClock) {
  HungListener hung;
  makeClient(hung.tcpPort(), recordingCallbacks(r));
  ASSERT_TRUE(connect());
  // The listener never answers, so the kernel has nothing to report: only
  // the virtual clock ends the attempt, not a moment before its deadline.
  EXPECT_EQ(tcp_client::kConnecting, onMainGet<int>([&] { return client_->state(); }));
  xpal_vclock_advance(1999);
  EXPECT_EQ(0, r.closeCount());
  xpal_vclock_advance(1);
  EXPECT_EQ(1, r.closeCount());
  EXPECT_EQ(0u, r.connectCount());
  EXPECT_TRUE(onMainGet<bool>([&] { return client_->hasNoSocket(); }));
}

TEST_F(TcpClientTest, IdleConnectionTimesOutOnTheTickAndReconnects) {
  server_.setSilent(true);
  makeClient(server_.tcpPort(), recordingCallbacks(r), true);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 1; }));
  // The tick runs every 500 s: nothing happens a millisecond before it.
  xpal_vclock_advance(499999);
  EXPECT_EQ(1u, r.connectCount());
  EXPECT_EQ(0, r.keepAliveCount());
  xpal_vclock_advance(1);
  EXPECT_EQ(1, r.keepAliveCount());
  // It gave up the connection and reconnected at once.
  ASSERT_TRUE(server_.waitForConnections(2));
  ASSERT_TRUE(waitFor([&] { return r.connectCount() == 3; }));
  std::lock_guard<std::mutex> lk(r.mu);
  EXPECT_EQ((std::vector<bool>{true, false, true}), r.connects);
}

TEST_F(TcpClientTest, TickSendsNoKeepAliveWhileConnecting) {
  HungListener hung;
  makeClient(hung.tcpPort(), recordingCallbacks(r), true);
  xpal_vclock_advance(499999);
  ASSERT_TRUE(connect());
  xpal_vclock_advance(1);
  EXPECT_EQ(0, r.keepAliveCount());
  EXPECT_EQ(0u, r.connectCount());
  EXPECT_EQ(tcp_client::kConnecting, onMainGet<int>([&] { return client_->state(); }));
}

TEST_F(TcpClientTest, ErrorWithoutOnCloseDeletesTheClientLater) {
  uint16_t port = 0;
  {
    PacketServer gone;
    port = gone.tcpPort();
  }
  auto token = std::make_shared<int>(0);
  {
    TcpClientCallbacks cb = recordingCallbacks(r, false);
    cb.reserved = [token] {};
    makeClient(port, cb);
  }
  ASSERT_EQ(2, token.use_count()) << "the client's callbacks hold the token";
  ASSERT_TRUE(connect());
  // The client owns itself now.
  onMain([&] { (void)client_.release(); });
  ASSERT_TRUE(waitFor([&] { return token.use_count() == 1; }));
}

TEST_F(TcpClientTest, ErrorWithOnCloseKeepsTheClient) {
  uint16_t port = 0;
  {
    PacketServer gone;
    port = gone.tcpPort();
  }
  makeClient(port, recordingCallbacks(r));
  ASSERT_TRUE(connect());
  ASSERT_TRUE(waitFor([&] { return r.closeCount() == 1; }));
  EXPECT_TRUE(onMainGet<bool>([&] { return client_ && client_->hasNoSocket(); }));
}

TEST_F(TcpClientTest, ClientReleasedInsideOnDataIsNotTouchedAgain) {
  server_.setHandler(kService, kUri, [](const PacketServer::Packet& p) {
    return std::vector<PacketServer::Reply>{{p.frame}, {p.frame}, {p.frame}};
  });
  std::atomic<int> frames{0};
  TcpClientCallbacks cb;
  cb.frameLength = packetFrameLength;
  std::atomic<bool> connected{false};
  cb.onConnect = [&](tcp_client*, bool ok) { connected = ok; };
  cb.onData = [&](tcp_client*, const uint8_t*, size_t) {
    frames++;
    client_.reset();
  };
  makeClient(server_.tcpPort(), cb);
  ASSERT_TRUE(connect());
  ASSERT_TRUE(waitFor([&] { return connected.load(); }));
  ASSERT_EQ(0, send(Blob(kService, kUri, "three")));
  ASSERT_TRUE(waitFor([&] { return frames > 0; }));
  // The server sees the connection close once the released client has closed
  // its socket; after that no delivery can reach it, and an idle main queue
  // holds none that started before.
  ASSERT_TRUE(waitFor([&] { return !server_.isOpen(server_.lastConnection()); }));
  onMain([] {});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, frames.load());
}

// ---- UDP server ------------------------------------------------------------------------

struct UdpRecorder {
  mutable std::mutex mu;
  std::vector<std::pair<std::string, ip::sockaddr_t>> datagrams;
  std::vector<int> errors;
  bool accept = true;

  size_t count() const {
    std::lock_guard<std::mutex> lk(mu);
    return datagrams.size();
  }
  size_t errorCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return errors.size();
  }
};

UdpServerCallbacks udpCallbacks(UdpRecorder& r, bool with_error = true) {
  UdpServerCallbacks cb;
  cb.onReceive = [&r](udp_server*, const ip::sockaddr_t& from, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lk(r.mu);
    r.datagrams.emplace_back(std::string(reinterpret_cast<const char*>(data), length), from);
    return r.accept;
  };
  if (with_error) {
    cb.onError = [&r](udp_server*, int code) {
      std::lock_guard<std::mutex> lk(r.mu);
      r.errors.push_back(code);
    };
  }
  return cb;
}

class UdpServerTest : public IoFixture {
 protected:
  void cleanup() override { server_.reset(); }

  void makeServer(const UdpServerCallbacks& cb) {
    onMain([&] { server_ = engine_->createUdpServer(cb); });
  }
  bool bind(uint16_t port = 0, uint32_t attempts = 1) {
    return onMainGet<bool>([&] { return server_->bind(AF_INET, "127.0.0.1", port, attempts); });
  }
  uint16_t localPort() {
    return onMainGet<uint16_t>([&] { return ip::addressPort(server_->localAddress()); });
  }
  void sendTo(const PlainUdp& from, uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::sendto(from.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)));
  }

  UdpRecorder r;  // outlives the server
  std::unique_ptr<udp_server> server_;
};

TEST_F(UdpServerTest, ExchangesPacketsWithThePacketServer) {
  PacketServer peer;
  peer.setHandler(kService, kUri, PacketServer::echo());
  makeServer(udpCallbacks(r));
  ASSERT_TRUE(bind());
  EXPECT_TRUE(onMainGet<bool>([&] { return server_->isOpen(); }));
  const ip::sockaddr_t to = ip::parseAddress("127.0.0.1", peer.udpPort());
  uint32_t packed = 0;
  ASSERT_EQ(0, onMainGet<int>(
                   [&] { return server_->sendPacket(to, Blob(kService, kUri, "ping"), packed); }));
  EXPECT_EQ(10u, packed);
  ASSERT_EQ(0, onMainGet<int>([&] { return server_->sendPacket(to, Blob(kService, kUri)); }));
  ASSERT_TRUE(waitFor([&] { return r.count() == 2; }));
  {
    std::lock_guard<std::mutex> lk(r.mu);
    uint16_t service = 0;
    uint16_t uri = 0;
    std::string body;
    ASSERT_TRUE(parseFrame(reinterpret_cast<const uint8_t*>(r.datagrams[0].first.data()),
                           r.datagrams[0].first.size(), service, uri, body));
    EXPECT_EQ("ping", body);
    EXPECT_TRUE(ip::isSameSocketAddress(to, r.datagrams[0].second));
    EXPECT_EQ(6u, r.datagrams[1].first.size());
  }
  onMain([&] {
    EXPECT_EQ(10u + 28 + 6 + 28, engine_->sentBytes());
    EXPECT_EQ(10u + 28 + 6 + 28, engine_->receivedBytes());
  });
  ASSERT_EQ(2u, peer.packetCount());
  EXPECT_EQ(localPort(),
            ntohs(reinterpret_cast<const sockaddr_in*>(&peer.packets()[0].peer)->sin_port));
}

TEST_F(UdpServerTest, BindWalksPastTakenPorts) {
  std::unique_ptr<PlainUdp> a;
  std::unique_ptr<PlainUdp> b;
  uint16_t first = 0;
  for (int i = 0; i < 50 && first == 0; ++i) {
    a = std::make_unique<PlainUdp>();
    if (a->port >= 65533) continue;
    b = std::make_unique<PlainUdp>(a->port + 1);
    PlainUdp probe(a->port + 2);
    if (b->ok() && probe.ok()) first = a->port;
  }
  ASSERT_NE(0, first);
  makeServer(udpCallbacks(r));
  ASSERT_FALSE(bind(first, 2));
  ASSERT_TRUE(bind(first, 3));
  EXPECT_EQ(first + 2, localPort());
}

TEST_F(UdpServerTest, DatagramsOverTheMtuAreCountedAndDropped) {
  makeServer(udpCallbacks(r));
  ASSERT_TRUE(bind());
  PlainUdp sender;
  sendTo(sender, localPort(), std::string(1501, 'x'));
  sendTo(sender, localPort(), std::string(1500, 'y'));
  ASSERT_TRUE(waitFor([&] { return r.count() == 1; }));
  EXPECT_EQ(1500u, r.datagrams[0].first.size());
  onMain([&] {
    EXPECT_EQ(1529u + 1528u, engine_->receivedBytes());
    EXPECT_EQ(2u, engine_->receivedCount());
  });
}

TEST_F(UdpServerTest, RefusedDatagramsAreCounted) {
  r.accept = false;
  makeServer(udpCallbacks(r));
  ASSERT_TRUE(bind());
  PlainUdp sender;
  sendTo(sender, localPort(), "no");
  ASSERT_TRUE(waitFor([&] { return r.count() == 1; }));
  EXPECT_EQ(1u, onMainGet<uint64_t>([&] { return engine_->refusedDatagrams(); }));
}

TEST_F(UdpServerTest, SocketErrorsGoToOnErrorOrCloseTheServer) {
  for (bool with_error : {true, false}) {
    SCOPED_TRACE(with_error);
    UdpRecorder errors;  // outlives the server, which is dropped below
    makeServer(udpCallbacks(errors, with_error));
    ASSERT_TRUE(bind());
    // A connected socket hears of the port-unreachable reply to its datagram.
    uint16_t closed_port = 0;
    {
      PlainUdp gone;
      closed_port = gone.port;
    }
    const ip::sockaddr_t dead = ip::parseAddress("127.0.0.1", closed_port);
    const int fd = onMainGet<int>([&] { return server_->fd(); });
    ASSERT_EQ(0, ::connect(fd, &dead.sa, sizeof(dead.v4)));
    ASSERT_EQ(0, onMainGet<int>([&] { return server_->send(dead, "x", 1); }));
    if (with_error) {
      ASSERT_TRUE(waitFor([&] { return errors.errorCount() == 1; }));
      EXPECT_EQ(ECONNREFUSED, errors.errors[0]);
      EXPECT_TRUE(onMainGet<bool>([&] { return server_->isOpen(); }));
    } else {
      ASSERT_TRUE(waitFor([&] { return !onMainGet<bool>([&] { return server_->isOpen(); }); }));
      EXPECT_EQ(fd, onMainGet<int>([&] { return server_->fd(); })) << "the value stays";
    }
    onMain([&] { server_.reset(); });
  }
}

TEST_F(UdpServerTest, SocketOptionsApply) {
  makeServer(udpCallbacks(r));
  ASSERT_TRUE(bind());
  onMain([&] {
    EXPECT_EQ(0, server_->setBufferSize(256 * 1024));
    EXPECT_EQ(0, server_->setTos(true));
    int tos = 0;
    socklen_t len = sizeof(tos);
    ASSERT_EQ(0, getsockopt(server_->fd(), IPPROTO_IP, IP_TOS, &tos, &len));
    EXPECT_EQ(160, tos & 0xfc);
    EXPECT_EQ(0, server_->setTos(false));
    server_->close();
    // The descriptor is closed: both options fail with its error.
    EXPECT_EQ(-EBADF, server_->setBufferSize(1024));
    EXPECT_EQ(-EBADF, server_->setTos(true));
  });
}

TEST_F(UdpServerTest, BindToDeviceNeedsADeviceName) {
  makeServer(udpCallbacks(r));
  EXPECT_FALSE(onMainGet<bool>([&] { return server_->bindToDevice("", AF_INET, 1); }));
  EXPECT_FALSE(onMainGet<bool>([&] { return server_->bindToDevice("no-such-if0", AF_INET, 1); }));
  if (!onMainGet<bool>([&] { return server_->bindToDevice("lo", AF_INET, 1); })) {
    GTEST_SKIP() << "binding to a device is not permitted here";
  }
  EXPECT_TRUE(onMainGet<bool>([&] { return server_->isOpen(); }));
  EXPECT_NE(0, localPort());
}

// ---- relay -----------------------------------------------------------------------------

class UdpRelayTest : public UdpServerTest {
 protected:
  void SetUp() override {
    UdpServerTest::SetUp();
    relay_.server = ip::parseAddress("127.0.0.1", relay_socket_.port);
    relay_.connectionId = 0x01020304;
    makeServer(udpCallbacks(r_));
    ASSERT_TRUE(bind());
    onMain([&] { server_->setProxy(&relay_); });
  }
  std::string header(const char* ip, uint16_t port) {
    std::string h(10, '\0');
    const uint32_t a = inet_addr(ip);
    const uint16_t p = htons(port);
    std::memcpy(h.data() + 4, &a, 4);
    std::memcpy(h.data() + 8, &p, 2);
    return h;
  }

  PlainUdp relay_socket_;
  UdpRelayRecord relay_;
  UdpRecorder r_;
};

TEST_F(UdpRelayTest, DatagramsFromTheRelayLoseTheirHeaderAndNameTheFarEnd) {
  sendTo(relay_socket_, localPort(), header("10.1.2.3", 4321));  // 10 bytes: dropped
  sendTo(relay_socket_, localPort(), header("10.1.2.3", 4321) + "!");
  sendTo(relay_socket_, localPort(), header("10.9.9.9", 1) + "later");
  ASSERT_TRUE(waitFor([&] { return r_.count() == 2; }));
  std::lock_guard<std::mutex> lk(r_.mu);
  EXPECT_EQ("!", r_.datagrams[0].first);
  EXPECT_EQ("10.1.2.3:4321", ip::addressToString(r_.datagrams[0].second));
  EXPECT_EQ("later", r_.datagrams[1].first);
}

TEST_F(UdpRelayTest, DatagramsFromAnyoneButTheRelayAreDropped) {
  PlainUdp stranger;
  sendTo(stranger, localPort(), header("10.1.2.3", 4321) + "forged");
  sendTo(relay_socket_, localPort(), header("10.1.2.3", 4321) + "real");
  // Loopback datagrams to one socket are read in the order they were sent:
  // the relay's end marker arriving second proves the forged one was dropped.
  sendTo(relay_socket_, localPort(), header("10.1.2.3", 4321) + "end");
  ASSERT_TRUE(waitFor([&] { return r_.count() == 2; }));
  std::lock_guard<std::mutex> lk(r_.mu);
  EXPECT_EQ("real", r_.datagrams[0].first);
  EXPECT_EQ("end", r_.datagrams[1].first);
}

TEST_F(UdpRelayTest, SendsGoToTheRelayWithTheHeader) {
  const ip::sockaddr_t far = ip::parseAddress("10.1.2.3", 4321);
  ASSERT_EQ(0, onMainGet<int>([&] { return server_->send(far, "data", 4); }));
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n =
      ::recvfrom(relay_socket_.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_EQ(14, n);
  EXPECT_EQ(localPort(), ntohs(from.sin_port));
  EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), std::string(buf, 4));
  EXPECT_EQ(header("10.1.2.3", 4321).substr(4), std::string(buf + 4, 6));
  EXPECT_EQ("data", std::string(buf + 10, 4));
  EXPECT_EQ(io_testing::kStartTickMs, relay_.lastUseMs);
  onMain([&] { EXPECT_EQ(14u + 28, engine_->sentBytes()); });

  // With the control mark set the last-use time is left alone.
  xpal_vclock_advance(5);
  relay_.control = 1;
  ASSERT_EQ(0, onMainGet<int>([&] { return server_->send(far, "x", 1); }));
  EXPECT_EQ(io_testing::kStartTickMs, relay_.lastUseMs);
}

TEST_F(UdpRelayTest, WhatTheHeaderCannotCarryIsRefused) {
  const std::string big(2039, 'b');
  const ip::sockaddr_t far = ip::parseAddress("10.1.2.3", 4321);
  EXPECT_EQ(-EMSGSIZE, onMainGet<int>([&] { return server_->send(far, big.data(), big.size()); }));
  EXPECT_EQ(0, onMainGet<int>([&] { return server_->send(far, big.data(), 2038); }));
  const ip::sockaddr_t v6 = ip::parseAddress("2001:db8::1", 4321);
  EXPECT_EQ(-EAFNOSUPPORT, onMainGet<int>([&] { return server_->send(v6, "x", 1); }));
  // Only the one that fits went out.
  char buf[4096];
  ASSERT_EQ(2048, ::recv(relay_socket_.fd, buf, sizeof(buf), 0));
  EXPECT_EQ(-1, ::recv(relay_socket_.fd, buf, sizeof(buf), MSG_DONTWAIT));
}

// ---- port pools -------------------------------------------------------------------------

TEST(PortPoolTest, RangeHandsOutEachPortOnceFromARandomStart) {
  std::set<uint16_t> firsts;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    seedRandomEngineForTest(seed);
    PortRangePool pool(5000, 5002);
    std::set<uint16_t> got;
    for (int i = 0; i < 3; ++i) {
      uint16_t port = 0;
      ASSERT_TRUE(pool.acquirePort(port));
      if (i == 0) firsts.insert(port);
      got.insert(port);
    }
    EXPECT_EQ((std::set<uint16_t>{5000, 5001, 5002}), got);
    uint16_t port = 0;
    EXPECT_FALSE(pool.acquirePort(port));
    EXPECT_FALSE(pool.releasePort(4999));
    EXPECT_FALSE(pool.releasePort(5003));
    EXPECT_TRUE(pool.releasePort(5001));
    ASSERT_TRUE(pool.acquirePort(port));
    EXPECT_EQ(5001, port);
  }
  EXPECT_GT(firsts.size(), 1u);
}

TEST(PortPoolTest, ReversedRangeHoldsOnePortAndSetsHoldTheirMembers) {
  PortRangePool reversed(6000, 5000);
  uint16_t port = 0;
  ASSERT_TRUE(reversed.acquirePort(port));
  EXPECT_EQ(6000, port);
  EXPECT_FALSE(reversed.acquirePort(port));

  PortSetPool set({7000, 7005, 7010});
  std::set<uint16_t> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(set.acquirePort(port));
    got.insert(port);
  }
  EXPECT_EQ((std::set<uint16_t>{7000, 7005, 7010}), got);
  EXPECT_FALSE(set.acquirePort(port));
  EXPECT_FALSE(set.releasePort(7001));
  EXPECT_TRUE(set.releasePort(7005));
  ASSERT_TRUE(set.acquirePort(port));
  EXPECT_EQ(7005, port);
  PortSetPool empty({});
  EXPECT_FALSE(empty.acquirePort(port));
}

TEST_F(UdpServerTest, PoolPortsAreTakenOnBindAndGivenBackOnceOnClose) {
  uint16_t p = 0;
  {
    PlainUdp probe;  // a port that was free a moment ago
    p = probe.port;
  }
  auto pool = std::make_shared<PortSetPool>(std::set<uint16_t>{p});
  makeServer(udpCallbacks(r));
  onMain([&] { server_->setPortAllocator(pool); });
  ASSERT_TRUE(bind(0, 1));
  EXPECT_EQ(p, localPort());
  uint16_t port = 0;
  EXPECT_FALSE(pool->acquirePort(port));

  std::unique_ptr<udp_server> second;
  onMain([&] {
    second = engine_->createUdpServer(udpCallbacks(r));
    second->setPortAllocator(pool);
    EXPECT_FALSE(second->bind(AF_INET, "127.0.0.1", 0, 1)) << "the pool is empty";
    EXPECT_EQ(-1, second->fd()) << "no socket was made";
    server_->close();
    EXPECT_TRUE(second->bind(AF_INET, "127.0.0.1", 0, 1));
    // Closing the first server again must not free the port the second holds.
    server_->close();
  });
  EXPECT_FALSE(pool->acquirePort(port));
  onMain([&] { second.reset(); });
  EXPECT_TRUE(pool->acquirePort(port));
}

}  // namespace
}  // namespace zorva::commons
