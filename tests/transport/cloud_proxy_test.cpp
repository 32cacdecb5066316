#include "fakes/cloud_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fixed_prefix_check.h"
#include "base/packer.h"
#include "fakes/packet_server.h"
#include "transport/platform_shim.h"
#include "transport/proxy/cloud_proxy_messages.h"
#include "transport/proxy/tcp_proxy_client.h"
#include "transport/proxy/udp_proxy_client.h"
#include "transport/proxy_link_transport.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport::proxy {
namespace {

using testing::Bytes;
using testing::Recorder;
using zorva::testing::PacketServer;
using zorva::testing::waitFor;

Bytes packMessage(const commons::packet& p) {
  commons::packer pk;
  p.pack(pk);
  return Bytes(pk.message(), pk.message() + pk.length());
}

// Decodes `bytes` as T; true when the whole message was read.
template <typename T>
bool decode(const Bytes& bytes, T& out) {
  commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0, uri = 0;
  if (!up.readHeader(service, uri)) return false;
  out.unmarshall(up);
  return up.ok();
}

// ---- wire -------------------------------------------------------------------------------

struct WireCase {
  const char* name;
  std::function<std::unique_ptr<commons::packet>()> make;
  // Decodes into a fresh message and packs it again.
  std::function<Bytes(const Bytes&, bool&)> reencode;
};

template <typename T>
WireCase wireCase(const char* name, std::function<void(T&)> fill) {
  return {name,
          [fill] {
            auto p = std::make_unique<T>();
            fill(*p);
            return std::unique_ptr<commons::packet>(std::move(p));
          },
          [](const Bytes& b, bool& ok) {
            T t;
            ok = decode(b, t);
            return ok ? packMessage(t) : Bytes();
          }};
}

std::vector<WireCase> wireCases() {
  return {
      wireCase<TcpProxyLogin>("tcp login",
                              [](auto& m) {
                                m.sessionId = "session";
                                m.loginText = "secret-login";
                                m.detail[1] = "identity";
                              }),
      wireCase<TcpProxyJoinResponse>("tcp join", [](auto& m) { m.detail[1] = "join"; }),
      wireCase<TcpProxyCreateChannel>("tcp create",
                                      [](auto& m) {
                                        m.requestId = 7;
                                        m.channelType = kChannelTypeTcp;
                                        m.ipv4 = 0x7f000001;
                                        m.port = 443;
                                      }),
      wireCase<TcpProxyCreateChannelResponse>("tcp create answer",
                                              [](auto& m) {
                                                m.requestId = 7;
                                                m.linkId = 9;
                                              }),
      wireCase<TcpProxyReleaseLink>("tcp release", [](auto& m) { m.linkId = 3; }),
      wireCase<TcpProxyLinkStatus>("tcp status", [](auto& m) { m.text = "x"; }),
      wireCase<TcpProxyUdpData>("tcp udp data",
                                [](auto& m) {
                                  m.ipv4 = 0x0a000001;
                                  m.port = 5;
                                  m.linkId = 2;
                                  m.payload = std::string("a\0b", 3);
                                }),
      wireCase<TcpProxyTcpData>("tcp tcp data", [](auto& m) { m.payload = "bytes"; }),
      wireCase<TcpProxyTime>("tcp ping", [](auto& m) { m.timeMs = 0x0102030405060708ull; }),
      wireCase<TcpProxyConfig>("tcp config",
                               [](auto& m) {
                                 m.detail = {{0, "1"}, {1, "2"}};
                               }),
      wireCase<UdpProxyLogin>("udp login",
                              [](auto& m) {
                                m.sessionId = "s";
                                m.loginText = "l";
                                m.identityText = "i";
                              }),
      wireCase<UdpProxyLoginResponse>("udp login answer",
                                      [](auto& m) {
                                        m.connectionId = 5;
                                        m.detail[1] = "e";
                                      }),
      wireCase<UdpProxyTime>("udp ping", [](auto& m) { m.timeMs = 99; }),
      wireCase<UdpProxyConfig>("udp config", [](auto& m) { m.detail[0] = "1"; }),
      wireCase<UdpProxyConfigResponse>("udp config answer", [](auto& m) { m.sequence = "12"; }),
  };
}

TEST(CloudProxyWireTest, RoundTripAndEveryStrictPrefixRejected) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = packMessage(*c.make());
    bool ok = false;
    EXPECT_EQ(c.reencode(bytes, ok), bytes);
    EXPECT_TRUE(ok);
    // Every strict prefix (with the prefix's length field fixed up so that the
    // header is consistent) fails to decode.
    for (size_t n = 6; n < bytes.size(); ++n) {
      Bytes cut(bytes.begin(), bytes.begin() + n);
      cut[0] = static_cast<uint8_t>(n);
      cut[1] = static_cast<uint8_t>(n >> 8);
      bool prefixOk = true;
      c.reencode(cut, prefixOk);
      EXPECT_FALSE(prefixOk) << "prefix " << n;
    }
  }
}

