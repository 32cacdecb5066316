// The multipath client against the fake media edge's multipath listener over
// loopback UDP: the library's client and server roles, the transport
// facility's UDP paths, and the virtual clock moved in small steps while
// loopback I/O happens in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/lossy_udp_relay.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "rtc/signaling/vos_session_messages.h"
#include "vos_client2_doubles.h"

namespace zorva::rtc::testing_client2 {
namespace {

class VosClient2Loopback : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_);
    ASSERT_TRUE(listener_->ok());
    onMain([&] {
      call_ = std::make_unique<Client2CallDouble>();
      factory_ = makeVosNytFactory(facility_.get(), shim_);
    });
  }
  void releaseUsers() override {
    client_.reset();
    call_.reset();
    factory_.reset();
  }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    relay_.reset();
    listener_.reset();
  }

  uint16_t target() const { return relay_ ? relay_->port() : listener_->port(); }
  static AddressTuple entry(const char* local, uint16_t port, uint32_t kind) {
    AddressTuple t;
    t.local = ip::parseAddress(local, 0);
    t.remote = ip::parseAddress("127.0.0.1", port);
    t.kind = kind;
    return t;
  }
  int join(std::vector<AddressTuple> paths = {}) {
    if (paths.empty()) paths.push_back(entry("127.0.0.1", target(), 2));
    int rc = 0;
    onMain([&] {
      if (!client_) {
        VosClient2::Parts parts;
        parts.factory = factory_.get();
        client_ = std::make_unique<VosClient2>(*call_, 0, nullptr, std::move(parts));
      }
      rc = client_->join(paths, 0, "ticket-1", 3);
    });
    return rc;
  }
  bool hasEvent(int32_t code) const {
    return std::find(call_->events.begin(), call_->events.end(), code) != call_->events.end();
  }

  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  std::unique_ptr<zorva::testing::LossyUdpRelay> relay_;
  std::unique_ptr<Client2CallDouble> call_;
  std::unique_ptr<VosNytFactory> factory_;
  std::unique_ptr<VosClient2> client_;
};

TEST_F(VosClient2Loopback, JoinsWithEarlyData) {
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
  EXPECT_EQ((std::vector<int32_t>{0}), call_->events);
  ASSERT_EQ(1u, listener_->earlyData().size());
  EXPECT_FALSE(listener_->earlyData()[0].empty());
  EXPECT_EQ(1u, (edge_.count(protocol::VosLoginReq::kUri) + edge_.count(protocol::VosEncryptedLoginReq::kUri)));
  // The link stays up with pings and answers.
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosPing1::kUri) >= 3; }, 10000));
  EXPECT_EQ((std::vector<int32_t>{0}), call_->events);
}

TEST_F(VosClient2Loopback, JoinsWithTheLoginOnAStream) {
  call_->set("rtc.enable_early_data_for_vos", "false");
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
  ASSERT_EQ(1u, listener_->earlyData().size());
  EXPECT_TRUE(listener_->earlyData()[0].empty());
  ASSERT_TRUE(pump([&] { return (edge_.count(protocol::VosLoginReq::kUri) + edge_.count(protocol::VosEncryptedLoginReq::kUri)) >= 3; }));
  EXPECT_EQ((std::vector<int32_t>{0}), call_->events);
}

TEST_F(VosClient2Loopback, JoinsWithZeroRttAsked) {
  call_->zeroRtt = true;
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
}

TEST_F(VosClient2Loopback, SessionClosedAfterTheJoinGives131AndARejoin) {
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
  listener_->closeAll();
  ASSERT_TRUE(pump([&] { return hasEvent(131); }));
  int rc = 0;
  onMain([&] { rc = client_->join(); });
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(pump([&] { return std::count(call_->events.begin(), call_->events.end(), 0) == 2; }));
  EXPECT_EQ(2u, listener_->sessionCount());
}

TEST_F(VosClient2Loopback, ReleasedInsideTheSessionsCloseCallback) {
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
  call_->onEvent = [&](const VosEventData& e) {
    if (e.code == 131) client_.reset();
  };
  listener_->closeAll();
  ASSERT_TRUE(pump([&] { return hasEvent(131); }));
  onMain([&] { EXPECT_EQ(nullptr, client_); });
  pump([] { return false; }, 200);
}

TEST_F(VosClient2Loopback, JoinsThroughALossyRelay) {
  zorva::testing::LossyUdpRelay::Options o;
  o.targetPort = listener_->port();
  o.seed = 5;
  o.loss = 0.05;
  relay_ = std::make_unique<zorva::testing::LossyUdpRelay>(o);
  ASSERT_NE(0, relay_->port());
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }, 30000));
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosPing1::kUri) >= 3; }, 10000));
  EXPECT_GT(relay_->counts().forwarded, 0u);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2
