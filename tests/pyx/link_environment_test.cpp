// Link environments: login over a real TCP or TLS link to a loopback edge
// server, keep-alive, server notices and console configuration; and the
// parts that need no link.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "link_test_support.h"
#include "pyx/core/pyx_client_impl.h"
#include "pyx/loopback_service_environment.h"

namespace zorva::pyx {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::deliver;
using testing::LinkFixture;
using zorva::testing::PacketServer;
using zorva::testing::waitFor;

Bytes frameOf(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return Bytes(pk.message(), pk.message() + pk.length());
}

// Reads a frame the server received back into a packet.
template <typename T>
T parse(const Bytes& frame) {
  const size_t prefix = (frame[1] & 0x80) ? 3 : 2;
  ::commons::unpacker up(frame.data() + prefix, frame.size() - prefix);
  T p;
  p.unmarshall(up);
  EXPECT_TRUE(up.ok());
  return p;
}

TEST(PyxLinkEnvCodes, LoginFailureCodesMapToClientErrors) {
  const std::pair<uint32_t, int32_t> cases[] = {
      {4, -10005}, {17, -10005},    {18, -10005}, {19, -10005}, {20, -10005},
      {2, -10009}, {10022, -10015}, {1, -10012},  {10, -10012}, {12345, -10012}};
  for (auto [server, client] : cases) EXPECT_EQ(client, loginCodeToError(server)) << server;
}

TEST(PyxLinkEnvCodes, TlsHostNameOnlyForPort443) {
  const ip::sockaddr_t a = ip::parseAddress("192.0.2.7", 443);
  EXPECT_EQ("192-0-2-7.sfx.test", edgeTlsHostName(a, 443, ".sfx.test"));
  EXPECT_EQ("", edgeTlsHostName(a, 9136, ".sfx.test"));
}

class PyxLinkEnvTest : public LinkFixture {
 protected:
  void makeEnv(uint8_t protocol = 1, const std::string& params = "") {
    makeHost(protocol, params);
    onMain([&] { env_ = std::make_unique<PyxLinkEnv>(*host_, 0, protocol); });
  }
  void TearDown() override {
    onMain([&] { env_.reset(); });
    LinkFixture::TearDown();
  }
  std::unique_ptr<PyxLinkEnv> env_;
};

TEST_F(PyxLinkEnvTest, DesignatedServerKeepsTicketAndAttemptsAcrossResets) {
  makeEnv(1, R"({"pyx.link_address0":["192.0.2.5",7000]})");
  onMain([&] {
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "t1");
    EXPECT_EQ(PyxLinkEnv::kDesignatedAttempts - 1, env_->loginAttemptsLeft());
    EXPECT_EQ("192.0.2.5:7000", ip::addressToString(env_->serverAddress()));
    env_->resetLink();
    EXPECT_EQ(PyxLinkEnv::kDesignatedAttempts - 1, env_->loginAttemptsLeft());
  });
}

TEST_F(PyxLinkEnvTest, PlainServerTakesTheTablePortAndResetForgetsIt) {
  makeEnv(1);
  onMain([&] {
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "");
    EXPECT_FALSE(env_->hasTransport());  // empty ticket: refused
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "t1");
    EXPECT_EQ(9130, ip::addressPort(env_->serverAddress()));  // env 0, TCP
    EXPECT_EQ(1, env_->loginAttemptsLeft());
    EXPECT_EQ(10000, env_->keepAliveTimeoutForTest());
    env_->resetLink();
    EXPECT_EQ(0, env_->loginAttemptsLeft());
  });
}

TEST_F(PyxLinkEnvTest, TlsHostNameTakesTheConfiguredEdgeSuffix) {
  struct Case {
    const char* params;
    const char* host;
  };
  for (const Case c :
       {Case{"", "192-0-2-7.edge.pyx.invalid"},
        Case{R"({"pyx.edge_domain_suffix":".edges.test"})", "192-0-2-7.edges.test"}}) {
    PyxSessionConfig::resetDefaultPortsForTest();
    makeHost(2, c.params);
    onMain([&] {
      // Env 1 over TLS uses port 443, which names the server for TLS.
      PyxLinkEnv env(*host_, 1, 2);
      env.startLogin(ip::parseAddress("192.0.2.7", 9000), "t1");
      EXPECT_EQ(443, ip::addressPort(env.serverAddress()));
      EXPECT_EQ(c.host, env.tlsHostNameForTest());
    });
  }
}

