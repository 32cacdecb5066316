#include "transport/udp_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/packet_server.h"
#include "transport/obfuscator.h"
#include "transport/transport_facility.h"
#include "transport/udp_socket_allocator.h"
#include "transport_test_support.h"
#include "xpal/xpal_clock.h"

namespace transport {
namespace {

using testing::Bytes;
using testing::patternBytes;
using testing::RawPacket;
using testing::Recorder;
using zorva::testing::makeFrame;
using zorva::testing::PacketServer;
using zorva::testing::waitFor;

constexpr uint16_t kUdpService = 3;
constexpr uint16_t kUdpUri = 4;

ObfuscatorSettings obfuscation() {
  ObfuscatorSettings s;
  s.key = 0x5eed1234;
  DefaultSettings(s);
  return s;
}

// A loopback UDP peer that speaks the obfuscated form: it restores each
// datagram, records it, and sends it back obfuscated. It can also send raw
// bytes to the last sender.
class ObfuscatingPeer {
 public:
  ObfuscatingPeer() : obfuscator_(createBufferObfuscator(obfuscation())) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ObfuscatingPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<Bytes> restored() const {
    std::lock_guard<std::mutex> lk(mu_);
    return restored_;
  }
  size_t wireSize(size_t i) const {
    std::lock_guard<std::mutex> lk(mu_);
    return i < wire_.size() ? wire_[i].size() : 0;
  }
  Bytes wire(size_t i) const {
    std::lock_guard<std::mutex> lk(mu_);
    return i < wire_.size() ? wire_[i] : Bytes();
  }
  void sendRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&last_), lastLen_);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lk(mu_);
      last_ = from;
      lastLen_ = len;
      wire_.emplace_back(buf, buf + n);
      uint8_t* data = buf;
      size_t length = static_cast<size_t>(n);
      if (!obfuscator_->Restore(data, length)) continue;
      restored_.emplace_back(data, data + length);
      Bytes copy(data, data + length);
      uint8_t* out = copy.data();
      size_t outLength = copy.size();
      obfuscator_->Obfuscate(out, outLength);
      ::sendto(fd_, out, outLength, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::unique_ptr<IBufferObfuscator> obfuscator_;  // guarded by mu_
  std::vector<Bytes> restored_;                    // guarded by mu_
  std::vector<Bytes> wire_;                        // guarded by mu_
  sockaddr_storage last_{};                        // guarded by mu_
  socklen_t lastLen_ = 0;                          // guarded by mu_
};

class UdpTransportTest : public testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] { facility_ = std::make_unique<TransportFacility>(shim_); });
  }
  void cleanup() override {
    for (auto& t : transports_) t.reset();
    facility_.reset();
  }

  // A UDP transport from the facility, connected to `port` on 127.0.0.1.
  INetworkTransport* open(Recorder& r, uint16_t port, uint8_t reuse = 1) {
    INetworkTransport* t = nullptr;
    onMain([&] {
      transports_.push_back(facility_->CreateUdpTransport(&r, false, nullptr, reuse));
      t = transports_.back().get();
      EXPECT_TRUE(t->Connect(ip::parseAddress("127.0.0.1", port), ip::sockaddr_t{}));
      EXPECT_TRUE(r.connects().empty());
    });
    EXPECT_TRUE(waitFor([&] { return !r.connects().empty(); }));
    return t;
  }
  uint16_t localPort(INetworkTransport* t) {
    return onMainGet<uint16_t>([&]() -> uint16_t {
      sockaddr_in a{};
      socklen_t len = sizeof(a);
      getsockname(t->GetNativeHandle(), reinterpret_cast<sockaddr*>(&a), &len);
      return ntohs(a.sin_port);
    });
  }

  std::unique_ptr<TransportFacility> facility_;
  std::vector<TransportPtr> transports_;
};

TEST_F(UdpTransportTest, FramedPacketsRoundTripPlain) {
  PacketServer server;
  server.setDefaultHandler(PacketServer::echo());
  Recorder r;
  INetworkTransport* t = open(r, server.udpPort());
  EXPECT_EQ(std::vector<bool>{true}, r.connects());
  EXPECT_EQ(kLinkUdp, onMainGet<int>([&] { return t->GetLinkType(); }));
  const std::vector<size_t> sizes = {0, 1, 700, 1400};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const RawPacket p(kUdpService, static_cast<uint16_t>(kUdpUri + i), patternBytes(sizes[i], 1));
    EXPECT_EQ(static_cast<int>(sizes[i] + 6), onMainGet<int>([&] { return t->SendPacket(p); }));
  }
  ASSERT_TRUE(waitFor([&] { return r.packetCount() == sizes.size(); }));
  auto packets = r.packets();
  std::sort(packets.begin(), packets.end(), [](auto& a, auto& b) { return a.uri < b.uri; });
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(kUdpUri + i, packets[i].uri);
    EXPECT_EQ(patternBytes(sizes[i], 1), packets[i].body);
  }
}

