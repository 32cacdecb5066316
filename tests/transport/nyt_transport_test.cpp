// The universal-transport adapter and its host platform: the clock, alarms
// and timers on the shim's timers, the UDP path list, and the adapter
// carrying a messaging client's bytes over a session to a loopback server
// built from the library's own server role.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "commons/helpers.h"
#include "fakes/sim_net_udp_relay.h"
#include "fakes/udp_test_host.h"
#include "nyt/path_rig.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "transport/nyt/host_platform.h"
#include "transport/nyt/nyt_transport.h"
#include "transport/nyt/path_list_transport.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace transport::testing {
namespace {

namespace znyt = zorva::nyt;
using nyt::NytTransport;
using nyt::PathListTransport;

// ---- host platform -------------------------------------------------------------------------

class NytHostPlatformTest : public TransportFixture {};

TEST_F(NytHostPlatformTest, ClockMovesInStepsOfOneThousand) {
  nyt::PlatformClock clock;
  const int64_t before = onMainGet<int64_t>([&] { return clock.Now(); });
  EXPECT_EQ(zorva::commons::steadyClockMs() * 1000, before);
  advance(7);
  EXPECT_EQ(before + 7000, onMainGet<int64_t>([&] { return clock.Now(); }));
  EXPECT_EQ(1000, clock.GetGranularity());
}

TEST_F(NytHostPlatformTest, AlarmWithAPastDeadlineFiresOnceOnAZeroTimer) {
  std::unique_ptr<znyt::Alarm> alarm;
  int fired = 0;
  onMain([&] {
    nyt::Platform platform(shim_);
    alarm = platform.CreateAlarm(nullptr);
    alarm->SetCallback([&] { ++fired; });
    alarm->Set(platform.GetClock()->Now() - 5000);
    EXPECT_EQ(0, fired);
  });
  EXPECT_TRUE(waitOnMain([&] { return fired == 1; }));
  advance(100);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, onMainGet<int>([&] { return fired; }));
  onMain([&] { alarm.reset(); });
}

TEST_F(NytHostPlatformTest, AlarmFiresAtItsDeadlineAndNotWhenCancelled) {
  std::unique_ptr<znyt::Alarm> first, second;
  int fired1 = 0, fired2 = 0;
  onMain([&] {
    nyt::Platform platform(shim_);
    first = platform.CreateAlarm(nullptr);
    second = platform.CreateAlarm(nullptr);
    first->SetCallback([&] { ++fired1; });
    second->SetCallback([&] { ++fired2; });
    const int64_t now = platform.GetClock()->Now();
    first->Set(now + 50000);
    second->Set(now + 50000);
    second->Cancel();
  });
  advance(49);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0, onMainGet<int>([&] { return fired1; }));
  advance(1);
  EXPECT_TRUE(waitOnMain([&] { return fired1 == 1; }));
  advance(200);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, onMainGet<int>([&] { return fired1; }));
  EXPECT_EQ(0, onMainGet<int>([&] { return fired2; }));
  onMain([&] {
    first.reset();
    second.reset();
  });
}

TEST_F(NytHostPlatformTest, TimerRepeatsUntilStopped) {
  std::unique_ptr<znyt::RepeatingTimer> timer;
  int ticks = 0;
  onMain([&] {
    nyt::Platform platform(shim_);
    timer = platform.CreateTimer();
    EXPECT_TRUE(timer->IsStopped());
    timer->Start(10, [&] { ++ticks; });
    EXPECT_FALSE(timer->IsStopped());
  });
  for (int i = 0; i < 3; ++i) {
    advance(10);
    xpal_vclock_run_until_idle();
  }
  EXPECT_TRUE(waitOnMain([&] { return ticks == 3; }));
  onMain([&] {
    timer->Stop();
    EXPECT_TRUE(timer->IsStopped());
  });
  advance(50);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(3, onMainGet<int>([&] { return ticks; }));
  onMain([&] { timer.reset(); });
}

// ---- path list -----------------------------------------------------------------------------