TEST(CloudProxyWireTest, RelayedDataReadsAndWritesTheSameThroughTheCheckedOncePath) {
  TcpProxyUdpData udp;
  udp.ipv4 = 0xc0a80001;
  udp.port = 0xfffe;
  udp.linkId = 0x0102;
  udp.payload = std::string("a\0b", 3);
  TcpProxyUdpData bigUdp = udp;
  bigUdp.payload.assign(40000, 'u');  // the three-byte prefixes
  auto sameUdp = [](const TcpProxyUdpData& a, const TcpProxyUdpData& b) {
    return a.ipv4 == b.ipv4 && a.port == b.port && a.linkId == b.linkId && a.payload == b.payload;
  };
  for (const TcpProxyUdpData& m : {TcpProxyUdpData(), udp, bigUdp}) {
    EXPECT_TRUE(testing_fixed_prefix::bothPathsAgree(m, sameUdp));
  }
  TcpProxyTcpData tcp;
  tcp.linkId = 0xfffe;
  tcp.payload = "bytes";
  auto sameTcp = [](const TcpProxyTcpData& a, const TcpProxyTcpData& b) {
    return a.linkId == b.linkId && a.payload == b.payload;
  };
  EXPECT_TRUE(testing_fixed_prefix::bothPathsAgree(TcpProxyTcpData(), sameTcp));
  EXPECT_TRUE(testing_fixed_prefix::bothPathsAgree(tcp, sameTcp));
}

TEST(CloudProxyWireTest, OversizedLengthsAndCountsAreRejected) {
  TcpProxyUdpData data;
  data.payload = "abc";
  Bytes b = packMessage(data);
  // The payload length sits after u32 + u16 + u16 of the body (offset 6+8).
  b[14] = 0xff;
  b[15] = 0x7f;
  TcpProxyUdpData out;
  EXPECT_FALSE(decode(b, out));
  EXPECT_TRUE(out.payload.empty());

  UdpProxyConfig cfg;
  Bytes c = packMessage(cfg);  // an empty map: count 0 at offset 6
  c[6] = 0xff;
  c[7] = 0x7f;
  UdpProxyConfig cout;
  EXPECT_FALSE(decode(c, cout));
}

TEST(CloudProxyWireTest, SeededRandomBytesNeverOverrun) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 2000; ++i) {
    Bytes b(6 + rng() % 40);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = 0;
    for (const WireCase& c : wireCases()) {
      bool ok = false;
      c.reencode(b, ok);
    }
  }
}

// ---- TCP proxy client against a fake proxy ------------------------------------------------

class ProxyClientRecorder : public IProxyClientObserver {
 public:
  void OnClientReady() override { ++ready; }
  void OnClientLost() override { ++lost; }
  int ready = 0;
  int lost = 0;
};

