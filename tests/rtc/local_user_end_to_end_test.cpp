// The local user of real connections joined on loopback: publish state,
// role, capabilities asked for by the edge client, and leaving.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"
#include "rtc/local_user/local_user_impl.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::local_user_end_to_end_test {

using testing::RtcLoopbackChannel;

TEST(LocalUserEndToEnd, AudienceJoinsTurnsBroadcasterAndLeaves) {
  RtcLoopbackChannel channel;
  channel.start();
  const size_t alice = channel.addConnection({"1001", 1});
  const size_t bob = channel.addConnection({"1002", 2});
  std::vector<std::pair<int, std::string>> capabilityTexts;
  base::SignalReceiver receiver;
  RtcLoopbackChannel::onMain([&] {
    auto* call = dynamic_cast<CallContext*>(channel.connection(bob).getCallContext());
    ASSERT_NE(nullptr, call);
    call->callSignals().capabilitiesReport.connect(
        &receiver, [&](int kind, const std::string& text) { capabilityTexts.emplace_back(kind, text); });
  });
  ASSERT_TRUE(channel.connectAll());

  // Joined as audience: not published.
  ASSERT_TRUE(channel.step([&] { return !channel.log(bob).publishStates().empty(); }, 3000));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{PUB_STATE_IDLE, PUB_STATE_NO_PUBLISHED}}),
            channel.log(bob).publishStates());
  // The edge client asked for the capabilities it sends.
  bool asked = false;
  for (const auto& [kind, text] : capabilityTexts) {
    if (kind == 0 && text == "0:{1:BROADCASTING}  5:{0:WEBINTEROP}  7:{0:SUPPORT}  8:{0:TWOBYTES}  ") asked = true;
  }
  EXPECT_TRUE(asked);

  LocalUserImpl& user = channel.localUser(bob);
  EXPECT_FALSE(user.hasPublishStatTimer());
  EXPECT_EQ(std::make_pair(500, 10000), user.selectedPlayoutDelay());
  EXPECT_EQ(0, user.setUserRole(1));
  EXPECT_EQ(1, user.getUserRole());  // the connection's role, after the posted change
  RtcLoopbackChannel::onMain([&] {
    EXPECT_TRUE(user.hasPublishStatTimer());
    EXPECT_EQ(0, user.audioStreamManager().playoutDelayTarget());
    EXPECT_EQ(10000, user.audioStreamManager().maxPlayoutDelay());
  });

  int releasesBefore = 0;
  RtcLoopbackChannel::onMain([&] { releasesBefore = user.audioStreamManager().remoteReleasesForTest(); });
  ASSERT_TRUE(channel.leave(bob));
  RtcLoopbackChannel::onMain([&] {
    EXPECT_GT(user.audioStreamManager().remoteReleasesForTest(), releasesBefore);
    EXPECT_EQ(PUB_STATE_IDLE, user.publishStateManager()->audioState());
    EXPECT_EQ(PUB_STATE_IDLE, user.publishStateManager()->videoState());
  });

  // Released: nothing of bob's is left behind. A task or timer that still
  // held the local user would keep it alive; one that held it by address
  // would run on freed memory once the clock moves past the publish stat
  // period, while alice stays connected.
  std::weak_ptr<LocalUserImpl> weakUser;
  RtcLoopbackChannel::onMain([&] { weakUser = channel.connection(bob).sharedLocalUser(); });
  ASSERT_FALSE(weakUser.expired());
  channel.release(bob);
  EXPECT_TRUE(weakUser.expired());
  xpal_vclock_advance(10000);
  EXPECT_TRUE(channel.connection(alice).isConnected());
  channel.stop();
}

// Alice broadcasts her user state on every link-up tick; bob's observers
// hear its value once.
TEST(LocalUserEndToEnd, AUserStateValueReachesTheOtherUserOnce) {
  RtcLoopbackChannel channel;
  channel.start();
  (void)channel.addConnection({"1001", 1});
  const size_t bob = channel.addConnection({"1002", 2});
  ASSERT_TRUE(channel.connectAll());
  ASSERT_TRUE(channel.step([&] { return !channel.log(bob).userStateValues().empty(); }, 5000));
  // Two more link-up ticks repeat the same state.
  (void)channel.step([] { return false; }, 7000);
  const auto values = channel.log(bob).userStateValues();
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ("1001", values[0].first);
  channel.stop();
}

// The local user logs a role change once, but hands the connection every
// role it is given, changed or not.
TEST(LocalUserEndToEnd, TheSameRoleTwiceLogsOnceAndTellsTheConnectionTwice) {
  RtcLoopbackChannel channel;
  channel.start();
  const size_t bob = channel.addConnection({"1002", 2});
  ASSERT_TRUE(channel.connectAll());
  LocalUserImpl& user = channel.localUser(bob);
  testing::ServiceLogCapture log;
  EXPECT_EQ(0, user.setUserRole(1));
  EXPECT_EQ(0, user.setUserRole(1));
  EXPECT_EQ(1, user.getUserRole());
  EXPECT_EQ(1, log.count("role to 1."));
  // The connection's own line, once per role handed over.
  int told = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("[CON] this: ") != std::string::npos && line.find(", role:1") != std::string::npos) ++told;
  }
  EXPECT_EQ(2, told);
  channel.stop();
}

}  // namespace zorva::rtc::local_user_end_to_end_test