TEST_F(UdpTransportTest, FramedPacketsRoundTripObfuscated) {
  ObfuscatingPeer peer;
  Recorder r;
  INetworkTransport* t = open(r, peer.port());
  onMain([&] { t->SetObfuscator(obfuscation()); });
  const RawPacket p(kUdpService, kUdpUri, patternBytes(300, 5));
  ASSERT_GT(onMainGet<int>([&] { return t->SendPacket(p); }), 0);
  ASSERT_TRUE(waitFor([&] { return r.packetCount() == 1; }));
  EXPECT_EQ(patternBytes(300, 5), r.packets()[0].body);
  // The wire carried no plain frame: the peer had to restore it.
  ASSERT_EQ(1u, peer.restored().size());
  const Bytes frame = makeFrame(kUdpService, kUdpUri, patternBytes(300, 5));
  EXPECT_EQ(frame, peer.restored()[0]);
  EXPECT_NE(frame, peer.wire(0));
  EXPECT_GT(peer.wireSize(0), frame.size());
}

TEST_F(UdpTransportTest, DatagramThatFailsToRestoreIsDroppedAndCounted) {
  ObfuscatingPeer peer;
  Recorder r;
  auto* t = static_cast<UdpTransport*>(open(r, peer.port()));
  onMain([&] { t->SetObfuscator(obfuscation()); });
  ASSERT_GT(onMainGet<int>([&] { return t->SendPacket(RawPacket(1, 1)); }), 0);
  ASSERT_TRUE(waitFor([&] { return r.packetCount() == 1; }));
  // A plain frame is not one of ours any more.
  peer.sendRaw(makeFrame(kUdpService, kUdpUri, Bytes{1, 2, 3}));
  peer.sendRaw(Bytes{0x16, 1});
  ASSERT_TRUE(waitOnMain([&] { return t->droppedDatagrams() == 2; }));
  EXPECT_EQ(1u, r.packetCount());
  EXPECT_TRUE(r.dataCalls().size() == 1);
}

TEST_F(UdpTransportTest, UnconsumedDatagramIsLoggedAsDamaged) {
  PacketServer server;
  Recorder r;
  INetworkTransport* t = open(r, server.udpPort());
  r.onData = [](INetworkTransport*, const uint8_t*, size_t length) {
    return static_cast<int>(length) - 1;
  };
  ASSERT_GT(onMainGet<int>([&] { return t->SendPacket(RawPacket(1, 1)); }), 0);
  ASSERT_TRUE(server.waitForPackets(1));
  const auto peer = server.packets()[0];
  server.injectUdp(peer.peer, peer.peer_len, makeFrame(1, 2, Bytes{7}));
  ASSERT_TRUE(
      waitFor([&] { return shim_->logger().contains("Damaged udp packet from 127.0.0.1:"); }));
  EXPECT_EQ(2, shim_->logger().levelOf("Damaged udp packet"));
}

TEST_F(UdpTransportTest, ReuseSharesOneSocketAndDispatchesByAddress) {
  PacketServer a;
  PacketServer b;
  a.setDefaultHandler(PacketServer::echo());
  b.setDefaultHandler(PacketServer::echo());
  Recorder ra;
  Recorder rb;
  INetworkTransport* ta = open(ra, a.udpPort());
  INetworkTransport* tb = open(rb, b.udpPort());
  EXPECT_EQ(onMainGet<int>([&] { return ta->GetNativeHandle(); }),
            onMainGet<int>([&] { return tb->GetNativeHandle(); }));
  EXPECT_EQ(1u, onMainGet<size_t>([&] { return facility_->allocator().socketCountForTest(); }));
  onMain([&] {
    ta->SendPacket(RawPacket(1, 1, {0xa}));
    tb->SendPacket(RawPacket(1, 2, {0xb}));
  });
  ASSERT_TRUE(waitFor([&] { return ra.packetCount() == 1 && rb.packetCount() == 1; }));
  EXPECT_EQ(Bytes{0xa}, ra.packets()[0].body);
  EXPECT_EQ(Bytes{0xb}, rb.packets()[0].body);

  // Without reuse each transport gets its own socket.
  Recorder rc;
  INetworkTransport* tc = open(rc, a.udpPort(), 0);
  EXPECT_NE(onMainGet<int>([&] { return ta->GetNativeHandle(); }),
            onMainGet<int>([&] { return tc->GetNativeHandle(); }));
  EXPECT_EQ(2u, onMainGet<size_t>([&] { return facility_->allocator().socketCountForTest(); }));
  // The shared socket goes with its last user.
  onMain([&] {
    transports_[0].reset();
    transports_[1].reset();
  });
  EXPECT_EQ(1u, onMainGet<size_t>([&] { return facility_->allocator().socketCountForTest(); }));
}