class NytPathOwner : public nyt::PathListObserver {
 public:
  void OnAllPathsConnected(bool ok) override { connected.push_back(ok); }
  void OnAllPathsFailed() override { ++failed; }
  std::vector<bool> connected;
  int failed = 0;
};

class NytPathListTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] { facility_ = std::make_unique<TransportFacility>(shim_); });
  }
  void cleanup() override {
    if (list_ != nullptr) list_->Release();
    list_ = nullptr;
    facility_.reset();
  }
  void make(const std::vector<nyt::PathPair>& pairs) {
    onMain([&] {
      list_ = PathListTransport::Create(facility_.get(), &owner_, pairs, {});
      if (list_ != nullptr) list_->AddRef();
    });
  }
  static nyt::PathPair pair(const char* ip, uint16_t port) {
    nyt::PathPair p;
    p.remote = ip::parseAddress(ip, port);
    return p;
  }

  std::unique_ptr<TransportFacility> facility_;
  NytPathOwner owner_;
  PathListTransport* list_ = nullptr;
};

TEST_F(NytPathListTest, KeysLeaveOutPortsAndTheLaterPairReplacesTheEarlier) {
  EXPECT_EQ("+192.0.2.7", nyt::pathKey(ip::sockaddr_t{}, ip::parseAddress("192.0.2.7", 9)));
  EXPECT_EQ("127.0.0.1+192.0.2.7",
            nyt::pathKey(ip::parseAddress("127.0.0.1", 5), ip::parseAddress("192.0.2.7", 9)));
  make({pair("127.0.0.1", 4000), pair("127.0.0.1", 4001), pair("127.0.0.2", 4000)});
  ASSERT_NE(nullptr, list_);
  onMain([&] {
    EXPECT_EQ((std::vector<std::string>{"+127.0.0.1", "+127.0.0.2"}), list_->keys());
    EXPECT_EQ("+127.0.0.1", list_->defaultKey());
    EXPECT_EQ(4001, ntohs(list_->defaultTransport()->GetRemoteAddress()->v4.sin_port));
  });
  EXPECT_TRUE(waitOnMain([&] { return owner_.connected == std::vector<bool>{true}; }));
}

TEST_F(NytPathListTest, WriteToAMissingKeyFailsAndTheDefaultWriteFallsBack) {
  make({pair("127.0.0.1", 4000), pair("127.0.0.2", 4000)});
  ASSERT_NE(nullptr, list_);
  EXPECT_TRUE(waitOnMain([&] { return !owner_.connected.empty(); }));
  onMain([&] {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    znyt::BufferChain chain(znyt::BufferSlice(znyt::BufferBlock::CreateFrom(bytes, 4)));
    const znyt::Endpoint missing(ip::parseAddress("192.0.2.9", 1));
    EXPECT_FALSE(list_->SendPacket(znyt::Endpoint(), missing, chain));
    const znyt::Endpoint known(ip::parseAddress("127.0.0.2", 4000));
    EXPECT_TRUE(list_->SendPacket(znyt::Endpoint(), known, chain));
    // The default path goes: the next path in key order carries the write.
    list_->OnError(list_->defaultTransport(), 0);
    EXPECT_EQ("+127.0.0.2", list_->defaultKey());
    EXPECT_TRUE(list_->SendPacketDefault(missing, chain));
    // Writes to one pair find its path again; once that path goes, they fail.
    EXPECT_TRUE(list_->SendPacket(znyt::Endpoint(), known, chain));
    EXPECT_TRUE(list_->SendPacket(znyt::Endpoint(), known, chain));
    list_->OnError(list_->defaultTransport(), 0);
    EXPECT_FALSE(list_->SendPacket(znyt::Endpoint(), known, chain));
  });
}