TEST_F(PyxLinkEnvTest, HeartbeatAndKeepAliveAreClampedSoBothTimersRun) {
  struct Case {
    const char* remote;
    uint16_t heartbeat;
    uint16_t keepAlive;
  };
  for (const Case c :
       {Case{R"({"pyx.heartbeat_interval":0,"pyx.link_keep_alive_timeout":0})", 1, 1000},
        Case{R"({"pyx.heartbeat_interval":70000,"pyx.link_keep_alive_timeout":70000})", 65535,
             65535},
        Case{R"({"pyx.heartbeat_interval":2,"pyx.link_keep_alive_timeout":-1})", 2, 1000},
        Case{R"({"pyx.heartbeat_interval":2,"pyx.link_keep_alive_timeout":2500})", 2, 2500}}) {
    SCOPED_TRACE(c.remote);
    ASSERT_EQ(0, commons::setGlobalParameters(c.remote, commons::kDefaultRemotePriority));
    makeEnv(1);
    onMain([&] {
      env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "t1");
      EXPECT_EQ(c.heartbeat, env_->heartbeatIntervalForTest());
      EXPECT_EQ(c.keepAlive, env_->keepAliveTimeoutForTest());
      ASSERT_TRUE(loginOk(*env_));
      EXPECT_TRUE(env_->heartbeatTimerArmedForTest());
      EXPECT_TRUE(env_->keepAliveTimerArmedForTest());
      env_.reset();
    });
    xpal_kobj_rm(0, commons::kGlobalConfigPath);
  }
}

TEST_F(PyxLinkEnvTest, NoticesAreFilteredByTicketAndSeq) {
  makeEnv(1);
  onMain([&] {
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "mine");
    const ip::sockaddr_t from = env_->serverAddress();
    PyxTicketWillExpirePacket other;
    other.ticket = "other";
    EXPECT_TRUE(deliver(*env_, other, from));
    PyxTicketWillExpirePacket own;
    own.ticket = "mine";
    deliver(*env_, own, from);
    EXPECT_EQ(std::vector<std::string>{"mine"}, host_->r.expiring);

    PyxRenewTicketResponsePacket stale;
    stale.seq = 12345;
    deliver(*env_, stale, from);
    EXPECT_TRUE(host_->r.renewResults.empty());

    PyxPongPacket pong;
    pong.serverTime = 777;
    deliver(*env_, pong, from);
    EXPECT_EQ(std::vector<uint64_t>{777}, host_->r.serverTimes);

    // Unknown uris go to the modules; one that none takes is only logged.
    ::commons::packet unknown(410, 999);
    EXPECT_TRUE(deliver(*env_, unknown, from));
    ::commons::packet unknown2(410, 998);
    EXPECT_FALSE(deliver(*env_, unknown2, from));
    EXPECT_EQ((std::vector<uint16_t>{999, 998}), host_->r.dispatched);
  });
}

TEST_F(PyxLinkEnvTest, PacketsOfAForeignServiceAreDropped) {
  // A kick-out and message uris under another service id must neither drive
  // the link nor reach the modules.
  struct ForeignKick : PyxKickedOutPacket {
    explicit ForeignKick(uint16_t service) { service_ = service; }
  };
  makeEnv(1);
  onMain([&] {
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "t");
    const ip::sockaddr_t from = env_->serverAddress();
    const std::vector<std::string> callsBefore = host_->r.calls;
    for (const uint16_t service : {0, 1, 409, 411, 6379, 0xffff}) {
      ForeignKick kick(service);
      kick.code = 10019;
      EXPECT_FALSE(deliver(*env_, kick, from)) << service;
      for (const uint16_t uri : {100, 101, 634}) {
        EXPECT_FALSE(deliver(*env_, ::commons::packet(service, uri), from)) << service;
      }
    }
    EXPECT_EQ(callsBefore, host_->r.calls);
    EXPECT_TRUE(host_->r.dispatched.empty());
    // The link's own service still reaches the modules.
    EXPECT_TRUE(deliver(*env_, ::commons::packet(410, 999), from));
    EXPECT_EQ(std::vector<uint16_t>{999}, host_->r.dispatched);
  });
}

TEST_F(PyxLinkEnvTest, SecondSuccessAndNoConfigCodeEmitNothing) {
  makeEnv(1);
  onMain([&] {
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "t");
    const ip::sockaddr_t from = env_->serverAddress();
    PyxLoginResponseV2Packet noConfig;
    noConfig.code = kLoginCodeNoConfig;
    noConfig.serverTimestamp = 50;
    deliver(*env_, noConfig, from);
    EXPECT_TRUE(host_->r.events.empty());
    EXPECT_EQ(std::vector<uint64_t>{50}, host_->r.serverTimes);
    PyxLoginResponsePacket ok;
    deliver(*env_, ok, from);
    deliver(*env_, ok, from);
    EXPECT_EQ(1u, host_->r.events.size());
    EXPECT_TRUE(env_->heartbeatTimerArmedForTest());
  });
}

