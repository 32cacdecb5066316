// The multipath client as the source of its media transport's periodic
// statistics: its validated paths (with the library's figures) and its
// extra-path addresses reach the transport, so that a session over two
// local addresses reports both paths with their roles. The first case runs
// on doubles; the second over real loopback sockets against the fake media
// edge's multipath listener (real time I/O, the virtual clock in small
// steps).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/lossy_udp_relay.h"
#include "nyt/network/path_stats.h"
#include "rtc/signaling/vos_client2_media.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "vos_client2_doubles.h"
#include "vos_client2_edge_fixture.h"

namespace zorva::rtc::testing_client2_stats {
namespace {

using testing_client2::Client2CallDouble;

class Vc2sSink : public TransportStatsSink {
 public:
  void onTransportStats(const MediaTransportStatsRecord& r) override { records.push_back(r); }
  void onPathStats(const std::vector<PathStatsRecord>& p) override { paths.push_back(p); }
  void onTransportJitter(uint32_t up, uint32_t down) override { jitters.emplace_back(up, down); }
  void onUserFeedback(uint32_t uid, uint16_t v16, uint32_t v32) override { users.emplace_back(uid, v16, v32); }

  std::vector<MediaTransportStatsRecord> records;
  std::vector<std::vector<PathStatsRecord>> paths;
  std::vector<std::pair<uint32_t, uint32_t>> jitters;
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> users;
};

class Vc2sMediaCall : public VosClient2MediaCall {
 public:
  uint32_t cid() const override { return 91; }
  uint32_t localUid() const override { return 5150; }
  TransportStatsSink* transportStatsSink() override { return &sink; }
  Vc2sSink sink;
};

// A path whose figures the test sets; without them it counts as gone.
class Vc2sPath : public VosNytPath {
 public:
  Vc2sPath(const char* bound, const char* seen, bool withStats) : bound_(ip::parseAddress(bound, 4000)),
                                                                  seen_(ip::parseAddress(seen, 5000)) {
    if (withStats) {
      figures_ = std::make_unique<nyt::PathStats>();
      figures_->peer_loss_rate = 0.2f;
      figures_->link_loss_ratio = 0.07f;
      figures_->smoothed_rtt_ms = 33;
    }
  }
  ip::sockaddr_t localAddress() const override { return seen_; }
  int localKind() const override { return 2; }
  ip::sockaddr_t remoteAddress() const override { return ip::parseAddress("192.0.2.9", 443); }
  void setPreference(double) override {}
  ip::sockaddr_t boundAddress() const override { return bound_; }
  const nyt::PathStats* stats() const override { return figures_.get(); }

 private:
  ip::sockaddr_t bound_;
  ip::sockaddr_t seen_;
  std::unique_ptr<nyt::PathStats> figures_;
};

class VosClient2StatsDoubles : public testing_client2::Client2Fixture {
 protected:
  void TearDown() override {
    Client2Fixture::TearDown();
    media_.reset();
  }
  VosClient2MediaLink& link() { return dynamic_cast<VosClient2MediaLink&>(client_->media()); }
  void checkPaths();