TEST_F(NytPathListTest, LosingTheLastPathIsReportedOnceAfterTheCallbackReturns) {
  make({pair("127.0.0.1", 4000)});
  ASSERT_NE(nullptr, list_);
  onMain([&] {
    list_->OnError(list_->defaultTransport(), 0);
    EXPECT_EQ(0, owner_.failed);
    EXPECT_EQ("", list_->defaultKey());
    EXPECT_FALSE(list_->SendPacketDefault(znyt::Endpoint(), znyt::BufferChain()));
  });
  EXPECT_TRUE(waitOnMain([&] { return owner_.failed == 1; }));
  advance(100);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, onMainGet<int>([&] { return owner_.failed; }));
}

TEST_F(NytPathListTest, NoFacilityOrNoOwnerGivesNoList) {
  onMain([&] {
    EXPECT_EQ(nullptr, PathListTransport::Create(nullptr, &owner_, {pair("127.0.0.1", 1)}, {}));
    EXPECT_EQ(nullptr, PathListTransport::Create(facility_.get(), nullptr, {pair("127.0.0.1", 1)}, {}));
    EXPECT_EQ(nullptr, PathListTransport::Create(facility_.get(), &owner_, {}, {}));
  });
}

// ---- the adapter over a loopback server ---------------------------------------------------

// The library's server role on a loopback UDP socket of the main queue.
class NytLoopbackServer : public znyt::SessionBuilderVisitor, public znyt::SessionVisitor {
 public:
  explicit NytLoopbackServer(int qid) {
    platform_ = new znyt::udp::XpalPlatform(qid, 7);
    socket_ = new znyt::udp::UdpTransport(qid);
    socket_->AddRef();  // the test keeps one
    std::unique_ptr<znyt::Platform> p(platform_);
    std::unique_ptr<znyt::PacketTransport> t(socket_);
    builder_ = znyt::CreateSessionBuilder(p, t, &factory_, this, &config_, nullptr, nullptr, nullptr, nullptr, 0);
    p.release();
    t.release();
  }
  ~NytLoopbackServer() override {
    for (znyt::Session* s : sessions) {
      s->SetVisitor(nullptr);
      s->Release();
    }
    if (builder_ != nullptr) builder_->Destroy();
    socket_->Release();
  }
  uint16_t port() const { return socket_->local().Port(); }

  void OnSessionCreated(std::unique_ptr<znyt::Session>& session, const std::string& early) override {
    earlyData.push_back(early);
    sessions.push_back(session.release());
    sessions.back()->SetVisitor(this);
  }
  void OnIncomingStream(znyt::StreamBase* stream) override {
    const size_t index = streams.size();
    streams.push_back(stream->GetId());
    received.emplace_back();
    stream->SetFrameCallback([this, index](znyt::BufferSlice& frame) {
      received[index].append(reinterpret_cast<const char*>(frame.data()), frame.length());
      return true;
    }, 0);
  }
  std::string all() const {
    std::string out;
    for (const std::string& r : received) out += r;
    return out;
  }
  // Writes raw bytes on one outgoing stream of the first session; false
  // when the stream refuses them (its writer cache is full).
  bool Write(const std::string& bytes) {
    if (out_ == nullptr) out_ = sessions[0]->CreateOutgoingStream(2, {});
    znyt::BufferChain chain(znyt::BufferSlice(znyt::BufferBlock::CreateFrom(bytes.data(), bytes.size())));
    return znyt::WriteResultCode(out_->Write(std::move(chain), 0, 0, 0)) == znyt::WriteResult::kOk;
  }

  std::vector<znyt::Session*> sessions;
  std::vector<std::string> earlyData;
  std::vector<uint16_t> streams;
  std::vector<std::string> received;

 private:
  znyt::udp::XpalPlatform* platform_;
  znyt::udp::UdpTransport* socket_;
  znyt::DefaultStreamFactory factory_{nullptr};
  znyt::NytConfig config_;
  znyt::SessionBuilder* builder_ = nullptr;
  znyt::StreamBase* out_ = nullptr;
};