// A fake cloud TCP proxy on the packet server: logs in, links channels and
// echoes UDP data back as if the far end answered.
void installTcpProxy(PacketServer& server, bool answerPings = true) {
  server.setHandler(kTcpProxyService, kTcpLoginUri, [](const PacketServer::Packet&) {
    TcpProxyJoinResponse join;
    join.detail[1] = "join-text";
    return std::vector<PacketServer::Reply>{{packMessage(join)}};
  });
  server.setHandler(kTcpProxyService, kTcpCreateChannelUri, [](const PacketServer::Packet& p) {
    TcpProxyCreateChannel req;
    decode(p.frame, req);
    TcpProxyCreateChannelResponse res;
    res.requestId = req.requestId;
    res.linkId = static_cast<uint16_t>(40 + req.requestId);
    return std::vector<PacketServer::Reply>{{packMessage(res)}};
  });
  server.setHandler(kTcpProxyService, kTcpUdpDataUri, PacketServer::echo());
  server.setHandler(kTcpProxyService, kTcpPingUri, [answerPings](const PacketServer::Packet& p) {
    std::vector<PacketServer::Reply> r;
    if (!answerPings) return r;
    TcpProxyTime ping;
    decode(p.frame, ping);
    TcpProxyPong pong;
    pong.timeMs = ping.timeMs;
    r.push_back({packMessage(pong)});
    return r;
  });
}

class TcpProxyClientTest : public testing::TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      facility_->SetVid(77);
      client_ = std::make_shared<TcpProxyClient>(&observer_, facility_.get());
    });
  }
  void cleanup() override {
    if (link_) link_->Release();
    link_ = nullptr;
    client_.reset();
    facility_.reset();
  }
  void connect(PacketServer& server) {
    onMain([&] {
      client_->Connect(ip::parseAddress("127.0.0.1", server.tcpPort()), false, "session-d",
                       "identity-b", "login-secret", 0);
    });
    ASSERT_TRUE(waitOnMain([&] { return observer_.ready == 1; }));
  }

  ProxyClientRecorder observer_;
  std::unique_ptr<TransportFacility> facility_;
  std::shared_ptr<TcpProxyClient> client_;
  Recorder recorder_;
  ProxyLinkTransport* link_ = nullptr;
};

TEST_F(TcpProxyClientTest, DatagramsTravelThroughTheProxyAndBack) {
  PacketServer server;
  installTcpProxy(server);
  connect(server);
  EXPECT_EQ(onMainGet<std::string>([&] { return client_->GetJoinText(); }), "join-text");
  onMain([&] {
    link_ = new ProxyLinkTransport(&recorder_, client_.get(), 0);
    link_->Connect(ip::parseAddress("127.0.0.1", 9000), ip::sockaddr_t{});
  });
  ASSERT_TRUE(waitOnMain([&] { return recorder_.connects().size() == 1; }));
  onMain([&] { EXPECT_EQ(link_->SendPacket(testing::RawPacket(3, 4, {1, 2, 3})), 0); });
  ASSERT_TRUE(waitOnMain([&] { return recorder_.packetCount() == 1; }));
  EXPECT_EQ(recorder_.packets()[0].uri, 4);
  // The login carried the login text and identity; the secret never reached
  // the log.
  auto logins = server.packets();
  TcpProxyLogin login;
  ASSERT_TRUE(decode(logins.front().frame, login));
  EXPECT_EQ(login.loginText, "login-secret");
  EXPECT_EQ(login.detail.at(1), "identity-b");
  EXPECT_FALSE(shim_->logger().contains("login-secret"));
  // The vid message went out with the facility's vid.
  ASSERT_TRUE(waitFor([&] { return server.packetCount(kTcpProxyService, kTcpConfigUri) >= 1; }));
}

