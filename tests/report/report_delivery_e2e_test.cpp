/*
 * Sends reports through the service over loopback links to a fake report server and checks which
 * items arrive, are acknowledged and leave the cache. The tests are instantiated per link type,
 * and those that study particular links skip the others. The service, its store and its cache are
 * used on the main queue, through onMain and onMainGet, while the server's records are read from
 * the test thread. A test sends a first item, which activates the service, and waits with settle,
 * which moves virtual time where the link needs it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commons/cache_manager.h"
#include "base/signal.h"
#include "fakes/fake_report_server.h"
#include "fakes/http_server.h"
#include "fakes/scratch_dir.h"
#include "fakes/test_pki.h"
#include "report/generic_report_service.h"
#include "report/report_cache_store.h"
#include "report_loopback_support.h"

namespace zorva::report {
namespace {

using testing::ReportLoopbackFixture;
using zorva::testing::FakeReportServer;

// Counts what the service tells its observer; main queue only.
class RdeObserver : public IReportServiceObserver {
 public:
  void onReportAck(const ReportPacketHeader&) override { ++acks; }
  void onReportLinkConnected() override { ++connections; }
  void onHttpReportPosted(uint64_t seq) override { posted.push_back(seq); }
  std::vector<uint64_t> posted;
  int acks = 0;
  int connections = 0;
};

// The payload depends on n alone, so a check can rebuild it from a packet's seq. For n = 30 the
// size is 1 + 1110 = 1111, the filler is 'e' (30 % 26 = 4) and the text starts with "30".
std::string rdePayload(uint32_t n) {
  // Sizes vary from 1 to 1200 bytes so that both framing forms and the
  // longest items travel.
  const size_t size = 1 + (static_cast<size_t>(n) * 37) % 1200;
  std::string p(size, static_cast<char>('a' + n % 26));
  const std::string tag = std::to_string(n);
  // The tag is cut to the payload's size, or replace would lengthen the string: n = 973 gives 2
  // bytes, so only "97" is written.
  p.replace(0, std::min(tag.size(), size), tag.substr(0, size));
  return p;
}

// Where the fake server takes each link type's packets.
FakeReportServer::Via rdeExpectedVia(uint32_t linkType) {
  switch (linkType) {
    case kReportLinkUdp:
      return FakeReportServer::Via::kUdp;
    case kReportLinkTcp:
      return FakeReportServer::Via::kTcp;
    case kReportLinkTcpTls:
      return FakeReportServer::Via::kTls;
    default:
      return FakeReportServer::Via::kNyt;
  }
}

// A generic report service over real links to the fake report server, by
// link type.
class ReportDeliveryEndToEnd : public ReportLoopbackFixture,
                               public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    ReportLoopbackFixture::SetUp();
    zorva::testing::trustTestRoot();
    FakeReportServer::Options options;
    options.tls = true;
    options.nyt = true;
    options.seed = 1201;
    server_ = std::make_unique<FakeReportServer>(options);
    onMain([&] { helper_->setVerifyDomain("server.test"); });
  }
  void cleanup() override {
    // Reverse order of construction: the service holds a pointer to the store and saves into it,
    // and the store refers to the cache.
    service_.reset();
    store_.reset();
    cache_.reset();
  }

  uint16_t portOf(const FakeReportServer& server) const {
    // The default here means TLS, while in rdeExpectedVia it means the universal transport. A new
    // link type needs a case of its own in both, or it is silently taken for one of these.
    switch (GetParam()) {
      case kReportLinkUdp:
        return server.udpPort();
      case kReportLinkTcp:
        return server.tcpPort();
      case kReportLinkNyt:
      case kReportLinkPlainNyt:
        return server.nytPort();
      default:
        return server.tlsPort();
    }
  }
  void makeService(bool persisted = false) {
    onMain([&] {
      if (persisted) {
        cache_ = std::make_unique<zorva::commons::CacheManager>(dir_.path());
        store_ = std::make_unique<CacheManagerReportStore>(*cache_);
      }
      // The store pointer is null unless persisted was asked for.
      service_ = std::make_unique<report::GenericReportService>(*helper_, clock_, store_.get(), log_);
      service_->config().linkType = GetParam();
      service_->config().useLinkTypePort = 0;
      service_->setObserver(&observer_);
    });
  }
  void addServer(const FakeReportServer& server, int32_t source = kReportSourceDns) {
    onMain([&] { service_->refreshServers({{"127.0.0.1", portOf(server)}}, source); });
  }
  // Item n travels under seq n only if a test sends its items in order, starting from the
  // service's next number. expectPacketsMatchTheirItems relies on this.
  int send(uint32_t n) {
    return onMainGet<int>([&] {
      return service_->sendReport(
          ReportItem::make(rdePayload(n), clock_.wallSeconds(), 0, kReportKindEvent, 11, n));
    });
  }
  uint64_t cached() {
    return onMainGet<uint64_t>([&] { return service_->cachedItemCount(); });
  }
  // Every packet the server kept carries the item of its seq: the payload
  // the service was given for the n-th item under seq n.
  void expectPacketsMatchTheirItems(const FakeReportServer& server, uint32_t offset = 0) {
    for (const auto& r : server.packets()) {
      // Keeps the unsigned subtraction below from wrapping to a huge n.
      ASSERT_GE(r.header.seq, offset);
      EXPECT_EQ(rdePayload(r.header.seq - offset), r.payload) << r.header.seq;
      EXPECT_EQ(4, r.header.type);
      EXPECT_EQ(1, r.header.qos);
      EXPECT_EQ(11u, r.header.vendorId);
    }
  }

  // Waits (real time) for `pred`. Over the universal transport the virtual
  // clock also moves `stepMs` per idle turn, up to `limitMs` of it: its
  // sessions pace and retransmit on that clock.
  bool settle(const std::function<bool()>& pred, uint64_t limitMs = 3000, uint64_t stepMs = 2) {
    if (GetParam() != kReportLinkNyt && GetParam() != kReportLinkPlainNyt) {
      return zorva::testing::waitFor(pred);
    }
    // With the defaults, pred is tried at 0, 2, 4 and so on up to 3000 ms: 1501 tries and 1500
    // steps, the last try coming after the last step. Each try waits about 1 ms of real time,
    // which lets the sockets and queues work between steps. The time moved here stays moved for
    // the rest of the test.
    for (uint64_t moved = 0;; moved += stepMs) {
      if (zorva::testing::waitFor(pred, std::chrono::milliseconds(1))) return true;
      if (moved >= limitMs) return false;
      xpal_vclock_advance(stepMs);
    }
  }
  bool settleOnMain(const std::function<bool()>& pred, uint64_t limitMs = 3000, uint64_t stepMs = 2) {
    // For conditions that read the service or the observer, which belong to the main queue;
    // conditions on the server alone can use settle.
    return settle([&] { return onMainGet<bool>(pred); }, limitMs, stepMs);
  }

  zorva::testing::ScratchDir dir_;
  std::unique_ptr<FakeReportServer> server_;
  std::unique_ptr<zorva::commons::CacheManager> cache_;
  std::unique_ptr<CacheManagerReportStore> store_;
  std::unique_ptr<report::GenericReportService> service_;
  // Declared after service_ and therefore destroyed before it, so cleanup() must have dropped the
  // service, which holds this observer's address, by then.
  RdeObserver observer_;
};

TEST_P(ReportDeliveryEndToEnd, FiveHundredItemsWithATenthOfAcksLostAllArriveAndLeaveTheCache) {
  server_->dropAckShare(0.1);
  server_->setAckDelay(std::chrono::milliseconds(0), std::chrono::milliseconds(3));
  makeService();
  addServer(*server_);
  EXPECT_EQ(0, send(0));  // activates; cached, sent once connected
  ASSERT_TRUE(settleOnMain([&] { return observer_.connections == 1; }));
  ASSERT_TRUE(settle([&] { return server_->seqs().size() == 1; }));
  // Fifty at a time: a burst of 500 datagrams of up to 1200 bytes would
  // overrun the fake's receive buffer, a loss this test does not study.
  for (uint32_t first = 1; first < 500; first += 50) {
    onMain([&] {
      for (uint32_t n = first; n < std::min<uint32_t>(first + 50, 500); ++n) {
        service_->sendReport(
            ReportItem::make(rdePayload(n), clock_.wallSeconds(), 0, kReportKindEvent, 11, n));
      }
    });
    // Counts distinct seqs, item 0 included: the first round sends 1 to 50 and waits for 51. The
    // tenth starts at 451, is cut to 499 and waits for 500.
    const size_t want = std::min<uint32_t>(first + 50, 500);
    ASSERT_TRUE(settle([&] { return server_->seqs().size() == want; }))
        << server_->seqs().size() << " of " << want;
  }
  const size_t acked = server_->acksSent();
  // At least one ack must be lost, or the reconnect below would have nothing to resend.
  EXPECT_LT(acked, 500u);
  ASSERT_TRUE(settleOnMain([&] { return observer_.acks == static_cast<int>(acked); }));
  const uint64_t left = cached();
  EXPECT_EQ(500u - acked, left);

  // The items whose acks were lost go again when the link connects again.
  server_->dropAckShare(0);
  onMain([&] { service_->reconnectLinks(); });
  ASSERT_TRUE(settleOnMain([&] { return service_->cachedItemCount() == 0; }));
  // Items left in the cache go out exactly once more: with 450 acks, 50 stay behind and the server
  // ends with 550 packets.
  EXPECT_EQ(500u + left, server_->packets().size());
  for (uint32_t n = 0; n < 500; ++n) ASSERT_GE(server_->count(n), 1u) << n;
  expectPacketsMatchTheirItems(*server_);
  EXPECT_EQ(0u, server_->malformed());
  for (const auto& r : server_->packets()) ASSERT_EQ(rdeExpectedVia(GetParam()), r.via);
}

TEST_P(ReportDeliveryEndToEnd, AClosedLinkGivesWayToTheNextServerWhichGetsTheCache) {
  if (GetParam() == kReportLinkUdp) GTEST_SKIP() << "a datagram server cannot close a link";
  FakeReportServer::Options options;
  options.tls = true;
  options.nyt = true;
  FakeReportServer next(options);
  // The first server takes packets but acknowledges none, so all five items are still cached when
  // its links close.
  server_->setSilent(true);
  makeService();
  onMain([&] {
    service_->refreshServers({{"127.0.0.1", portOf(*server_)}, {"127.0.0.1", portOf(next)}},
                             kReportSourceDns);
  });
  send(0);
  ASSERT_TRUE(settleOnMain([&] { return observer_.connections == 1; }));
  for (uint32_t n = 1; n < 5; ++n) send(n);
  ASSERT_TRUE(settle([&] { return server_->seqs().size() == 5; }));
  EXPECT_EQ(5u, cached());

  server_->closeAll();
  // Either sign shows that the service has noticed the close. Time may move only after that, so
  // that the tick at 5000 finds the link already failed.
  ASSERT_TRUE(settleOnMain([&] { return !service_->isActive() || log_.has("try to connect again!"); }));
  advanceTo(5000);  // the connect-timeout tick ranks the failed link last
  ASSERT_TRUE(settleOnMain([&] { return service_->cachedItemCount() == 0; }));
  EXPECT_EQ(2, onMainGet<int>([&] { return observer_.connections; }));
  EXPECT_EQ((std::set<uint32_t>{0, 1, 2, 3, 4}), next.seqs());
  expectPacketsMatchTheirItems(next);
  expectPacketsMatchTheirItems(*server_);
}

TEST_P(ReportDeliveryEndToEnd, UnacknowledgedItemsComeBackFromTheCacheFileWithTheirNumbers) {
  if (GetParam() != kReportLinkUdp) GTEST_SKIP() << "the cache file does not depend on the link";
  server_->setSilent(true);
  makeService(true);
  addServer(*server_);
  send(0);
  ASSERT_TRUE(settleOnMain([&] { return observer_.connections == 1; }));
  for (uint32_t n = 1; n < 30; ++n) send(n);
  ASSERT_TRUE(settle([&] { return server_->seqs().size() == 30; }));
  EXPECT_EQ(30u, cached());
  // The service saves its cache into the document; the manager writes the
  // file as it goes.
  onMain([&] {
    service_.reset();
    store_.reset();
    cache_.reset();
  });

  // The server's record still holds the first service's packets; those from this index on come
  // from the second service.
  const size_t before = server_->packets().size();
  server_->setSilent(false);
  makeService(true);
  EXPECT_EQ(30u, cached());
  // The 30 restored items take the numbers 0 to 29, so the next one is 30 and send(30) again puts
  // item n under seq n.
  EXPECT_EQ(30u, onMainGet<uint64_t>([&] { return service_->nextSeqForTest(); }));
  addServer(*server_);
  send(30);  // activates; the 30 and the new item follow the connection
  ASSERT_TRUE(settleOnMain([&] { return service_->cachedItemCount() == 0; }));
  const auto packets = server_->packets();
  ASSERT_EQ(before + 31, packets.size());
  std::set<uint32_t> resent;
  for (size_t i = before; i < packets.size(); ++i) resent.insert(packets[i].header.seq);
  EXPECT_EQ(31u, resent.size());
  EXPECT_EQ(0u, *resent.begin());
  EXPECT_EQ(30u, *resent.rbegin());
  expectPacketsMatchTheirItems(*server_);
}

TEST_P(ReportDeliveryEndToEnd, AProtectedItemIsPostedOverHttpUntilAnswered200) {
  if (GetParam() != kReportLinkUdp) GTEST_SKIP() << "HTTP reporting does not depend on the link";
  zorva::testing::HttpServer http;
  std::atomic<int> answers{0};
  http.setHandler([&](const zorva::testing::HttpServer::Request&) {
    zorva::testing::HttpServer::Response r;
    // The first request sees 0 and gets 500; later ones get 200.
    r.status = answers++ == 0 ? 500 : 200;
    r.close = true;
    return r;
  });
  server_->setSilent(true);  // the links never acknowledge
  makeService();
  addServer(*server_);
  int enabled = -1;
  onMain([&] {
    HttpReportConfig config;
    config.facility = facility_.get();
    config.urlGenerator = makeHttpReportUrlGenerator(
        "http://127.0.0.1:" + std::to_string(http.port()) + "/r?", clock_);
    enabled = service_->enableHttpReport(config);
  });
  EXPECT_EQ(0, enabled);
  EXPECT_TRUE(log_.has("[rs] http report enable resend interval: 2000"));
  onMain([&] {
    ReportItem item = ReportItem::make(rdePayload(0), clock_.wallSeconds(), 0, kReportKindEvent, 11, 0);
    // This id makes the item one that is also posted over HTTP. As the links stay silent, only an
    // answer of 200 can take it out of the cache.
    item.reportId = kReportIdProtectedDefault;
    service_->sendReport(item);
  });
  ASSERT_TRUE(settleOnMain([&] { return observer_.connections == 1; }));
  ASSERT_TRUE(settle([&] { return server_->count(0) == 1; }));
  advanceTo(20000);  // the checker's first tick posts it; 500
  ASSERT_TRUE(http.waitForRequests(1));
  ASSERT_TRUE(settle([&] { return log_.has("http response code: 500will start resend"); }));
  EXPECT_EQ(1u, cached());
  // An empty trip through the main queue: work begun there before it, such as setting up the retry
  // after the logged 500, is finished before time moves on.
  ASSERT_TRUE(settleOnMain([] { return true; }));
  advanceTo(22000);  // the first retry; 200
  ASSERT_TRUE(http.waitForRequests(2));
  ASSERT_TRUE(settleOnMain([&] { return service_->cachedItemCount() == 0; }));
  // Two requests were made, but the observer hears of seq 0 once, for the one answered 200.
  EXPECT_EQ((std::vector<uint64_t>{0}), onMainGet<std::vector<uint64_t>>([&] { return observer_.posted; }));
  const auto requests = http.requests();
  // The second request is the retry, 2000 ms after the post at 20000, and its sentTs is the time
  // of the retry rather than that of the first attempt.
  EXPECT_EQ("/r?sentTs=1700000022&id=3", requests[1].target);
  EXPECT_EQ(rdePayload(0), requests[1].body);
  onMain([&] { service_->disableHttpReport(); });
  EXPECT_TRUE(log_.has("[rs] http report disable"));
}

// The report service reconnects its links on every change the transport
// facility signals; a new local binding raises code 18.
TEST_P(ReportDeliveryEndToEnd, ABindingChangeRaisesCode18AndTheReconnectedLinkGetsTheCache) {
  if (GetParam() != kReportLinkUdp && GetParam() != kReportLinkNyt) {
    GTEST_SKIP() << "a binding change is studied on the datagram links";
  }
  server_->setSilent(true);
  makeService();
  addServer(*server_);
  std::unique_ptr<base::SignalReceiver> receiver;
  std::vector<int> codes;
  onMain([&] {
    receiver = std::make_unique<base::SignalReceiver>();
    facility_->changeSignal.connect(receiver.get(), [&](int code) {
      codes.push_back(code);
      // The test itself ties the signal to the service here: without this call a binding change
      // would only be recorded in codes.
      service_->reconnectLinks();
    });
  });
  send(0);
  ASSERT_TRUE(settleOnMain([&] { return observer_.connections == 1; }));
  for (uint32_t n = 1; n < 5; ++n) send(n);
  ASSERT_TRUE(settle([&] { return server_->seqs().size() == 5; }));

  // Acknowledgements must be on before the binding changes, because the resend on the new link is
  // what empties the cache.
  server_->setSilent(false);
  onMain([&] { facility_->SetLocalIpForBinding("127.0.0.1"); });
  ASSERT_TRUE(settleOnMain([&] { return service_->cachedItemCount() == 0; }));
  EXPECT_EQ(2, onMainGet<int>([&] { return observer_.connections; }));
  // Once over the silent link and once after the reconnect; a third copy would mean a needless
  // resend.
  for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(2u, server_->count(n)) << n;
  expectPacketsMatchTheirItems(*server_);
  EXPECT_TRUE(shim_->logger().has("set local ip for binding"));

  onMain([&] { facility_->SetLocalNetworkInterfaceForBinding("lo"); });
  ASSERT_TRUE(settleOnMain([&] { return observer_.connections == 3; }));
  EXPECT_EQ(10u, server_->packets().size());  // nothing left to resend
  onMain([&] {
    // One signal for the address and one for the interface, both with the same code.
    EXPECT_EQ((std::vector<int>{::transport::TransportFacility::kChangeLocalBinding,
                                ::transport::TransportFacility::kChangeLocalBinding}),
              codes);
    // The handler refers to the local codes, so the receiver is dropped, on its own queue, before
    // the test returns.
    receiver.reset();
  });
}

TEST_P(ReportDeliveryEndToEnd, AnEncryptedLinkTrustsOnlyAServerProvingTheVerificationDomain) {
  if (GetParam() != kReportLinkNyt) GTEST_SKIP() << "only the encrypted universal transport proves a name";
  FakeReportServer::Options options;
  options.nyt = true;
  options.nytProofHost = "other.test";  // a leaf of the trusted root, for another name
  FakeReportServer impostor(options);
  makeService();
  // The impostor ranks first; the server proving "server.test" second.
  onMain([&] {
    service_->refreshServers({{"127.0.0.1", impostor.nytPort()}, {"127.0.0.1", server_->nytPort()}},
                             kReportSourceDns);
  });
  send(0);
  // Refused, the first link never connects; once its connect timeout has
  // passed, the next link is tried and gets the item.
  ASSERT_TRUE(settleOnMain([&] { return service_->cachedItemCount() == 0; }, 15000, 50));
  // One connection, not two: the refused link was never reported as connected, and the impostor
  // received no item.
  EXPECT_EQ(1, onMainGet<int>([&] { return observer_.connections; }));
  EXPECT_TRUE(impostor.packets().empty());
  EXPECT_EQ(1u, server_->count(0));
  expectPacketsMatchTheirItems(*server_);
}

// The generated names become part of the test names, so gtest needs them to be unique, not empty
// and free of characters such as spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Links, ReportDeliveryEndToEnd,
                         ::testing::Values(kReportLinkUdp, kReportLinkTcp, kReportLinkTcpTls,
                                           kReportLinkNyt, kReportLinkPlainNyt),
                         [](const auto& info) { return std::string(reportLinkTypeName(info.param)); });

}  // namespace
}  // namespace zorva::report