std::string nytPacked(const commons::packet& p) {
  commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

class NytTransportTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      server_ = std::make_unique<NytLoopbackServer>(main_);
    });
  }
  void cleanup() override {
    client_.reset();
    server_.reset();
    facility_.reset();
  }
  NytTransport* make(uint8_t tlsMode = 0) {
    onMain([&] {
      client_ = facility_->CreateNytTransport(&recorder_, true, 0, TlsOptions(tlsMode), nullptr);
    });
    return static_cast<NytTransport*>(client_.get());
  }
  // Connects with early data and waits for both sides.
  NytTransport* connected(const std::string& early = "login") {
    NytTransport* t = make();
    if (t == nullptr) return nullptr;
    onMain([&] {
      const std::vector<uint8_t> bytes(early.begin(), early.end());
      EXPECT_EQ(1, t->ConnectWithEarlyData(ip::parseAddress("127.0.0.1", server_->port()), bytes));
    });
    EXPECT_TRUE(waitOnMain([&] { return !recorder_.connects().empty() && !server_->sessions.empty(); }));
    return t;
  }

  std::unique_ptr<TransportFacility> facility_;
  std::unique_ptr<NytLoopbackServer> server_;
  Recorder recorder_;
  TransportPtr client_;
};

TEST_F(NytTransportTest, NewAdapterBeforeAnySession) {
  NytTransport* t = make();
  ASSERT_NE(nullptr, t);
  onMain([&] {
    EXPECT_EQ(kLinkNyt, t->GetLinkType());
    EXPECT_TRUE(t->HasEarlyData());
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(0, t->GetCertVerifyResult());
    EXPECT_EQ(-1, t->GetNativeHandle());
    EXPECT_EQ(kSendNotConnected, t->Send("abc", 3));
    EXPECT_EQ(kSendNotConnected, t->SendPacket(RawPacket(1, 2)));
    EXPECT_EQ(kSendNotConnected, t->SendPacketOnStream(RawPacket(1, 2)));
    EXPECT_EQ(nullptr, t->sendStream());
    EXPECT_EQ(0u, t->packetStreamCount());
  });
}

TEST_F(NytTransportTest, EarlyDataFlagFollowsTheConnectCall) {
  NytTransport* t = make();
  ASSERT_NE(nullptr, t);
  onMain([&] {
    EXPECT_TRUE(t->Connect(ip::parseAddress("127.0.0.1", server_->port()), ip::sockaddr_t{}));
    EXPECT_FALSE(t->HasEarlyData());
    EXPECT_GE(t->GetNativeHandle(), 0);
    const uint8_t b[1] = {1};
    EXPECT_EQ(1, t->ConnectWithEarlyData(ip::parseAddress("127.0.0.1", server_->port()), b));
    EXPECT_TRUE(t->HasEarlyData());
  });
  EXPECT_TRUE(waitOnMain([&] { return recorder_.connects() == std::vector<bool>{true}; }));
}

TEST_F(NytTransportTest, LoginArrivesAsEarlyDataAndSendsShareOneStream) {
  NytTransport* t = connected("login request");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(std::vector<bool>{true}, recorder_.connects());
  onMain([&] {
    EXPECT_TRUE(t->IsConnected());
    EXPECT_EQ((std::vector<std::string>{"login request"}), server_->earlyData);
    EXPECT_EQ(0, t->SendPacket(RawPacket(3, 4, {9, 8})));
    EXPECT_EQ(0, t->Send("raw", 3));
  });
  const std::string expected = nytPacked(RawPacket(3, 4, {9, 8})) + "raw";
  EXPECT_TRUE(waitOnMain([&] { return server_->all() == expected; }));
  onMain([&] {
    EXPECT_EQ(1u, server_->streams.size());
    EXPECT_EQ(0, t->SendPacketOnStream(RawPacket(5, 6)));
    EXPECT_EQ(0, t->SendPacketOnStream(RawPacket(5, 7)));
    EXPECT_EQ(2u, t->packetStreamCount());
  });
  EXPECT_TRUE(waitOnMain([&] { return server_->streams.size() == 3; }));
  onMain([&] {
    EXPECT_EQ(nytPacked(RawPacket(5, 6)), server_->received[1]);
    EXPECT_EQ(nytPacked(RawPacket(5, 7)), server_->received[2]);
  });
}