TEST_F(UdpTransportTest, SecondConnectToTheSameRemoteKeepsTheSocket) {
  PacketServer server;
  Recorder r;
  INetworkTransport* t = open(r, server.udpPort());
  const int fd = onMainGet<int>([&] { return t->GetNativeHandle(); });
  const int made = shim_->udpSocketsCreated();
  EXPECT_TRUE(onMainGet<bool>([&] {
    return t->Connect(ip::parseAddress("127.0.0.1", server.udpPort()), ip::sockaddr_t{});
  }));
  ASSERT_TRUE(waitFor([&] { return r.connects().size() == 2; }));
  EXPECT_EQ((std::vector<bool>{true, true}), r.connects());
  EXPECT_EQ(made, shim_->udpSocketsCreated());
  EXPECT_EQ(fd, onMainGet<int>([&] { return t->GetNativeHandle(); }));
}

TEST_F(UdpTransportTest, RetiredSocketIsNotReusedAndDropsDatagrams) {
  PacketServer server;
  server.setDefaultHandler(PacketServer::echo());
  Recorder r1;
  INetworkTransport* t1 = open(r1, server.udpPort());
  ASSERT_GT(onMainGet<int>([&] { return t1->SendPacket(RawPacket(1, 1)); }), 0);
  ASSERT_TRUE(waitFor([&] { return r1.packetCount() == 1; }));
  const uint64_t readBefore = onMainGet<uint64_t>([&] { return engine_->receivedBytes(); });
  // A network change retires every socket.
  onMain([&] { shim_->networkChanged.emit(false, 1, 2); });
  PacketServer other;
  Recorder r2;
  INetworkTransport* t2 = open(r2, other.udpPort());
  EXPECT_NE(onMainGet<int>([&] { return t1->GetNativeHandle(); }),
            onMainGet<int>([&] { return t2->GetNativeHandle(); }));
  ASSERT_GT(onMainGet<int>([&] { return t1->SendPacket(RawPacket(1, 1)); }), 0);
  ASSERT_TRUE(server.waitForPackets(2));
  // The engine counts the echo when it reads it, and the retired socket
  // drops it in that same turn.
  ASSERT_TRUE(waitOnMain([&] { return engine_->receivedBytes() > readBefore; }));
  EXPECT_EQ(1u, r1.packetCount());
}

TEST_F(UdpTransportTest, ConnectWithoutSocketFailsFromTheQueue) {
  Recorder r;
  onMain([&] {
    transports_.push_back(facility_->CreateUdpTransport(&r, false, nullptr, 1));
    INetworkTransport* t = transports_.back().get();
    EXPECT_EQ(kSendNotConnected, t->Send("x", 1));
    // No family: nothing can be bound.
    EXPECT_FALSE(t->Connect(ip::sockaddr_t{}, ip::sockaddr_t{}));
    EXPECT_TRUE(r.connects().empty());
  });
  ASSERT_TRUE(waitFor([&] { return !r.connects().empty(); }));
  EXPECT_EQ(std::vector<bool>{false}, r.connects());
  EXPECT_TRUE(shim_->logger().contains("[udp-alloc] Failed to bind socket for ip[], err="));
}