TEST_F(PyxLinkEnvTest, ConsoleConfigAppliesSwitchesOnlyFromAnObject) {
  const uint32_t before = pyxMaxMessageLength();
  makeEnv(1);
  onMain([&] {
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "t");
    PyxLoginResponseV2Packet ok;
    ok.properties[kLoginRespPropConsoleConfig] =
        R"({"presence.occupancy":"12","presence.interval":"x","storage.enabled":"true",)"
        R"("lock.enabled":"TRUE","history.enabled":"true","msg.length_limit":1024})";
    deliver(*env_, ok, env_->serverAddress());
    ASSERT_EQ(1u, host_->r.consoles.size());
    const auto& c = host_->r.consoles[0];
    EXPECT_EQ(12u, c.occupancy);
    EXPECT_EQ(0u, c.interval);
    EXPECT_TRUE(c.storage);
    EXPECT_FALSE(c.channelSub);
    EXPECT_FALSE(c.lock);
    EXPECT_TRUE(c.history);
    EXPECT_EQ(1024u, pyxMaxMessageLength());
    setPyxMaxMessageLength(before);

    env_->resetLink();
    env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "t");
    PyxLoginResponseV2Packet array;
    array.properties[kLoginRespPropConsoleConfig] = "[1,2]";
    deliver(*env_, array, env_->serverAddress());
    EXPECT_EQ(1u, host_->r.consoles.size());
  });
}

// With a service environment: real links to a loopback edge server.
class PyxLinkEnvLoopbackTest : public PyxLinkEnvTest {
 protected:
  void SetUp() override {
    PyxLinkEnvTest::SetUp();
    zorva::testing::trustTestRoot();
    services_.start();
    // The environment starts the configuration tree afresh: the context's
    // directory comes after it, as in the client.
    xpal_kobj_close(handle_);
    handle_ =
        xpal_kobj_open(0, "/uw/pyx/config/PyxContext-linktest", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
    config::registerMessagingDefaults(handle_, "");
    config::registerChannelDefaults(handle_);
  }
  void TearDown() override {
    onMain([&] { env_.reset(); });
    xpal_vclock_run_until_idle();
    services_.stop();
    PyxLinkEnvTest::TearDown();
  }
  // An env of `protocol` logging in to `server` as its designated server.
  void start(uint8_t protocol, const PacketServer& server, bool encryption) {
    const std::string params = std::string(R"({"pyx.link_address0":["127.0.0.1",)") +
                               std::to_string(server.tcpPort()) + "]" +
                               (encryption ? "" : R"(,"pyx.link_encryption":false)") + "}";
    makeEnv(protocol, params);
    onMain([&] {
      host_->facility = services_.transportFacility();
      env_->startLogin(ip::parseAddress("192.0.2.1", 9000), "ticket-abc");
    });
  }
  bool until(const std::function<bool()>& pred) {
    return waitFor([&] {
      bool v = false;
      onMain([&] { v = pred(); });
      return v;
    });
  }

  testing::LoopbackServiceEnvironment services_;
};

TEST_F(PyxLinkEnvLoopbackTest, LogsInWithTheTicketAndKeepsTheLinkAlive) {
  struct Case {
    const char* what;
    uint8_t protocol;
    bool encryption;
  };
  // TLS to a server whose certificate names another host is refused in
  // TlsPeerOfAnotherNameIsRefused below.
  for (const Case c : {Case{"tcp", 1, false}}) {
    PacketServer::Options options;
    options.udp = false;
    if (c.encryption) {
      options.tcp_layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().leaf);
    }
    PacketServer server(options);
    server.setHandler(410, kUriLoginRequestV2, [](const PacketServer::Packet&) {
      PyxLoginResponseV2Packet ok;
      ok.serverTimestamp = 1700000000123;
      return std::vector<PacketServer::Reply>{{frameOf(ok), {}}};
    });
    server.setHandler(410, kUriPing, [](const PacketServer::Packet&) {
      PyxPongPacket pong;
      pong.serverTime = 1700000009999;
      return std::vector<PacketServer::Reply>{{frameOf(pong), {}}};
    });
    start(c.protocol, server, c.encryption);
    ASSERT_TRUE(until([&] { return env_->loggedIn(); })) << c.what;
    const auto login = parse<PyxLoginRequestV2Packet>(server.packets()[0].frame);
    EXPECT_EQ("ticket-abc", login.ticket) << c.what;
    EXPECT_EQ("u1", login.userId);
    EXPECT_EQ(loginRequestFlags(true), login.flags);
    EXPECT_EQ("10", login.properties.at(kLoginPropKeepAliveSeconds));
    // The first ping goes at once; its pong cancels the keep-alive timer.
    ASSERT_TRUE(server.waitForPackets(2)) << c.what;
    ASSERT_TRUE(until([&] { return host_->r.serverTimes.size() == 2; })) << c.what;
    onMain([&] {
      EXPECT_EQ(1700000009999u, host_->r.serverTimes[1]);
      EXPECT_FALSE(env_->keepAliveTimerArmedForTest());
      ASSERT_EQ(1u, host_->r.events.size());
      EXPECT_EQ(0, host_->r.events[0].code);
      env_->SendNewTicket("ticket-abc");  // same ticket: nothing sent
      env_->SendNewTicket("ticket-new");
    });
    ASSERT_TRUE(server.waitForPackets(3)) << c.what;
    EXPECT_EQ(kUriRenewTicketRequest, server.packets()[2].uri);
    // The server evicts us.
    PyxKickedOutPacket kick;
    kick.code = 10019;
    server.injectTcp(server.lastConnection(), frameOf(kick));
    ASSERT_TRUE(until([&] {
      return !host_->r.calls.empty() && host_->r.calls.back() == "kicked:10019";
    })) << c.what;
    onMain([&] { env_.reset(); });
  }
}