TEST_F(NytTransportTest, PeerBytesReachTheObserverAsPacketsSplitAcrossFrames) {
  NytTransport* t = connected();
  ASSERT_NE(nullptr, t);
  const std::string a = nytPacked(RawPacket(7, 1, {1, 2, 3}));
  const std::string b = nytPacked(RawPacket(7, 2, {4}));
  onMain([&] {
    // The second packet straddles two frames.
    server_->Write(a + b.substr(0, 3));
    server_->Write(b.substr(3));
  });
  EXPECT_TRUE(waitOnMain([&] { return recorder_.packetCount() == 2; }));
  const auto packets = recorder_.packets();
  EXPECT_EQ(1, packets[0].uri);
  EXPECT_EQ((Bytes{1, 2, 3}), packets[0].body);
  EXPECT_EQ(2, packets[1].uri);
}

TEST_F(NytTransportTest, ReleaseInsideOnDataWaitsForTheDeliveryToReturn) {
  NytTransport* t = connected();
  ASSERT_NE(nullptr, t);
  int calls = 0;
  recorder_.onData = [&](INetworkTransport* transport, const uint8_t*, size_t length) {
    ++calls;
    // Released inside; the adapter must survive until the delivery returns.
    client_.reset();
    EXPECT_EQ(kLinkNyt, transport->GetLinkType());
    return static_cast<int>(length);
  };
  // Two packets in one frame: the second is never offered after Release.
  onMain([&] { server_->Write(nytPacked(RawPacket(7, 1)) + nytPacked(RawPacket(7, 2))); });
  EXPECT_TRUE(waitOnMain([&] { return calls == 1; }));
  advance(50);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, onMainGet<int>([&] { return calls; }));
}

TEST_F(NytTransportTest, ZeroRttFollowsFeatureZeroWithCryptoOff) {
  NytTransport* t = make(0);
  ASSERT_NE(nullptr, t);
  onMain([&] {
    t->SetFeatureIds({0, 3});
    EXPECT_TRUE(t->Connect(ip::parseAddress("127.0.0.1", server_->port()), ip::sockaddr_t{}));
    EXPECT_FALSE(t->sessionConfig().crypto_config.has_value());
  });
  EXPECT_TRUE(waitOnMain([&] { return t->lastConnectOptions().has_value(); }));
  onMain([&] {
    EXPECT_TRUE(t->lastConnectOptions()->enable_zero_rtt);
    EXPECT_TRUE(shim_->logger().contains("[transport-nyt] enable zero rtt hand shake"));
  });
}

TEST_F(NytTransportTest, CryptoWithTlsCarriesTheProofNameAndNoZeroRtt) {
  onMain([&] {
    TlsOptions tls(1);
    tls.serverName = "edge.test";
    client_ = facility_->CreateNytTransport(&recorder_, true, 0, std::move(tls), nullptr);
  });
  auto* t = static_cast<NytTransport*>(client_.get());
  onMain([&] {
    t->SetFeatureIds({0});
    EXPECT_TRUE(t->Connect(ip::parseAddress("127.0.0.1", server_->port()), ip::sockaddr_t{}));
    ASSERT_TRUE(t->sessionConfig().crypto_config.has_value());
    EXPECT_FALSE(t->sessionConfig().crypto_config->authenticated_encryption_algorithm.has_value());
  });
  EXPECT_TRUE(waitOnMain([&] { return t->lastConnectOptions().has_value(); }));
  onMain([&] {
    EXPECT_FALSE(t->lastConnectOptions()->enable_zero_rtt);
    EXPECT_EQ("edge.test", t->lastConnectOptions()->proof_hostname);
    EXPECT_FALSE(shim_->logger().contains("enable zero rtt"));
  });
}

