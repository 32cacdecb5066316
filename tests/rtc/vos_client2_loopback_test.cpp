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
#include "vos_client2_edge_fixture.h"

namespace zorva::rtc::testing_client2 {
namespace {

class VosClient2Loopback : public VosClient2EdgeFixture {
 protected:
  // Without paths, the client gets one entry aimed at target(), which is the relay's port if a
  // relay is running, so startRelay() has to come first. The client is built on the first call and
  // kept for later ones.
  int join(std::vector<AddressTuple> paths = {}) {
    if (paths.empty()) paths.push_back(entry("127.0.0.1", target(), 2));
    int rc = 0;
    onMain([&] {
      if (!client_) {
        VosClient2::Parts parts;
        // The factory stays owned by the fixture, whose releaseUsers() drops the client before it.
        parts.factory = factory_.get();
        client_ = std::make_unique<VosClient2>(*call_, 0, nullptr, std::move(parts));
      }
      rc = client_->join(paths, 0, "ticket-1", 3);
    });
    return rc;
  }
};

TEST_F(VosClient2Loopback, JoinsWithEarlyData) {
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
  EXPECT_EQ((std::vector<int32_t>{0}), call_->events);
  ASSERT_EQ(1u, listener_->earlyData().size());
  EXPECT_FALSE(listener_->earlyData()[0].empty());
  // The login may go out in either form, so the two counts are added; together they must show
  // exactly one.
  EXPECT_EQ(1u, (edge_.count(protocol::VosLoginReq::kUri) + edge_.count(protocol::VosEncryptedLoginReq::kUri)));
  // The link stays up with pings and answers.
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosPing1::kUri) >= 3; }, 10000));
  EXPECT_EQ((std::vector<int32_t>{0}), call_->events);
}

// With early data switched off, the listener still records one entry for the session, but an empty
// one. At least three logins then reach the edge, and the call must still see a single event 0.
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
  // hasEvent(0) is already true from the first join, so the rejoin is recognised by a second 0 in
  // the list. The listener must then have seen two sessions.
  ASSERT_TRUE(pump([&] { return std::count(call_->events.begin(), call_->events.end(), 0) == 2; }));
  EXPECT_EQ(2u, listener_->sessionCount());
}

TEST_F(VosClient2Loopback, ReleasedInsideTheSessionsCloseCallback) {
  ASSERT_EQ(0, join());
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
  // Destroys the client while it is still reporting the close, so nothing further up that call
  // chain may touch it afterwards. The event list belongs to call_, which lives on and can still
  // be searched for 131.
  call_->onEvent = [&](const VosEventData& e) {
    if (e.code == 131) client_.reset();
  };
  listener_->closeAll();
  ASSERT_TRUE(pump([&] { return hasEvent(131); }));
  onMain([&] { EXPECT_EQ(nullptr, client_); });
  // The condition is never met, so this runs the full 200 ms and gives callbacks left over from
  // the released client time to show up.
  pump([] { return false; }, 200);
}

TEST_F(VosClient2Loopback, JoinsThroughALossyRelay) {
  startRelay(5, 0.05);
  ASSERT_EQ(0, join());
  // Lost packets have to be sent again, hence the wait of up to 30000 ms.
  ASSERT_TRUE(pump([&] { return hasEvent(0); }, 30000));
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosPing1::kUri) >= 3; }, 10000));
  // Shows that the traffic really went through the relay and not straight to the listener.
  EXPECT_GT(relay_->counts().forwarded, 0u);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2