TEST_F(TcpProxyClientTest, ChannelsAskedBeforeLoginAreRequestedInOrderAfterIt) {
  PacketServer server;
  installTcpProxy(server);
  Recorder second;
  ProxyLinkTransport* other = nullptr;
  onMain([&] {
    link_ = new ProxyLinkTransport(&recorder_, client_.get(), 1);
    link_->Connect(ip::parseAddress("127.0.0.1", 9001), ip::sockaddr_t{});
    other = new ProxyLinkTransport(&second, client_.get(), 1);
    other->Connect(ip::parseAddress("127.0.0.1", 9002), ip::sockaddr_t{});
  });
  connect(server);
  ASSERT_TRUE(
      waitFor([&] { return server.packetCount(kTcpProxyService, kTcpCreateChannelUri) == 2; }));
  std::vector<uint16_t> ports;
  for (const auto& p : server.packets()) {
    if (p.uri != kTcpCreateChannelUri) continue;
    TcpProxyCreateChannel c;
    ASSERT_TRUE(decode(p.frame, c));
    EXPECT_EQ(c.channelType, kChannelTypeTcp);
    EXPECT_EQ(c.ipv4, 0x7f000001u);
    ports.push_back(c.port);
  }
  EXPECT_EQ(ports, (std::vector<uint16_t>{9001, 9002}));
  onMain([&] { other->Release(); });
}

TEST_F(TcpProxyClientTest, PongTimeoutDisconnectsAtTheDeadline) {
  PacketServer server;
  installTcpProxy(server, /*answerPings=*/false);
  connect(server);
  // First tick sends a ping at once (last ping time starts at 0).
  advance(1000);
  ASSERT_TRUE(waitFor([&] { return server.packetCount(kTcpProxyService, kTcpPingUri) == 1; }));
  advance(5000);  // 5000 ms after the ping: not yet more than 5000
  EXPECT_EQ(onMainGet<int>([&] { return observer_.lost; }), 0);
  advance(1000);
  EXPECT_EQ(onMainGet<int>([&] { return observer_.lost; }), 1);
  EXPECT_TRUE(shim_->logger().contains("[tcp-proxy] ping/pong timeout"));
  EXPECT_FALSE(onMainGet<bool>([&] { return client_->IsLoggedIn(); }));
}

TEST_F(TcpProxyClientTest, SendArgumentsAreChecked) {
  PacketServer server;
  installTcpProxy(server);
  onMain([&] { EXPECT_EQ(client_->SendTcp(1, "x", 1), TcpProxyClient::kNotReady); });
  connect(server);
  onMain([&] {
    EXPECT_EQ(client_->SendUdp(1, ip::parseAddress("::1", 5), "x", 1),
              TcpProxyClient::kBadArguments);
    EXPECT_EQ(client_->SendUdp(1, ip::parseAddress("127.0.0.1", 5), nullptr, 1),
              TcpProxyClient::kBadArguments);
    EXPECT_EQ(client_->SendTcp(1, "x", 0), TcpProxyClient::kBadArguments);
  });
}

// ---- UDP proxy client against a fake proxy ------------------------------------------------

constexpr uint32_t kProxyConnectionId = 42;

// How the fake UDP proxy answers control messages.
struct UdpProxyScript {
  bool answerLogin = true;
  uint32_t loginCode = 0;
  bool answerConfig = true;
  bool answerPings = true;
};

zorva::testing::CloudUdpProxy::ControlHandler udpProxyHandler(UdpProxyScript script) {
  return [script](uint32_t, const Bytes& frame) {
    std::vector<Bytes> out;
    commons::unpacker up(frame.data(), frame.size());
    uint16_t service = 0, uri = 0;
    if (!up.readHeader(service, uri) || service != kUdpProxyService) return out;
    if (uri == kUdpLoginUri && script.answerLogin) {
      UdpProxyLoginResponse res;
      res.code = script.loginCode;
      res.connectionId = kProxyConnectionId;
      res.detail[1] = "edge-text";
      out.push_back(packMessage(res));
    } else if (uri == kUdpPingUri && script.answerPings) {
      UdpProxyTime ping;
      if (decode(frame, ping)) {
        UdpProxyPong pong;
        pong.timeMs = ping.timeMs;
        out.push_back(packMessage(pong));
      }
    } else if (uri == kUdpConfigUri && script.answerConfig) {
      UdpProxyConfig config;
      if (decode(frame, config)) {
        UdpProxyConfigResponse res;
        res.sequence = config.detail[0];
        out.push_back(packMessage(res));
      }
    }
    return out;
  };
}

