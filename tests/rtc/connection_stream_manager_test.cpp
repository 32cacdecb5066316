// A connection made through the service's connection class gives its local
// user the running call's data stream manager once the call is up, and takes
// it back when the call ends, so data channels publish through the call.
#include <gtest/gtest.h>

#include "fakes/rtc_loopback_channel.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/data_channel/data_stream_manager.h"

namespace zorva::testing {
namespace {

class ConnectionStreamManager : public ::testing::Test {
 protected:
  void SetUp() override { channel_.start(); }
  void TearDown() override { channel_.stop(); }

  // The call manager's data stream manager of connection `i`, or null
  // without a running call.
  rtc::data_channel::DataStreamManager* callStreams(size_t i) {
    auto* call = dynamic_cast<rtc::CallContext*>(channel_.connection(i).getCallContext());
    if (call == nullptr) return nullptr;
    auto* manager = dynamic_cast<rtc::CallManager*>(call->getCallManager());
    return manager != nullptr ? &manager->dataStreamManager() : nullptr;
  }

  RtcLoopbackChannel channel_;
};

TEST_F(ConnectionStreamManager, TheLocalUserPublishesThroughTheRunningCall) {
  const size_t c = channel_.addConnection({"1301", 1});
  rtc::LocalUserImpl* user = nullptr;
  RtcLoopbackChannel::onMain([&] { user = channel_.connection(c).localUserForTest(); });
  ASSERT_NE(nullptr, user);
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(nullptr, user->streamManager()) << "no call yet"; });

  ASSERT_TRUE(channel_.connectAll());
  RtcLoopbackChannel::onMain([&] {
    rtc::data_channel::DataStreamManager* streams = callStreams(c);
    ASSERT_NE(nullptr, streams);
    EXPECT_EQ(streams, user->streamManager());
  });

  RtcLoopbackChannel::onMain([&] { channel_.connection(c).disconnectInternal(); });
  xpal_vclock_run_until_idle();
  RtcLoopbackChannel::onMain(
      [&] { EXPECT_EQ(nullptr, user->streamManager()) << "taken back with the call"; });
}

}  // namespace
}  // namespace zorva::testing