  std::unique_ptr<Vc2sMediaCall> media_ = std::make_unique<Vc2sMediaCall>();
};

TEST_F(VosClient2StatsDoubles, PathsCarryTheirBoundAndSeenAddressesAndFiguresAndGonePathsAreLeftOut) {
  onMain([&] {
    client_ = std::make_unique<VosClient2>(*call_, 0, nullptr, makeVosClient2Parts(&factory_, *media_, nullptr, nullptr));
  });
  // The second address is an extra interface's (kind above 2).
  ASSERT_EQ(0, join({path("10.1.0.5", "192.0.2.9", 2), path("10.3.0.7", "192.0.2.9", 3)}));
  accept();
  onMain([&] { client_->OnHandshakeComplete(); });
  onMain([&] { checkPaths(); });
}

void VosClient2StatsDoubles::checkPaths() {
  EXPECT_TRUE(link().transportPaths().empty());
  client_->OnPathValidated(std::make_shared<Vc2sPath>("10.1.0.5", "203.0.113.4", true));
  client_->OnPathValidated(std::make_shared<Vc2sPath>("10.2.0.6", "203.0.113.4", false));
  client_->OnPathValidated(std::make_shared<Vc2sPath>("10.3.0.7", "198.51.100.8", true));
  const std::vector<TransportPath> paths = link().transportPaths();
  ASSERT_EQ(2u, paths.size());
  EXPECT_EQ("10.1.0.5:4000", paths[0].firstAddress);
  EXPECT_EQ("203.0.113.4:5000", paths[0].secondAddress);
  EXPECT_EQ("10.3.0.7:4000", paths[1].firstAddress);
  EXPECT_EQ("198.51.100.8:5000", paths[1].secondAddress);
  // The library's figures, the path's own loss included.
  ASSERT_TRUE(paths[1].stats.peerLossFraction);
  EXPECT_FLOAT_EQ(0.2f, *paths[1].stats.peerLossFraction);
  ASSERT_TRUE(paths[1].stats.pathLossFraction);
  EXPECT_FLOAT_EQ(0.07f, *paths[1].stats.pathLossFraction);
  EXPECT_EQ(33000, paths[1].stats.statTimeA);
  // The extra-path addresses: the IP texts of the extra interfaces.
  EXPECT_EQ((std::set<std::string>{"10.3.0.7"}), link().extraPathAddresses());
}

class VosClient2StatsLoopback : public testing_client2::VosClient2EdgeFixture {
 protected:
  void SetUp() override {
    VosClient2EdgeFixture::SetUp();
    startRelay(5);
    onMain([&] { media_ = std::make_unique<Vc2sMediaCall>(); });
  }
  void releaseUsers() override {
    client_.reset();
    media_.reset();
    VosClient2EdgeFixture::releaseUsers();
  }

  std::unique_ptr<Vc2sMediaCall> media_;
};

TEST_F(VosClient2StatsLoopback, ASessionOverTwoAddressesReportsBothPathsWithTheirRoles) {
  int rc = -1;
  onMain([&] {
    client_ = std::make_unique<VosClient2>(*call_, 0, nullptr,
                                           makeVosClient2Parts(factory_.get(), *media_, nullptr, nullptr));
    rc = client_->join({entry("127.0.0.1", listener_->port(), 2), entry("127.0.0.2", relay_->port(), 3)}, 0,
                       "ticket-s", 3);
  });
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(pump([&] { return client_->isJoined(); }));
  // The session's own record comes while one path is up, with the
  // handshake's round trip.
  ASSERT_TRUE(pump([&] { return !media_->sink.records.empty(); }, 2000));
  onMain([&] { EXPECT_GT(media_->sink.records.back().timeA, 0u); });
  ASSERT_TRUE(pump([&] { return client_->pathCount() >= 2; }, 10000));
  Vc2sSink& sink = media_->sink;
  ASSERT_TRUE(pump([&] { return !sink.paths.empty(); }, 2000));
  onMain([&] {
    const std::vector<PathStatsRecord>& paths = sink.paths.back();
    ASSERT_EQ(2u, paths.size());
    // The path made on the second interface's address is the extra one.
    const auto extra = std::find_if(paths.begin(), paths.end(),
                                    [](const PathStatsRecord& p) { return p.address2 == "127.0.0.2"; });
    ASSERT_NE(paths.end(), extra);
    const auto main = extra == paths.begin() ? paths.begin() + 1 : paths.begin();
    EXPECT_NE("127.0.0.2", main->address2);
    EXPECT_EQ(5u, extra->role);
    EXPECT_EQ(2u, main->role);
    // The edge sees both from 127.0.0.1 (the relay forwards from there).
    EXPECT_EQ("127.0.0.1", extra->address1);
    EXPECT_EQ("127.0.0.1", main->address1);
    EXPECT_GT(main->stats.timeA, 0u);
  });
}

}  // namespace
}  // namespace zorva::rtc::testing_client2_stats