class UdpProxyClientTest : public testing::TransportFixture {
 protected:
  void start(zorva::testing::CloudUdpProxy& proxy) {
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      facility_->SetVid(77);
      endpoint_ = shim_->CreateServerAddress("127.0.0.1", proxy.port());
      client_ = std::make_unique<UdpProxyClient>(facility_.get(), &observer_, endpoint_);
      client_->Start("session-d", "identity-b", "login-secret", 0);
    });
  }
  void startAndLogIn(zorva::testing::CloudUdpProxy& proxy) {
    start(proxy);
    ASSERT_TRUE(waitOnMain([&] { return observer_.ready == 1; }));
  }
  int lost() {
    return onMainGet<int>([&] { return observer_.lost; });
  }
  void cleanup() override {
    transport_.reset();
    client_.reset();
    endpoint_.reset();
    facility_.reset();
  }

  ProxyClientRecorder observer_;
  std::unique_ptr<TransportFacility> facility_;
  std::shared_ptr<UdpProxyEndpoint> endpoint_;
  std::unique_ptr<UdpProxyClient> client_;
  Recorder recorder_;
  TransportPtr transport_;
};

TEST_F(UdpProxyClientTest, PacketsTravelThroughTheProxyToAServerAndBack) {
  zorva::testing::CloudUdpProxy proxy(udpProxyHandler({}));
  PacketServer server;
  server.setHandler(3, 4, PacketServer::echo());
  startAndLogIn(proxy);
  EXPECT_TRUE(onMainGet<bool>([&] { return client_->IsLoggedIn(); }));
  EXPECT_EQ(onMainGet<uint32_t>([&] { return endpoint_->GetConnectionId(); }), kProxyConnectionId);
  EXPECT_EQ(onMainGet<std::string>([&] { return endpoint_->GetText(); }), "edge-text");

  // The login carried the session, the login text and the identity; the
  // secret never reached the log.
  auto controls = proxy.controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls[0].uri, kUdpLoginUri);
  UdpProxyLogin login;
  ASSERT_TRUE(decode(controls[0].frame, login));
  EXPECT_EQ(login.sessionId, "session-d");
  EXPECT_EQ(login.loginText, "login-secret");
  EXPECT_EQ(login.identityText, "identity-b");
  EXPECT_FALSE(shim_->logger().contains("login-secret"));

  // A transport speaking through the endpoint reaches the server via the
  // relay under the connection id the login gave.
  onMain([&] {
    transport_ = facility_->CreateUdpTransport(&recorder_, true, endpoint_, 0);
    ASSERT_TRUE(transport_);
    transport_->Connect(ip::parseAddress("127.0.0.1", server.udpPort()), ip::sockaddr_t{});
  });
  ASSERT_TRUE(waitOnMain([&] { return recorder_.connects().size() == 1; }));
  const Bytes body = testing::patternBytes(300, 9);
  onMain([&] { EXPECT_GT(transport_->SendPacket(testing::RawPacket(3, 4, body)), 0); });
  ASSERT_TRUE(waitOnMain([&] { return recorder_.packetCount() == 1; }));
  EXPECT_EQ(recorder_.packets()[0].body, body);
  EXPECT_EQ(proxy.relayedOut(), 1u);
  EXPECT_EQ(proxy.relayedBack(), 1u);
  EXPECT_EQ(proxy.relayedIds(), std::vector<uint32_t>{kProxyConnectionId});
  ASSERT_EQ(server.packetCount(3, 4), 1u);

  // The configuration went out with the facility's vid and the sdk version.
  ASSERT_TRUE(waitFor([&] { return proxy.controlCount(kUdpConfigUri) >= 1; }));
  for (const auto& c : proxy.controls()) {
    if (c.uri != kUdpConfigUri) continue;
    UdpProxyConfig config;
    ASSERT_TRUE(decode(c.frame, config));
    EXPECT_EQ(config.detail[0], "1");
    EXPECT_EQ(config.detail[1], "77");
    EXPECT_EQ(config.detail[3], "test");
  }
}