TEST_F(NytTransportTest, CreationFailureWithCodeSevenSetsCertificateResultEleven) {
  NytTransport* t = make();
  ASSERT_NE(nullptr, t);
  onMain([&] {
    t->OnConnectionFailed(znyt::Endpoint(), 3, 0);
    EXPECT_EQ(0, t->GetCertVerifyResult());
    t->OnConnectFailed(znyt::Endpoint(), 7, 0);
    EXPECT_EQ(11, t->GetCertVerifyResult());
  });
  EXPECT_EQ((std::vector<bool>{false, false}), recorder_.connects());
}

TEST_F(NytTransportTest, TheSessionsEndIsReportedAsErrorFour) {
  NytTransport* t = connected();
  ASSERT_NE(nullptr, t);
  onMain([&] { server_->sessions[0]->Close(znyt::kReset, "bye", 0); });
  EXPECT_TRUE(waitOnMain([&] { return !recorder_.errors().empty(); }));
  EXPECT_EQ(std::vector<int>{kErrorNytClosed}, recorder_.errors());
}

TEST_F(NytTransportTest, ASendLargerThanOneSliceArrivesWhole) {
  NytTransport* t = connected();
  ASSERT_NE(nullptr, t);
  const std::string big(5000000, 'x');
  int result = -1;
  onMain([&] { result = t->Send(big.data(), big.size()); });
  EXPECT_EQ(0, result);
  for (int i = 0; i < 2000 && onMainGet<size_t>([&] { return server_->all().size(); }) < big.size(); ++i) {
    advance(10);
    xpal_vclock_run_until_idle();
  }
  EXPECT_EQ(big.size(), onMainGet<size_t>([&] { return server_->all().size(); }));
}

// Each send's frame header goes into the room the adapter leaves in front of
// the bytes, or, for sends cut into several frames, into a block the frames
// share; across loss, reordering and duplication every byte still arrives
// once and in order.
TEST_F(NytTransportTest, SendsOfEverySizeArriveInOrderAcrossALossyReorderingLink) {
  zorva::nyt::sim::LinkConfig link;
  link.delay = 5000;
  link.loss = 0.03;
  link.reorder = 0.1;
  link.reorder_delay = 4000;
  link.duplicate = 0.05;
  zorva::testing::SimNetUdpRelay::Options ro;
  ro.targetPort = server_->port();
  ro.seed = 11;
  ro.uplink = link;
  ro.downlink = link;
  zorva::testing::SimNetUdpRelay relay(ro);
  ASSERT_NE(0, relay.port());
  NytTransport* t = make();
  ASSERT_NE(nullptr, t);
  onMain([&] {
    const std::vector<uint8_t> login = {'h', 'i'};
    EXPECT_EQ(1, t->ConnectWithEarlyData(ip::parseAddress("127.0.0.1", relay.port()), login));
  });
  for (int i = 0; i < 400 && (recorder_.connects().empty() || onMainGet<bool>([&] { return server_->sessions.empty(); }));
       ++i) {
    advance(10);
    xpal_vclock_run_until_idle();
  }
  ASSERT_EQ(std::vector<bool>{true}, recorder_.connects());
  // Sizes below, at and above one frame's payload, and one of several slices' worth.
  const size_t sizes[] = {1, 63, 64, 900, 1200, 1500, 4097, 30000};
  std::string expected;
  for (int round = 0; round < 6; ++round) {
    for (size_t size : sizes) {
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((expected.size() + i) * 131 + round);
      int result = -1;
      onMain([&] { result = t->Send(bytes.data(), bytes.size()); });
      ASSERT_EQ(0, result) << size;
      expected += bytes;
    }
    advance(10);
    xpal_vclock_run_until_idle();
  }
  for (int i = 0; i < 3000 && onMainGet<size_t>([&] { return server_->all().size(); }) < expected.size(); ++i) {
    advance(10);
    xpal_vclock_run_until_idle();
  }
  const std::string got = onMainGet<std::string>([&] { return server_->all(); });
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(got == expected) << "the bytes arrived changed or out of order";
  EXPECT_GT(relay.uplink().lost, 0u) << "the link lost nothing: the test shows nothing";
}

}  // namespace
}  // namespace transport::testing