TEST_F(UdpTransportTest, ReleaseInsideOnPacketIsSafe) {
  PacketServer server;
  server.setDefaultHandler(PacketServer::echo());
  Recorder r;
  INetworkTransport* t = open(r, server.udpPort());
  r.onPacket = [&](INetworkTransport*, const Recorder::Packet&) { transports_[0].reset(); };
  onMain([&] {
    t->SendPacket(RawPacket(1, 1));
    t->SendPacket(RawPacket(1, 2));
  });
  ASSERT_TRUE(waitFor([&] { return r.packetCount() == 1; }));
  ASSERT_TRUE(server.waitForPackets(2));
  // The released transport's socket is freed, so no datagram can be read for
  // it any more; an idle main queue holds no delivery that started before.
  EXPECT_EQ(0u, onMainGet<size_t>([&] { return facility_->allocator().socketCountForTest(); }));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, r.packetCount());
}

// ---- listening transports -------------------------------------------------------------------

class AcceptRecorder : public IUdpAcceptListener {
 public:
  void OnListening(uint16_t port) override { listeningPort = port; }
  INetworkTransportObserver* OnAccept(const ip::sockaddr_t&, const uint8_t*, size_t) override {
    accepts++;
    return &child;
  }
  void OnAccepted(TransportPtr& transport, const std::vector<uint8_t>& first) override {
    accepted = std::move(transport);
    firstDatagram = first;
  }

  std::atomic<int> listeningPort{0};
  std::atomic<int> accepts{0};
  Recorder child;
  TransportPtr accepted;
  Bytes firstDatagram;
};

TEST_F(UdpTransportTest, ListenerAcceptsNewPeers) {
  AcceptRecorder listener;
  Recorder r;
  onMain([&] {
    transports_.push_back(facility_->CreateUdpListenerTransport(&r, &listener));
    transports_.back()->Connect(ip::parseAddress("127.0.0.1", 9), ip::parseAddress("127.0.0.1", 0));
  });
  ASSERT_TRUE(waitFor([&] { return !r.connects().empty(); }));
  const int port = listener.listeningPort;
  ASSERT_GT(port, 0);
  // A peer the listener does not know yet.
  PacketServer peer;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  sockaddr_storage ss{};
  std::memcpy(&ss, &to, sizeof(to));
  const Bytes first = makeFrame(5, 6, Bytes{1});
  peer.injectUdp(ss, sizeof(to), first);
  ASSERT_TRUE(waitOnMain([&] { return listener.accepted != nullptr; }));
  EXPECT_EQ(1, listener.accepts.load());
  EXPECT_EQ(first, onMainGet<Bytes>([&] { return listener.firstDatagram; }));
  EXPECT_TRUE(onMainGet<bool>([&] { return listener.accepted->IsConnected(); }));
  // The peer's next datagram goes to the new transport's observer.
  peer.injectUdp(ss, sizeof(to), makeFrame(5, 7, Bytes{2}));
  ASSERT_TRUE(waitFor([&] { return listener.child.packetCount() == 1; }));
  EXPECT_EQ(7, listener.child.packets()[0].uri);
  EXPECT_EQ(1, listener.accepts.load());
  EXPECT_EQ(0u, r.packetCount());
  onMain([&] { listener.accepted.reset(); });
}

// ---- allocator with a scripted socket ------------------------------------------------------

struct ScriptedSocketState {
  int bindIpCalls = 0;
  int bindInterfaceCalls = 0;
  int bindAnyCalls = 0;
  std::vector<int> bufferSizes;
  bool bindIpWorks = true;
  bool bindInterfaceWorks = true;
  int bufferResult = 0;
};

class ScriptedSocket : public PlatformUdpSocket {
 public:
  explicit ScriptedSocket(ScriptedSocketState& s) : s_(s) {}
  bool BindAny(int) override {
    s_.bindAnyCalls++;
    bound_ = true;
    return true;
  }
  bool BindIp(int, const std::string& ip) override {
    s_.bindIpCalls++;
    if (s_.bindIpWorks) {
      bound_ = true;
      ip_ = ip;
    }
    return bound_;
  }
  bool BindInterface(const std::string&, int) override {
    s_.bindInterfaceCalls++;
    bound_ = s_.bindInterfaceWorks;
    return bound_;
  }
  bool IsBound() const override { return bound_; }
  std::string LocalIp() const override { return ip_; }
  uint16_t LocalPort() const override { return 4000; }
  int SetBufferSize(int bytes) override {
    s_.bufferSizes.push_back(bytes);
    return s_.bufferResult;
  }
  void SetTosPriority(bool) override {}
  void SetPortPolicy(std::shared_ptr<PortPolicy>) override {}
  void SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint>) override {}
  int SendTo(const ip::sockaddr_t&, const void*, size_t length) override {
    return static_cast<int>(length);
  }
  int NativeHandle() const override { return -1; }
  void FlagTrafficStats() override {}

 private:
  ScriptedSocketState& s_;
  bool bound_ = false;
  std::string ip_;
};

