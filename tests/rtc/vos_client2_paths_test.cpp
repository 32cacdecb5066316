// The multipath client over two local addresses at once (127.0.0.1 and
// 127.0.0.2 stand in for two interfaces) against the fake media edge's
// multipath listener: both paths validate, and the session outlives the
// loss of one. Loopback I/O in real time; the virtual clock moves in small
// steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/lossy_udp_relay.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "rtc/signaling/vos_session_messages.h"
#include "vos_client2_edge_fixture.h"

namespace zorva::rtc::testing_client2_paths {
namespace {

class VosClient2Paths : public testing_client2::VosClient2EdgeFixture {
 protected:
  void SetUp() override {
    VosClient2EdgeFixture::SetUp();
    startRelay(3);
  }
  bool hasState(int code) const {
    return std::any_of(call_->multipathStates.begin(), call_->multipathStates.end(),
                       [code](const auto& s) { return s.first == code; });
  }
};

TEST_F(VosClient2Paths, TwoPathsValidateAndTheSessionOutlivesOne) {
  // The second interface reaches the edge through a relay that can fall
  // silent.
  // The transport gives a silent path up only after several seconds, longer
  // than the link's default 4000 ms of silence: the link is given longer so
  // that what is seen is the session on its remaining path.
  call_->set("rtc.vos_timeout_period", "30000");
  int rc = -1;
  onMain([&] {
    VosClient2::Parts parts;
    parts.factory = factory_.get();
    client_ = std::make_unique<VosClient2>(*call_, 0, nullptr, std::move(parts));
    rc = client_->join({entry("127.0.0.1", listener_->port(), 2), entry("127.0.0.2", relay_->port(), 3)}, 0,
                       "ticket-1", 3);
  });
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(pump([&] { return hasEvent(0); }));
  onMain([&] { EXPECT_TRUE(client_->multipath()); });
  ASSERT_TRUE(pump([&] { return hasState(0); }, 10000));
  onMain([&] {
    EXPECT_EQ(2u, client_->pathCount());
    // Both paths reach the edge from 127.0.0.1 as it sees them (the relay
    // forwards from there): one public address.
    EXPECT_EQ((std::set<std::string>{"127.0.0.1"}), client_->validatedAddresses());
    EXPECT_EQ((std::set<std::string>{"127.0.0.2"}), client_->pathAddresses());
  });
  // The edge counts the second path once it has validated it from its own
  // side, which can come a little after the client's.
  bool edgeSawSecondPath = false;
  for (int step = 0; step < 5000 && !edgeSawSecondPath; ++step) {
    edgeSawSecondPath = listener_->extraPaths() >= 1u;
    if (!edgeSawSecondPath) pump([] { return false; }, 2);
  }
  EXPECT_TRUE(edgeSawSecondPath);

  relay_->setSilent(true);
  ASSERT_TRUE(pump([&] { return hasState(6); }, 60000));
  onMain([&] {
    EXPECT_EQ(1u, client_->pathCount());
    EXPECT_TRUE(client_->isJoined());
  });
  // The link lives on over the remaining path.
  const size_t pings = edge_.count(protocol::VosPing1::kUri);
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::VosPing1::kUri) >= pings + 2; }, 10000));
  EXPECT_EQ((std::vector<int32_t>{0}), call_->events);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2_paths