TEST_F(UdpProxyClientTest, SilentProxyIsDroppedAfterTheSilenceLimit) {
  UdpProxyScript script;
  script.answerPings = false;
  script.answerConfig = false;
  zorva::testing::CloudUdpProxy proxy(udpProxyHandler(script));
  startAndLogIn(proxy);
  // Nothing after the login answer: that answer is the last word heard, on
  // the virtual clock, whatever real time the sockets take.
  proxy.setSilent(true);
  for (int i = 0; i < 4; ++i) advance(1000);
  EXPECT_EQ(lost(), 0);
  advance(1000);  // 5000 ms without a word: more than 4500
  EXPECT_EQ(lost(), 1);
  EXPECT_FALSE(onMainGet<bool>([&] { return client_->IsLoggedIn(); }));
}

TEST_F(UdpProxyClientTest, UnansweredLoginIsRetriedThenGivenUp) {
  UdpProxyScript script;
  script.answerLogin = false;
  zorva::testing::CloudUdpProxy proxy(udpProxyHandler(script));
  start(proxy);
  ASSERT_TRUE(waitFor([&] { return proxy.controlCount(kUdpLoginUri) == 1; }));
  advance(200);
  advance(200);
  ASSERT_TRUE(waitFor([&] { return proxy.controlCount(kUdpLoginUri) == 3; }));
  // The last login went out at 400 ms; the client gives up once more than
  // 2000 ms passed since, at the 200 ms tick after 2400.
  for (int t = 600; t <= 2400; t += 200) advance(200);
  EXPECT_EQ(lost(), 0);
  advance(200);
  EXPECT_EQ(lost(), 1);
  EXPECT_EQ(proxy.controlCount(kUdpLoginUri), 3u);
  EXPECT_EQ(observer_.ready, 0);
}

TEST_F(UdpProxyClientTest, RefusedLoginLosesTheClient) {
  UdpProxyScript script;
  script.loginCode = 7;
  zorva::testing::CloudUdpProxy proxy(udpProxyHandler(script));
  start(proxy);
  ASSERT_TRUE(waitOnMain([&] { return observer_.lost == 1; }));
  EXPECT_EQ(observer_.ready, 0);
  EXPECT_TRUE(shim_->logger().contains("[proxy-udp] login failed"));
}

TEST_F(UdpProxyClientTest, ResetOfItsOwnConnectionLosesTheClient) {
  zorva::testing::CloudUdpProxy proxy(udpProxyHandler({}));
  startAndLogIn(proxy);
  UdpProxyReset other;
  other.connectionId = kProxyConnectionId + 1;
  proxy.injectControl(packMessage(other));
  UdpProxyReset own;
  own.connectionId = kProxyConnectionId;
  own.code = 3;
  proxy.injectControl(packMessage(own));
  ASSERT_TRUE(waitOnMain([&] { return observer_.lost >= 1; }));
  EXPECT_EQ(lost(), 1);
  EXPECT_TRUE(shim_->logger().contains("connection 43 is reset"));
  EXPECT_TRUE(shim_->logger().contains("connection 42 is reset with code 3"));
}

TEST_F(UdpProxyClientTest, UnansweredConfigurationIsSentAgain) {
  UdpProxyScript script;
  script.answerConfig = false;
  zorva::testing::CloudUdpProxy proxy(udpProxyHandler(script));
  startAndLogIn(proxy);
  ASSERT_TRUE(waitFor([&] { return proxy.controlCount(kUdpConfigUri) == 1; }));
  advance(1000);
  ASSERT_TRUE(waitFor([&] { return proxy.controlCount(kUdpConfigUri) == 2; }));
  std::vector<std::string> sequences;
  for (const auto& c : proxy.controls()) {
    UdpProxyConfig config;
    if (c.uri == kUdpConfigUri && decode(c.frame, config)) sequences.push_back(config.detail[0]);
  }
  EXPECT_EQ(sequences, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace transport::proxy