class ScriptedShim : public testing::TestShim {
 public:
  using TestShim::TestShim;
  std::unique_ptr<PlatformUdpSocket> CreateUdpSocket(UdpSocketCallbacks) override {
    return std::make_unique<ScriptedSocket>(state);
  }
  ScriptedSocketState state;
};

class NullReceiver : public IUdpReceiver {
 public:
  bool OnReceive(const ip::sockaddr_t&, const uint8_t*, size_t) override { return true; }
  IUdpReceiver* OnNewPeer(const ip::sockaddr_t&, const uint8_t*, size_t) override {
    return nullptr;
  }
  void OnSocketClosed() override {}
};

class AllocatorTest : public testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      scripted_ = std::make_shared<ScriptedShim>(*engine_);
      allocator_ = std::make_unique<UdpSocketAllocator>(scripted_);
    });
  }
  void cleanup() override {
    allocator_.reset();
    scripted_.reset();
  }
  PlatformUdpSocket* acquire(const std::string& local = "") {
    return onMainGet<PlatformUdpSocket*>([&] {
      return allocator_->Acquire(&receiver_, ip::parseAddress("127.0.0.1", 1000),
                                 ip::parseAddress(local, 0), true);
    });
  }

  std::shared_ptr<ScriptedShim> scripted_;
  std::unique_ptr<UdpSocketAllocator> allocator_;
  NullReceiver receiver_;
};

TEST_F(AllocatorTest, NoBufferSpaceFallsBackToTheSmallerBuffer) {
  scripted_->state.bufferResult = UdpSocketAllocator::kNoBufferSpace;
  ASSERT_NE(nullptr, acquire());
  EXPECT_EQ((std::vector<int>{2097152, 524288}), scripted_->state.bufferSizes);
  EXPECT_TRUE(
      scripted_->logger().contains("[udp-alloc] set default buffer size 2097152 failed with -105"));
  EXPECT_TRUE(
      scripted_->logger().contains("[udp-alloc] set min buffer size: 524288 failed with -105"));
}

TEST_F(AllocatorTest, OtherBufferErrorsAreOnlyLogged) {
  scripted_->state.bufferResult = -1;
  ASSERT_NE(nullptr, acquire());
  EXPECT_EQ(std::vector<int>{2097152}, scripted_->state.bufferSizes);
}

TEST_F(AllocatorTest, UnknownInterfaceFallsBackToAnyAddress) {
  scripted_->state.bindInterfaceWorks = false;
  onMain([&] { allocator_->SetLocalInterface("nosuch0"); });
  ASSERT_NE(nullptr, acquire());
  EXPECT_EQ(100, scripted_->state.bindInterfaceCalls);
  EXPECT_EQ(1, scripted_->state.bindAnyCalls);
  EXPECT_TRUE(
      scripted_->logger().contains("[udp-alloc] Failed to bind interface for nosuch0, err="));
  EXPECT_TRUE(scripted_->logger().contains(", times: 100"));
}

TEST_F(AllocatorTest, UnbindableIpFallsBackToAnyAddressWithAWarning) {
  scripted_->state.bindIpWorks = false;
  onMain([&] { allocator_->SetLocalIp("192.0.2.7"); });
  ASSERT_NE(nullptr, acquire("192.0.2.7"));
  EXPECT_EQ(100, scripted_->state.bindIpCalls);
  EXPECT_TRUE(scripted_->logger().contains("[udp-alloc] Failed to bind socket for ip[192.0.2.7]"));
  EXPECT_TRUE(scripted_->logger().contains(
      "[udp-alloc] Failed to bind specific network: expected[192.0.2.7], actual[]"));
}

TEST_F(AllocatorTest, LocalIpAndInterfaceExcludeEachOther) {
  onMain([&] {
    allocator_->SetLocalInterface("eth9");
    allocator_->SetLocalIp("192.0.2.1");
    allocator_->SetLocalInterface("eth8");
  });
  EXPECT_TRUE(scripted_->logger().contains(
      "[udp-alloc] Network interface eth9 is overrided by local ip 192.0.2.1"));
  EXPECT_TRUE(scripted_->logger().contains(
      "[udp-alloc] Local ip 192.0.2.1 is overrided by network interface eth8"));
}

}  // namespace
}  // namespace transport