namespace transport::testing {
namespace {

TEST_F(NytTransportTest, BytesTheObserverCannotReadCloseTheLinkOnce) {
  NytTransport* t = connected();
  ASSERT_NE(nullptr, t);
  int calls = 0;
  recorder_.onData = [&](INetworkTransport*, const uint8_t*, size_t) {
    ++calls;
    return -1;
  };
  onMain([&] {
    server_->Write(nytPacked(RawPacket(7, 1)));
    server_->Write(nytPacked(RawPacket(7, 2)));
  });
  EXPECT_TRUE(waitOnMain([&] { return !recorder_.errors().empty(); }));
  advance(50);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(std::vector<int>{kErrorNytClosed}, recorder_.errors());
  EXPECT_EQ(1, onMainGet<int>([&] { return calls; }));
}

}  // namespace
}  // namespace transport::testing

namespace transport::testing {
namespace {

// The peer's bytes never complete a frame: once they would hold more than
// the stream buffer takes, the link is closed with an error, as over TCP.
TEST_F(NytTransportTest, BytesThatFillTheStreamBufferWithoutAFrameCloseTheLink) {
  NytTransport* t = connected();
  ASSERT_NE(nullptr, t);
  size_t offered = 0;
  recorder_.onData = [&](INetworkTransport*, const uint8_t*, size_t length) {
    offered = std::max(offered, length);
    return 0;
  };
  // More than the buffer holds, written as the server's stream takes it.
  const std::string chunk(1 << 20, 'z');
  uint64_t written = 0;
  for (int i = 0; i < 3000 && onMainGet<bool>([&] { return recorder_.errors().empty(); }); ++i) {
    onMain([&] {
      if (written <= NytTransport::kStreamBufferCapacity && server_->Write(chunk)) written += chunk.size();
    });
    advance(10);
    xpal_vclock_run_until_idle();
  }
  EXPECT_EQ(std::vector<int>{kErrorNytClosed}, recorder_.errors()) << offered;
  // Everything up to the capacity was offered, whole.
  EXPECT_LE(offered, NytTransport::kStreamBufferCapacity);
  EXPECT_GT(offered, NytTransport::kStreamBufferCapacity - chunk.size());
}

}  // namespace
}  // namespace transport::testing

namespace transport::testing {
namespace {

// The messaging link's packets grow from 1280 bytes toward the discovery
// target through MTU discovery on a path that carries them, and stay below
// a link limit under the target. Two paths over the simulated network with
// the link's own configuration, fed with stream frames as a bulk sender.
TEST(NytLinkMtu, PacketsGrowToWhatThePathCarries) {
  namespace sim = zorva::nyt::sim;
  struct Case {
    uint32_t link_mtu;
    uint32_t min_size;
    uint32_t max_size;
  };
  for (const Case c : {Case{1500, 1450, 1450}, Case{1400, 1281, 1400}}) {
    SCOPED_TRACE(c.link_mtu);
    sim::PathRigOptions o;
    o.link.mtu = c.link_mtu;
    o.link.delay = 10000;
    o.link.bottleneck_bps = 4000000;
    o.config = ::transport::nyt::linkNytConfig();
    sim::PathRig rig(o);
    ASSERT_EQ(1280u, rig.a()->max_packet_size());
    uint32_t id = 1;
    const int64_t end = rig.now() + 4 * 1000000;
    while (rig.now() < end) {
      while (rig.a()->SendStreamFrame(rig.now(), sim::PathRig::Frame(id, 1200), false)) ++id;
      rig.platform().RunFor(20000);
    }
    EXPECT_LE(c.min_size, rig.a()->max_packet_size());
    EXPECT_GE(c.max_size, rig.a()->max_packet_size());
    EXPECT_EQ(zorva::nyt::Path::kActive, rig.a()->state());
  }
}

}  // namespace
}  // namespace transport::testing