TEST_F(PyxLinkEnvLoopbackTest, TlsPeerOfAnotherNameIsRefused) {
  PacketServer::Options options;
  options.udp = false;
  options.tcp_layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().leaf);
  PacketServer server(options);
  server.setHandler(410, kUriLoginRequestV2, [](const PacketServer::Packet&) {
    return std::vector<PacketServer::Reply>{{frameOf(PyxLoginResponseV2Packet()), {}}};
  });
  start(2, server, true);
  ASSERT_TRUE(until([&] { return !host_->r.calls.empty(); }));
  onMain([&] {
    EXPECT_EQ("down:0", host_->r.calls[0]);
    EXPECT_FALSE(env_->loggedIn());
    EXPECT_TRUE(host_->r.events.empty());
  });
  EXPECT_EQ(0u, server.packetCount());
}

TEST_F(PyxLinkEnvLoopbackTest, SilentServerTimesOutTheKeepAliveAtItsDeadline) {
  PacketServer::Options options;
  options.udp = false;
  PacketServer server(options);
  server.setHandler(410, kUriLoginRequestV2, [](const PacketServer::Packet&) {
    return std::vector<PacketServer::Reply>{{frameOf(PyxLoginResponseV2Packet()), {}}};
  });
  start(1, server, false);
  ASSERT_TRUE(until([&] { return env_->loggedIn() && env_->keepAliveTimerArmedForTest(); }));
  advance(9999);
  onMain([&] { EXPECT_TRUE(host_->r.calls.empty()); });
  advance(1);
  onMain([&] {
    EXPECT_EQ(std::vector<std::string>{"keepalive:0"}, host_->r.calls);
    EXPECT_FALSE(env_->heartbeatTimerArmedForTest());
  });
}

TEST_F(PyxLinkEnvLoopbackTest, ServerClosingTheLinkReportsItDown) {
  PacketServer::Options options;
  options.udp = false;
  PacketServer server(options);
  server.setHandler(410, kUriLoginRequestV2, [](const PacketServer::Packet&) {
    return std::vector<PacketServer::Reply>{{frameOf(PyxLoginResponseV2Packet()), {}}};
  });
  start(1, server, false);
  ASSERT_TRUE(until([&] { return env_->loggedIn(); }));
  server.closeAllConnections();
  ASSERT_TRUE(until([&] { return !env_->loggedIn(); }));
  onMain([&] { EXPECT_EQ("down:0", host_->r.calls.back()); });
}

TEST_F(PyxLinkEnvLoopbackTest, UniversalProtocolFailsCleanly) {
  PacketServer::Options options;
  options.udp = false;
  PacketServer server(options);
  start(0, server, false);
  onMain([&] {
    EXPECT_FALSE(env_->loggedIn());
    EXPECT_FALSE(env_->linkConnected());
    EXPECT_EQ(PyxLinkTransport::kErrorNotConnected, env_->send(PyxPingPacket()));
  });
}

}  // namespace
}  // namespace zorva::pyx
