// A connection made through the service hands its real call its
// subscription defaults at initialisation; its subscription switches, its
// channel id, its pyx flag and its owner's data reach that call while it
// runs on the loopback channel.
#include <gtest/gtest.h>

#include <string>

#include "fakes/rtc_loopback_channel.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/subscription_manager.h"

namespace zorva::testing {
namespace {

class RtcConnectionCallSettings : public ::testing::Test {
 protected:
  void SetUp() override { channel_.start(); }
  void TearDown() override { channel_.stop(); }

  rtc::CallContext* call(size_t i) {
    return dynamic_cast<rtc::CallContext*>(channel_.connection(i).getCallContext());
  }
  const rtc::SubscriptionState& subscriptions(size_t i) {
    return call(i)->getSubscriptionManager()->state();
  }

  RtcLoopbackChannel channel_;
};

TEST_F(RtcConnectionCallSettings, InitialisationHandsTheCallItsSubscriptionDefaults) {
  const size_t c = channel_.addConnection({"1401", 1});
  RtcLoopbackChannel::onMain([&] {
    ASSERT_NE(call(c), nullptr);
    // The fixture's connections subscribe every user's audio.
    EXPECT_TRUE(subscriptions(c).subscribeAllAudio);
    EXPECT_FALSE(subscriptions(c).subscribeAllVideo);
  });
}

TEST_F(RtcConnectionCallSettings, SubscriptionSwitchesReachTheRunningCall) {
  const size_t c = channel_.addConnection({"1402", 1});
  ASSERT_TRUE(channel_.connectAll());
  rtc::RtcConnectionImpl& connection = channel_.connection(c);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(0, connection.muteRemoteAudio("1499", true));
    ASSERT_EQ(subscriptions(c).users.count("1499"), 1u);
    EXPECT_FALSE(subscriptions(c).users.at("1499").audioSubscribed);
    EXPECT_EQ(0, connection.muteRemoteAudio("1499", false));
    EXPECT_EQ(subscriptions(c).users.count("1499"), 0u);

    EXPECT_EQ(0, connection.muteAllRemoteAudio(true));
    EXPECT_FALSE(subscriptions(c).subscribeAllAudio);
    EXPECT_EQ(0, connection.muteAllRemoteAudio(false));
    EXPECT_TRUE(subscriptions(c).subscribeAllAudio);

    // The call refuses a new deviating user past its limit; the
    // application hears the refusal.
    call(c)->setMaxSubscribedPeers(0);
    EXPECT_EQ(-1, connection.muteRemoteAudio("1498", true));
    EXPECT_EQ(subscriptions(c).users.count("1498"), 0u);
  });
}

TEST_F(RtcConnectionCallSettings, IdentityAndFlagsReachTheRunningCall) {
  const size_t c = channel_.addConnection({"1403", 1});
  ASSERT_TRUE(channel_.connectAll());
  rtc::RtcConnectionImpl& connection = channel_.connection(c);
  int owner = 0;
  RtcLoopbackChannel::onMain([&] {
    auto* manager = dynamic_cast<rtc::CallManager*>(call(c)->getCallManager());
    ASSERT_NE(manager, nullptr);
    connection.setPyxFlag(true);
    EXPECT_TRUE(manager->pyxFlag());

    EXPECT_EQ(0, connection.setCallUserData(&owner));
    EXPECT_EQ(call(c)->callUserData(), &owner);

    connection.setChannelId("renamed-room");
    EXPECT_EQ(call(c)->channelName(), "renamed-room");
    connection.setChannelId(nullptr);
    EXPECT_EQ(call(c)->channelName(), "renamed-room");

    // Nothing in the call has named these ids.
    EXPECT_EQ(connection.getServerCallId(), "");
    EXPECT_EQ(connection.getLookupCallId(), "");
    call(c)->setServerCallId("server-1");
    call(c)->setLookupCallId("lookup-1");
    EXPECT_EQ(connection.getServerCallId(), "server-1");
    EXPECT_EQ(connection.getLookupCallId(), "lookup-1");
  });
}

}  // namespace
}  // namespace zorva::testing
