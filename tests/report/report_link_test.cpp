/*
 * Tests a single report link and the group that chooses among links, over loopback sockets where
 * traffic matters and with a helper that makes no transport where only selection matters. A link
 * frames packets, passes acknowledgements on and keeps its own statistics. The group collects
 * server addresses with their source, ranks the links when it is activated, connects the best one
 * and moves on after a failure. Operations on a link or group go through onMain, and their
 * callbacks fill the fixtures' plain counters and lists. Group timeouts are reached with advanceTo
 * instead of real waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap/domain_checker.h"
#include "fakes/fake_report_server.h"
#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "report/report_domain_checker.h"
#include "report/report_link.h"
#include "report/report_link_group.h"
#include "report_loopback_support.h"

namespace zorva::report {
namespace {

using testing::ReportLoopbackFixture;
using zorva::testing::PacketServer;

// The bytes a report packet must have on the wire, written out field by
// field.
std::vector<uint8_t> rlExpectedPacket(const ReportPacketHeader& h, const std::string& payload) {
  // Builds the frame without encodeReportPacket, so that an error in the encoder cannot hide in
  // the expected bytes.
  std::vector<uint8_t> body;
  const auto le = [&body](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(h.type, 1);
  le(h.qos, 1);
  le(h.seq, 4);
  le(h.sentTime, 4);
  le(h.vendorId, 4);
  le(h.channelId, 4);
  // Types 8 and 6 carry a u16 payload length between header and payload; for other types it
  // follows from the frame prefix.
  if (h.type == 8 || h.type == 6) le(payload.size(), 2);
  body.insert(body.end(), payload.begin(), payload.end());
  std::vector<uint8_t> frame;
  const size_t total = body.size() + 2;
  frame.push_back(static_cast<uint8_t>(total));
  frame.push_back(static_cast<uint8_t>(total >> 8));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

ip::sockaddr_t rlLoopback(uint16_t port) { return ip::parseAddress("127.0.0.1", port); }

// One link over the fixture's facility, with what its callbacks saw.
class ReportLink : public ReportLoopbackFixture {
 protected:
  // The link's callbacks write to connections_ and acks_. These are declared after link_ and would
  // be destroyed before it, so the link is dropped here first.
  void cleanup() override { link_.reset(); }

  void makeLink(uint32_t linkType, uint16_t port) {
    config_.linkType = linkType;
    onMain([&] {
      // The qualified name is needed, as plain ReportLink means the fixture inside this namespace.
      link_ = std::make_unique<report::ReportLink>(
          rlLoopback(port), kReportSourceAp, config_, *helper_,
          [this](report::ReportLink&) { ++connections_; },
          [this](report::ReportLink&, const ReportPacketHeader& h, size_t) { acks_.push_back(h); },
          clock_, log_);
    });
  }
  bool connectAndWait() {
    // A true result says that the attempt has begun; being connected comes later and has to be
    // waited for.
    if (!onMainGet<bool>([&] { return link_->connect(); })) return false;
    return waitOnMain([&] { return link_->isConnected(); });
  }

  GenericReportConfig config_;
  std::unique_ptr<report::ReportLink> link_;
  int connections_ = 0;
  std::vector<ReportPacketHeader> acks_;
};

TEST_F(ReportLink, PacketsCarryTheHeaderAndOnlyLengthTypesStateThePayloadLength) {
  PacketServer server;
  makeLink(kReportLinkUdp, server.udpPort());
  ASSERT_TRUE(connectAndWait());
  EXPECT_EQ(1, connections_);
  EXPECT_TRUE(log_.has("[RS] udp link connected to 127.0.0.1:" + std::to_string(server.udpPort()) +
                       " connection type: udp"));
  const std::string payload(100, 'p');
  // The fields are type, qos, seq, sentTime, vendorId and channelId. This channelId needs the full
  // 32 bits, so a narrowed field would show.
  ReportPacketHeader event{4, 9, 0x01020304, 1700000000, 77, 0xfffffffe};
  ReportPacketHeader compressed{8, 1, 5, 1700000001, 0, 3};
  EXPECT_EQ(120, onMainGet<int>([&] { return link_->sendReportPacket(1, event, payload); }));
  EXPECT_EQ(122, onMainGet<int>([&] { return link_->sendReportPacket(3, compressed, payload); }));
  ASSERT_TRUE(server.waitForPackets(2));
  const auto packets = server.packets();
  EXPECT_EQ(rlExpectedPacket(event, payload), packets[0].frame);
  EXPECT_EQ(2u + 18 + 100, packets[0].frame.size());
  EXPECT_EQ(rlExpectedPacket(compressed, payload), packets[1].frame);
  EXPECT_EQ(2u + 20 + 100, packets[1].frame.size());
  // Prefix 2 plus header 18 puts the payload length at offsets 20 and 21, low byte first.
  EXPECT_EQ(100, packets[1].frame[20]);
  EXPECT_EQ(0, packets[1].frame[21]);
  EXPECT_TRUE(log_.has("[TRACER2] SendReportPacket size 122 sentTs 1700000001 seq 5"));
  ReportLinkStats::Counts counts;
  // Kind 0 sums the kinds: one packet went out as kind 1 and one as kind 3.
  ASSERT_TRUE(link_->stats().getCounts(0, counts));
  EXPECT_EQ(2u, counts.sent);
}

TEST_F(ReportLink, OnlyAnAckOfExactlyTheHeaderIsRead) {
  PacketServer server;
  const ReportPacketHeader good{4, 1, 7, 1700000000, 2, 3};
  // Type 4 has no length field, so an empty payload leaves exactly the 20-byte frame that an ack
  // must be.
  const std::string goodFrame = encodeReportPacket(good, "");
  server.setDefaultHandler([&](const PacketServer::Packet& p) {
    std::vector<PacketServer::Reply> out;
    const auto frame = [](std::string s) {
      return PacketServer::Reply{std::vector<uint8_t>(s.begin(), s.end())};
    };
    // One byte short, one byte long, a datagram near 64 KiB, an unknown seq
    // and the good one, each in a datagram of its own.
    std::string shortAck = goodFrame.substr(0, goodFrame.size() - 1);
    // The prefix is set to the real size, 19, so that the wrong header size alone has to cause the
    // drop.
    shortAck[0] = static_cast<char>(shortAck.size());
    std::string longAck = goodFrame + "x";
    longAck[0] = static_cast<char>(longAck.size());
    out.push_back(frame(shortAck));
    out.push_back(frame(longAck));
    std::string huge(65000, 'h');
    huge[0] = static_cast<char>(0xff);
    huge[1] = static_cast<char>(0x7f);
    out.push_back(frame(huge));
    ReportPacketHeader unknown = good;
    unknown.seq = 4000000;
    out.push_back(frame(encodeReportPacket(unknown, "")));
    out.push_back(frame(goodFrame));
    (void)p;
    return out;
  });
  makeLink(kReportLinkUdp, server.udpPort());
  ASSERT_TRUE(connectAndWait());
  onMain([&] { link_->sendReportPacket(1, good, "x"); });
  ASSERT_TRUE(waitOnMain([&] { return acks_.size() == 2; }));
  // The first ack seen is the fourth reply, so the three malformed ones sent before it did not get
  // through. A well-formed ack for a seq that was not sent is still passed on; it adds to acked
  // but not to firstAcked, hence 2 and 1 below.
  EXPECT_EQ(4000000u, acks_[0].seq);
  EXPECT_EQ(good, acks_[1]);
  EXPECT_TRUE(log_.has("[RS] drop malformed report ack from 127.0.0.1"));
  ReportLinkStats::Counts counts;
  ASSERT_TRUE(link_->stats().getCounts(0, counts));
  EXPECT_EQ(2u, counts.acked);
  EXPECT_EQ(1u, counts.firstAcked);

  // After close nothing more reaches the link.
  onMain([&] { link_->close(); });
  EXPECT_FALSE(link_->isActive());
  EXPECT_EQ(-1, onMainGet<int>([&] { return link_->sendReportPacket(1, good, "x"); }));
}

TEST_F(ReportLink, PendingConnectTimesOutAfterTheConnectTimeout) {
  // A helper without a facility makes no transport: the connect stays
  // pending.
  ReportTransportHelper none(nullptr);
  onMain([&] {
    link_ = std::make_unique<report::ReportLink>(rlLoopback(9), kReportSourceAp, config_, none,
                                                 nullptr, nullptr, clock_, log_);
  });
  const uint64_t start = onMainGet<uint64_t>([&] { return clock_.nowMs(); });
  EXPECT_TRUE(onMainGet<bool>([&] { return link_->connect(); }));
  EXPECT_TRUE(link_->isActive());
  // A second connect during a pending one starts nothing and says so with false.
  EXPECT_FALSE(onMainGet<bool>([&] { return link_->connect(); }));
  // The limit itself is not yet a timeout: 5000 ms after the start the connect is still pending,
  // at 5001 it is over.
  EXPECT_FALSE(onMainGet<bool>([&] { return link_->checkConnectTimeout(start + 5000); }));
  EXPECT_EQ(4u, link_->stats().quality());
  EXPECT_TRUE(onMainGet<bool>([&] { return link_->checkConnectTimeout(start + 5001); }));
  // A timed-out connect drops the rating from 4 to 0, which lowers the link's rank in a group.
  EXPECT_EQ(0u, link_->stats().quality());
  // The helper is a local of this test, so the link made with it is destroyed before the helper
  // goes out of scope.
  onMain([&] { link_.reset(); });
}

TEST_F(ReportLink, ServerCloseLeavesTheLinkActiveWithoutAPendingConnect) {
  PacketServer server;
  makeLink(kReportLinkTcp, server.tcpPort());
  ASSERT_TRUE(connectAndWait());
  ASSERT_TRUE(server.waitForConnections(1));
  server.closeAllConnections();
  ASSERT_TRUE(waitOnMain([&] { return !link_->isConnected(); }));
  EXPECT_TRUE(link_->isActive());
  // A start time of 0 marks that no connect is pending, so active but not connected means here
  // that an established connection was lost.
  EXPECT_EQ(0u, link_->connectStartForTest());
  EXPECT_TRUE(log_.has("link error happened when connecting to 127.0.0.1:" +
                       std::to_string(server.tcpPort()) + " connection type: tcp try to connect again!"));
  // A reconnect of an active link connects again.
  onMain([&] { link_->reconnect(); });
  ASSERT_TRUE(waitOnMain([&] { return link_->isConnected(); }));
  EXPECT_EQ(2, connections_);
}

TEST_F(ReportLink, TlsServersAreCheckedForChainAndVerificationDomain) {
  // Must come before the first handshake, since the chain check needs the test root to be trusted.
  zorva::testing::trustTestRoot();
  const auto& pki = zorva::testing::testPki();
  const struct {
    const char* name;
    const zorva::testing::PemCert* leaf;
    std::string domain;  // empty: the helper's default
    const char* outcome;  // the transport's handshake line
  } cases[] = {
      {"leaf for the domain", &pki.leaf, "server.test", "handshake success"},
      {"default domain", &pki.leaf, "", "HostnameMismatch"},
      {"leaf for another host", &pki.wrongHostLeaf, "server.test", "HostnameMismatch"},
      {"untrusted issuer", &pki.unknownCaLeaf, "server.test", "CertUntrusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketServer::Options options;
    options.udp = false;
    options.tcp_layer = zorva::testing::tlsServerLayer(*c.leaf);
    PacketServer server(options);
    // The verification domain belongs to the helper, so each case gets its own. The link of the
    // case before was reset at the end of the loop, so no link is left that was made with the
    // replaced helper.
    onMain([&] {
      helper_ = std::make_unique<ReportTransportHelper>(facility_.get());
      helper_->setVerifyDomain(c.domain);
    });
    makeLink(kReportLinkTcpTls, server.tcpPort());
    ASSERT_TRUE(onMainGet<bool>([&] { return link_->connect(); }));
    // The port ties the log line to this case's server, as the logger may also hold lines of
    // earlier cases.
    const std::string peer = "with 127.0.0.1:" + std::to_string(server.tcpPort());
    ASSERT_TRUE(zorva::testing::waitFor([&] {
      return shim_->logger().has("handshake success " + peer) ||
             shim_->logger().has("handshake failure " + peer);
    }));
    EXPECT_TRUE(shim_->logger().has(peer, c.outcome));
    const bool connects = std::string(c.outcome) == "handshake success";
    // A success still needs time to reach the link, so up to 5 s are allowed. After a logged
    // failure one look is enough, so the wait is 0.
    EXPECT_EQ(connects, waitOnMain([&] { return link_->isConnected(); },
                                   std::chrono::milliseconds(connects ? 5000 : 0)));
    onMain([&] { link_.reset(); });
  }
}

TEST_F(ReportLink, TlsOptionsVerifyUnlessThePlatformSaysOtherwise) {
  const ::transport::TlsOptions o = helper_->tcpTlsOptions();
  EXPECT_EQ(1, o.mode);
  EXPECT_EQ(0, o.acceptAnyCertificate);
  EXPECT_EQ(0, o.skipHostCheck);
  EXPECT_EQ(kReportDefaultVerifyDomain, o.verifyDomain);
  // The .invalid top-level domain is reserved and not given to real hosts, so until a domain is
  // configured a real server's certificate fails the host check.
  EXPECT_NE(std::string::npos, o.verifyDomain.find(".invalid"));
  helper_->setVerifyDomain("");
  EXPECT_EQ(kReportDefaultVerifyDomain, helper_->verifyDomain());
  const std::pair<uint32_t, const char*> names[] = {
      {0, "udp"}, {1, "nyt"}, {2, "tcp"}, {3, "tcp_tls"}, {4, "plain_nyt"}, {9, "unknown"}};
  for (const auto& [type, name] : names) EXPECT_STREQ(name, reportLinkTypeName(type));
  EXPECT_STREQ("nyt", reportProxyTypeName(5));
  EXPECT_STREQ("udp-socks5", reportProxyTypeName(8));
  EXPECT_STREQ("", reportProxyTypeName(9));
}

// ---- the group ----------------------------------------------------------------------------

class ReportLinkGroup : public ReportLoopbackFixture {
 protected:
  void cleanup() override { group_.reset(); }

  void makeGroup(ReportTransportHelper* helper = nullptr, IReportDomainChecker* checker = nullptr) {
    onMain([&] {
      group_ = std::make_unique<report::ReportLinkGroup>(helper ? *helper : *helper_, config_,
                                                         clock_, log_, checker);
      group_->setCallbacks([this] { ++connections_; },
                           [this](const ReportPacketHeader& h) { acks_.push_back(h.seq); });
      group_->setRequestServersCallback([this](uint64_t now) { requests_.push_back(now); });
    });
  }
  void refresh(std::vector<ReportServerAddress> servers, int32_t source) {
    onMain([&] { group_->refreshServers(servers, source); });
  }
  int send(uint32_t seq, const std::string& payload = "payload") {
    ReportPacketHeader h;
    h.seq = seq;
    return onMainGet<int>([&] { return group_->send(1, h, payload); });
  }
  // Returns the ports in the group's current link order, which is how the tests read the ranking:
  // index 0 is the best link once the group has ranked.
  std::vector<uint16_t> ports() {
    std::vector<uint16_t> out;
    onMain([&] {
      for (const auto* l : group_->linksForTest()) out.push_back(ip::addressPort(l->address()));
    });
    return out;
  }

  GenericReportConfig config_;
  std::unique_ptr<report::ReportLinkGroup> group_;
  int connections_ = 0;
  std::vector<uint32_t> acks_;
  std::vector<uint64_t> requests_;
};

TEST_F(ReportLinkGroup, SendsThroughTheFirstConnectedLinkAndCountsBytes) {
  zorva::testing::FakeReportServer first;
  PacketServer second;
  config_.linkType = kReportLinkUdp;
  makeGroup();
  refresh({{"127.0.0.1", first.udpPort()}, {"127.0.0.1", second.udpPort()}}, kReportSourceAp);
  EXPECT_FALSE(group_->isActive());
  EXPECT_EQ(0, send(0));  // activates: the best link connects, nothing is sent
  EXPECT_TRUE(group_->isActive());
  EXPECT_TRUE(group_->connectTimerRunningForTest());
  ASSERT_TRUE(waitOnMain([&] { return connections_ == 1; }));
  EXPECT_FALSE(onMainGet<bool>([&] { return group_->linkForTest(1)->isActive(); }));

  EXPECT_EQ(0, send(1, std::string(100, 'a')));
  // The count is the 100 payload bytes plus 28, without the packet header; the 20-byte ack below
  // gets the same 28 added, giving 48.
  EXPECT_EQ(128u, group_->txBytes());
  ASSERT_TRUE(waitOnMain([&] { return acks_.size() == 1; }));
  EXPECT_EQ(1u, acks_[0]);
  EXPECT_EQ(20u + 28, group_->rxBytes());
  EXPECT_EQ(0u, second.packetCount());
  EXPECT_EQ(1u, first.count(1));
  ReportLinkStats::Counts total;
  ASSERT_TRUE(onMainGet<bool>([&] { return group_->getDeliveryStats(0, total); }));
  // The activating send(0) does not appear here, as no packet left the link for it.
  EXPECT_EQ((ReportLinkStats::Counts{1, 1, 1, 1}), total);
  EXPECT_TRUE(group_->summaryTimerRunningForTest());

  onMain([&] { group_->logRemoteServer(); });
  EXPECT_TRUE(log_.has("[RS] Remote Server: 127.0.0.1:" + std::to_string(first.udpPort())));
  onMain([&] { group_->deactivate(); });
  EXPECT_FALSE(group_->isActive());
  EXPECT_EQ(0, send(2));  // activates again
  onMain([&] { group_->deactivate(); });
  onMain([&] { group_->logRemoteServer(); });
  EXPECT_TRUE(log_.has("[RS] no remote server, link current status: silent"));
}

TEST_F(ReportLinkGroup, WithoutAConnectedLinkASendReturnsOne) {
  ReportTransportHelper none(nullptr);
  makeGroup(&none);
  // Activation returns 0 even with no server known; from then on 1 reports that no connected link
  // could take the packet.
  EXPECT_EQ(0, send(0));
  EXPECT_EQ(1, send(1));
  EXPECT_TRUE(log_.has("[RS] no edge connected in hand"));
  EXPECT_FALSE(log_.has("[RS] waiting link connected"));
  refresh({{"127.0.0.1", 9}}, kReportSourceDns);
  EXPECT_EQ(1, send(2));
  EXPECT_TRUE(log_.has("[RS] waiting link connected, transport list size: 1"));
}

TEST_F(ReportLinkGroup, ServerCloseMovesToTheNextRankedLink) {
  PacketServer first;
  PacketServer second;
  config_.linkType = kReportLinkTcp;
  makeGroup();
  refresh({{"127.0.0.1", first.tcpPort()}, {"127.0.0.1", second.tcpPort()}}, kReportSourceDns);
  send(0);
  ASSERT_TRUE(waitOnMain([&] { return connections_ == 1; }));
  ASSERT_TRUE(first.waitForConnections(1));
  first.closeAllConnections();
  // The tick has to find the connection already lost, so the close is awaited before time moves.
  ASSERT_TRUE(waitOnMain([&] { return !group_->linkForTest(0)->isConnected(); }));
  // The failed link is taken as timed out at the next tick and ranks last.
  advanceTo(5000);
  ASSERT_TRUE(waitOnMain([&] { return connections_ == 2; }));
  EXPECT_EQ(second.tcpPort(), ports()[0]);
  EXPECT_EQ(first.tcpPort(), ports()[1]);
  EXPECT_FALSE(onMainGet<bool>([&] { return group_->linkForTest(1)->isActive(); }));
  EXPECT_EQ(0u, onMainGet<uint32_t>([&] { return group_->linkForTest(1)->stats().quality(); }));
}

// ---- server selection ----------------------------------------------------------------------

class ReportServerSelection : public ReportLinkGroup {
 protected:
  void SetUp() override {
    ReportLinkGroup::SetUp();
    // Links made with this helper get no transport: they turn active but do not connect, so
    // ranking and pruning can be tested without a server.
    none_ = std::make_unique<ReportTransportHelper>(nullptr);
  }
  // The order follows who uses whom: the group withdraws its waiting entries from the checker when
  // it is destroyed, and the checker is built on the DomainChecker.
  void cleanup() override {
    group_.reset();
    checker_.reset();
    domain_.reset();
  }
  std::unique_ptr<ReportTransportHelper> none_;
  std::unique_ptr<ap::DomainChecker> domain_;
  std::unique_ptr<ReportDomainChecker> checker_;
};

TEST_F(ReportServerSelection, LinksRankBySourcePlusQuality) {
  config_.linkType = kReportLinkUdp;
  makeGroup(none_.get());
  refresh({{"127.0.0.1", 3003}}, kReportSourceAp);
  refresh({{"127.0.0.1", 2002}}, kReportSourceDns);
  // Index 0 is still the access point's link, as the sort comes with activation and not with a
  // refresh. Its quality falls to 2 while the DNS link keeps the initial 4, so DNS, source 2,
  // reaches 2 + 4 = 6 and passes the access point despite its lower source.
  onMain([&] { group_->linkForTest(0)->stats().setQuality(2); });
  send(0);  // activates: ranks
  EXPECT_EQ((std::vector<uint16_t>{2002, 3003}), ports());
  // Only the best one connects.
  EXPECT_TRUE(onMainGet<bool>([&] { return group_->linkForTest(0)->isActive(); }));
  EXPECT_FALSE(onMainGet<bool>([&] { return group_->linkForTest(1)->isActive(); }));
  EXPECT_STREQ("99, server from debug", reportServerSourceName(kReportSourceSpecific));
  EXPECT_STREQ("2, server from dns", reportServerSourceName(kReportSourceDns));
}

TEST_F(ReportServerSelection, ALowerOrEqualSourceDoesNotRenewAServer) {
  config_.linkType = kReportLinkUdp;
  makeGroup(none_.get());
  refresh({{"127.0.0.1", 3003}}, kReportSourceAp);
  const uint64_t created = onMainGet<uint64_t>([&] { return group_->linkForTest(0)->refreshedTime(); });
  advanceTo(100000);
  // Neither call touches the link: DNS is a lower source than the access point, and an equal
  // source does not count as better.
  refresh({{"127.0.0.1", 3003}}, kReportSourceDns);
  refresh({{"127.0.0.1", 3003}}, kReportSourceAp);
  EXPECT_EQ(created, onMainGet<uint64_t>([&] { return group_->linkForTest(0)->refreshedTime(); }));
  EXPECT_EQ(kReportSourceAp, onMainGet<int32_t>([&] { return group_->linkForTest(0)->source(); }));
  refresh({{"127.0.0.1", 3003}}, kReportSourceSpecific);
  EXPECT_EQ(created + 100000,
            onMainGet<uint64_t>([&] { return group_->linkForTest(0)->refreshedTime(); }));
  EXPECT_TRUE(log_.has("priority update to: 99, server from debug"));
  EXPECT_EQ(1u, ports().size());
}

TEST_F(ReportServerSelection, PortFollowsTheLinkType) {
  const struct {
    uint32_t linkType;
    uint16_t port;
  } cases[] = {{kReportLinkTcpTls, 443}, {kReportLinkUdp, 8000}, {kReportLinkNyt, 8130},
               {kReportLinkTcp, 8000}};
  // TCP with TLS and nyt replace the given port 8000 by 443 and 8130; UDP and plain TCP keep it.
  for (const auto& c : cases) {
    config_.linkType = c.linkType;
    makeGroup(none_.get());
    refresh({{"127.0.0.1", 8000}}, kReportSourceDns);
    EXPECT_EQ((std::vector<uint16_t>{c.port}), ports()) << c.linkType;
    onMain([&] { group_.reset(); });
  }
  // Without the flag the server keeps its port; a debug server always does.
  config_.linkType = kReportLinkTcpTls;
  config_.useLinkTypePort = 0;
  makeGroup(none_.get());
  refresh({{"127.0.0.1", 8000}}, kReportSourceDns);
  // The flag is on again, so a DNS server would now get 443; the debug server keeps its 8001.
  config_.useLinkTypePort = 1;
  refresh({{"127.0.0.1", 8001}}, kReportSourceDebug);
  EXPECT_EQ((std::vector<uint16_t>{8000, 8001}), ports());
}

TEST_F(ReportServerSelection, DebugServersReplaceEachOtherAndAnEmptyListAddsNothing) {
  config_.linkType = kReportLinkUdp;
  makeGroup(none_.get());
  refresh({}, kReportSourceDebug);
  EXPECT_FALSE(group_->hasLinks());
  refresh({{"127.0.0.1", 1}, {"127.0.0.1", 2}}, kReportSourceDebug);
  // A new debug list drops the links of the one before, both 1 and 2, and does not add to them.
  refresh({{"127.0.0.1", 3}}, kReportSourceDebug);
  EXPECT_EQ((std::vector<uint16_t>{3}), ports());
  refresh({{"", 0}}, kReportSourceDebug);  // removes, adds nothing
  EXPECT_FALSE(group_->hasLinks());
}

TEST_F(ReportServerSelection, ExpiredApServersArePrunedAndNewOnesRequested) {
  config_.linkType = kReportLinkUdp;
  makeGroup(none_.get());
  refresh({{"127.0.0.1", 2002}}, kReportSourceDns);
  // With DNS servers only, every pruning with request asks.
  onMain([&] { group_->pruneExpired(true); });
  onMain([&] { group_->pruneExpired(true); });
  EXPECT_EQ(2u, requests_.size());
  onMain([&] { group_->pruneExpired(false); });
  EXPECT_EQ(2u, requests_.size());

  refresh({{"127.0.0.1", 3003}}, kReportSourceAp);
  advanceTo(300000);
  // The access point's link is exactly 300000 ms old, which still counts as valid, and while it is
  // there nothing is requested.
  onMain([&] { group_->pruneExpired(true); });
  EXPECT_EQ(2u, ports().size());
  EXPECT_EQ(2u, requests_.size());
  // One more millisecond expires it. The DNS link is just as old but stays, and the request
  // carries the current tick.
  advanceTo(300001);
  onMain([&] { group_->pruneExpired(true); });
  EXPECT_EQ((std::vector<uint16_t>{2002}), ports());
  ASSERT_EQ(3u, requests_.size());
  EXPECT_EQ(testing::kReportLoopStartTick + 300001, requests_.back());
}

// DNS answers naming ever new hosts keep at most kReportMaxDnsLinks links:
// a new one replaces the oldest idle one, never the active link, and links
// of other sources do not count.
TEST_F(ReportServerSelection, DnsLinksAreCappedAndTheOldestIdleOneMakesRoom) {
  config_.linkType = kReportLinkUdp;
  makeGroup(none_.get());
  refresh({{"127.0.0.1", 3003}}, kReportSourceAp);
  refresh({{"127.0.0.1", 2000}}, kReportSourceDns);
  send(0);  // activates the best link, the access point's
  for (uint16_t i = 1; i < 200; ++i) {
    // Each server gets a later time than the one before, so which link is oldest is clear. The
    // active link is the access point's, which leaves the DNS links idle and replaceable.
    advanceTo(10 * i);
    refresh({{"127.0.0.1", static_cast<uint16_t>(2000 + i)}}, kReportSourceDns);
  }
  std::vector<uint16_t> dns;
  for (uint16_t port : ports()) {
    if (port != 3003) dns.push_back(port);
  }
  ASSERT_EQ(kReportMaxDnsLinks, dns.size());
  std::sort(dns.begin(), dns.end());
  // The ports offered run from 2000 to 2199. With a cap of 8, for example, 2192 to 2199 would
  // remain, and 2200 - 8 = 2192 is the lowest.
  EXPECT_EQ(2200 - kReportMaxDnsLinks, dns.front()) << "the newest answers are the ones kept";
  EXPECT_EQ(kReportMaxDnsLinks + 1, ports().size());
}

TEST_F(ReportServerSelection, AFailedApLinkGoesAtTheNextConnectTimeoutTick) {
  PacketServer server;
  config_.linkType = kReportLinkTcp;
  makeGroup();
  refresh({{"127.0.0.1", server.tcpPort()}}, kReportSourceAp);
  send(0);
  ASSERT_TRUE(waitOnMain([&] { return connections_ == 1; }));
  ASSERT_TRUE(server.waitForConnections(1));
  server.closeAllConnections();
  ASSERT_TRUE(waitOnMain([&] { return !group_->linkForTest(0)->isConnected(); }));
  // Losing the connection removes nothing by itself; the tick at 5000 does, and 4999 is still
  // before it. A failed DNS link, by contrast, stays in the list and ranks last.
  advanceTo(4999);
  EXPECT_TRUE(group_->hasLinks());
  EXPECT_TRUE(requests_.empty());
  advanceTo(5000);
  EXPECT_FALSE(group_->hasLinks());
  // With no link left there is nothing to rank, prune or ask for.
  EXPECT_TRUE(requests_.empty());
}

TEST_F(ReportServerSelection, UnderTheDomainLimitALinkWaitsForTheChecker) {
  config_.linkType = kReportLinkUdp;
  onMain([&] {
    domain_ = std::make_unique<ap::DomainChecker>(nullptr);
    checker_ = std::make_unique<ReportDomainChecker>(*domain_);
  });
  makeGroup(none_.get(), checker_.get());
  refresh({{"127.0.0.1", 3003}}, kReportSourceAp);
  // The waiting entry is keyed by the group's pointer and the server's address, so the group can
  // be told when that address is confirmed.
  EXPECT_TRUE(onMainGet<bool>([&] { return domain_->isWaitingForTest(group_.get(), "127.0.0.1"); }));
  send(0);
  EXPECT_FALSE(onMainGet<bool>([&] { return group_->linkForTest(0)->isActive(); }));
  // A confirmation by DNS calls the group back, which connects then.
  onMain([&] { domain_->onParsedDns("127-0-0-1.check.test", 0, {"127.0.0.1"}); });
  EXPECT_TRUE(onMainGet<bool>([&] { return group_->linkForTest(0)->isActive(); }));
  // A DNS server is not registered with the checker.
  refresh({{"127.0.0.2", 2002}}, kReportSourceDns);
  EXPECT_FALSE(onMainGet<bool>([&] { return domain_->isWaitingForTest(group_.get(), "127.0.0.2"); }));
  refresh({{"127.0.0.3", 3003}}, kReportSourceAp);
  // Taken before the reset, after which group_.get() would be null. The test uses it as a lookup
  // key and does not dereference it.
  const void* owner = group_.get();
  EXPECT_TRUE(onMainGet<bool>([&] { return domain_->isWaitingForTest(owner, "127.0.0.3"); }));
  // Destroying the group must withdraw its waiting entries; a leftover one could lead to a
  // callback into a destroyed group.
  onMain([&] { group_.reset(); });
  EXPECT_FALSE(onMainGet<bool>([&] { return domain_->isWaitingForTest(owner, "127.0.0.3"); }));
}

}  // namespace
}  // namespace zorva::report
