// The data-stream transport as the multipath client's data link uses it
// across sessions: a session given up takes its remote streams with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data_stream_rig.h"
#include "rtc/media_transport/vos_data_stream_transport.h"

namespace zorva::rtc {
namespace {

using zorva::testing::DataStreamRecorder;
using zorva::testing::DataStreamSimPair;
using zorva::testing::SimDataStreamTimer;

DataStreamConfig dataLinkConfig(int32_t id) {
  DataStreamConfig c;
  c.hasStreamId = true;
  c.streamId = id;
  c.ordered = 0;
  c.meta = "m";
  return c;
}

DataStreamFrame dataLinkFrame(const std::string& payload) {
  DataStreamFrame f;
  f.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
  return f;
}

class VosClient2DataLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.establish());
    local_.setTimerFactoryForTest(SimDataStreamTimer::factory(pair_.platform, &localTimers_));
    remote_.setTimerFactoryForTest(SimDataStreamTimer::factory(pair_.platform, &remoteTimers_));
    pair_.client.transport = &local_;
    pair_.server.transport = &remote_;
    local_.setSession(pair_.client.session());
    remote_.setSession(pair_.server.session());
  }
  void TearDown() override {
    pair_.client.transport = nullptr;
    pair_.server.transport = nullptr;
  }
  bool waitFor(const std::function<bool()>& done, int64_t us = 5000000) { return pair_.runUntil(done, us); }

  DataStreamSimPair pair_{nyt::sim::LinkConfig{}};
  DataStreamRecorder localRecorder_, remoteRecorder_;
  int localTimers_ = 0, remoteTimers_ = 0;
  VosDataStreamTransport local_{&localRecorder_, 1001, "publisher", pair_.clock()};
  VosDataStreamTransport remote_{&remoteRecorder_, 2002, "viewer", pair_.clock()};
};

TEST_F(VosClient2DataLink, LeavingASessionRetiresItsRemoteStreams) {
  ASSERT_EQ(0, local_.publish(dataLinkConfig(0), 1000, 10));
  ASSERT_EQ(0, local_.publish(dataLinkConfig(4), 1000, 10));
  uint32_t counter = 0;
  ASSERT_EQ(0, local_.send(0, dataLinkFrame("a"), &counter));
  ASSERT_EQ(0, local_.send(4, dataLinkFrame("b"), &counter));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 2 && remoteRecorder_.frames.size() == 2; }));
  ASSERT_TRUE(remote_.hasTickTimerForTest());

  // The client leaves the session (a rejoin follows): the observer hears of
  // both ends at once and no tick runs on for the old streams.
  remote_.setSession(nullptr);
  EXPECT_EQ(0u, remote_.remoteStreamCountForTest());
  EXPECT_FALSE(remote_.hasTickTimerForTest());
  EXPECT_EQ(0, remoteTimers_);
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());

  // Frames still arriving on the old session's streams reach nobody.
  ASSERT_EQ(0, local_.send(0, dataLinkFrame("late"), &counter));
  pair_.runFor(300000);
  EXPECT_EQ(2u, remoteRecorder_.frames.size());
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());

  // The same session again is no change; a new session starts empty.
  remote_.setSession(pair_.server.session());
  EXPECT_EQ(0u, remote_.remoteStreamCountForTest());
  remote_.setSession(pair_.server.session());
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());
}

}  // namespace
}  // namespace zorva::rtc
