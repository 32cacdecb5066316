// The data-stream side of the multipath client over a pair of simulated
// sessions: publishing ids, readiness across sessions, accepting and
// retiring remote streams, the tick timer and users going offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_stream_rig.h"
#include "fakes/service_log_capture.h"
#include "rtc/media_transport/vos_data_stream_transport.h"

namespace zorva::rtc {
namespace {

using zorva::testing::DataStreamRecorder;
using zorva::testing::DataStreamSimPair;
using zorva::testing::SimDataStreamTimer;

DataStreamConfig transportConfig(int32_t id, bool ordered = true) {
  DataStreamConfig c;
  c.hasStreamId = true;
  c.streamId = id;
  c.ordered = ordered ? 1 : 0;
  c.meta = "m";
  return c;
}

DataStreamFrame transportFrame(const std::string& payload) {
  DataStreamFrame f;
  f.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
  return f;
}

class VosDataStreamTransportTest : public ::testing::Test {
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
    // The sessions outlive the transports and may still report closes.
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

TEST_F(VosDataStreamTransportTest, EachIdIsPublishedOnce) {
  zorva::testing::ServiceLogCapture logs;
  for (int32_t id = 0; id < 8; ++id) EXPECT_EQ(0, local_.publish(transportConfig(id), 1000, 10)) << id;
  EXPECT_EQ(1, local_.publish(transportConfig(8), 1000, 10));
  EXPECT_EQ(1, logs.count("[data] can not publish stream id 8"));
  EXPECT_EQ(1, local_.publish(transportConfig(-3), 1000, 10));
  DataStreamConfig noId = transportConfig(0);
  noId.hasStreamId = false;
  EXPECT_EQ(1, local_.publish(noId, 1000, 10));
  EXPECT_EQ(1, logs.count("[data] can not publish stream id -1"));
  EXPECT_EQ(4, local_.publish(transportConfig(5), 1000, 10));
  EXPECT_EQ(1, logs.count("[data] can not republish same streamid 5"));
  // The receiving session learns of a stream with its first frame.
  uint32_t counters[8] = {};
  for (int32_t id = 0; id < 8; ++id) ASSERT_EQ(0, local_.send(id, transportFrame("x"), &counters[id]));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 8; }));
  EXPECT_EQ(8u, remoteRecorder_.created.size());
  EXPECT_EQ(1001u, remoteRecorder_.lastUid);
  EXPECT_EQ("publisher", remoteRecorder_.lastAccount);

  EXPECT_EQ(0, local_.unpublish(5));
  EXPECT_EQ(1, logs.count("[data] unpublish streamid 5, success"));
  EXPECT_EQ(5, local_.unpublish(5));
  EXPECT_EQ(1, logs.count("[data] can not unpublish streamid 5, not found"));
  EXPECT_EQ(0, local_.publish(transportConfig(5), 1000, 10));
}

TEST_F(VosDataStreamTransportTest, WithoutSessionNothingIsPublishedOrSent) {
  zorva::testing::ServiceLogCapture logs;
  VosDataStreamTransport alone(&localRecorder_, 1, "a", pair_.clock());
  EXPECT_EQ(2, alone.publish(transportConfig(0), 1000, 10));
  EXPECT_EQ(1, logs.count("[data] can not publish streamid 0, it's not ready"));
  uint32_t counter = 0;
  EXPECT_EQ(2, alone.send(0, transportFrame("x"), &counter));
  EXPECT_EQ(5, alone.unpublish(0));
  EXPECT_EQ(5, local_.send(3, transportFrame("x"), &counter));
  EXPECT_EQ(1, logs.count("[data] can not send streamid 3, not published"));
  EXPECT_EQ(0u, counter);
}

TEST_F(VosDataStreamTransportTest, SessionClosedErrorBlocksPublishingUntilAnotherSession) {
  zorva::testing::ServiceLogCapture logs;
  ASSERT_EQ(0, local_.publish(transportConfig(0), 1000, 10));
  nyt::StreamBase* published = local_.senderForTest(0)->stream();
  ASSERT_NE(nullptr, published);
  local_.onOutgoingStreamClosed(published, nyt::kSessionClosed);
  EXPECT_TRUE(local_.notReadyForTest());
  EXPECT_EQ(2, local_.publish(transportConfig(1), 1000, 10));
  EXPECT_EQ(1, logs.count("[data] can not publish streamid 1, it's not ready"));
  // The closed stream is forgotten: its id sends nothing any more.
  uint32_t counter = 0;
  EXPECT_EQ(2, local_.send(0, transportFrame("x"), &counter));

  // The same session again keeps everything.
  local_.setSession(pair_.client.session());
  EXPECT_TRUE(local_.notReadyForTest());
  EXPECT_NE(nullptr, local_.senderForTest(0));
  EXPECT_EQ(2, local_.publish(transportConfig(1), 1000, 10));

  // Another session (here: none, then the same one back) starts afresh.
  local_.setSession(nullptr);
  EXPECT_FALSE(local_.notReadyForTest());
  EXPECT_EQ(nullptr, local_.senderForTest(0));
  local_.setSession(pair_.client.session());
  EXPECT_EQ(0, local_.publish(transportConfig(0), 1000, 10));
  EXPECT_EQ(0, local_.publish(transportConfig(1), 1000, 10));
}

TEST_F(VosDataStreamTransportTest, OtherOutgoingCloseErrorsOnlyForgetTheStream) {
  ASSERT_EQ(0, local_.publish(transportConfig(0), 1000, 10));
  ASSERT_EQ(0, local_.publish(transportConfig(1), 1000, 10));
  local_.onOutgoingStreamClosed(local_.senderForTest(0)->stream(), 0);
  EXPECT_FALSE(local_.notReadyForTest());
  uint32_t counter = 0;
  EXPECT_EQ(2, local_.send(0, transportFrame("x"), &counter));
  EXPECT_EQ(0, local_.send(1, transportFrame("x"), &counter));
  EXPECT_EQ(0, local_.publish(transportConfig(2), 1000, 10));
}

TEST_F(VosDataStreamTransportTest, TickTimerExistsExactlyWhileRemoteStreamsAreHeld) {
  EXPECT_FALSE(remote_.hasTickTimerForTest());
  ASSERT_EQ(0, local_.publish(transportConfig(0), 1000, 10));
  ASSERT_EQ(0, local_.publish(transportConfig(1), 1000, 10));
  uint32_t counter = 0;
  ASSERT_EQ(0, local_.send(0, transportFrame("x"), &counter));
  ASSERT_EQ(0, local_.send(1, transportFrame("x"), &counter));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 2; }));
  EXPECT_TRUE(remote_.hasTickTimerForTest());
  EXPECT_EQ(1, remoteTimers_);
  EXPECT_EQ(0, localTimers_);

  // A stream that is not a data stream is not taken and starts no timer.
  nyt::MediaStreamMeta other = nyt::MediaStreamMeta::V2(0, 0, 1, 1001, "");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(other.Write(bytes));
  nyt::StreamBase* plain = pair_.server.session()->CreateOutgoingStream(1, bytes);
  ASSERT_NE(nullptr, plain);
  nyt::StreamBase::WriteSlice(*plain, transportFrame("hello").payload, 0, 4, 0);
  ASSERT_TRUE(waitFor([&] { return !pair_.client.notTaken.empty(); }));
  EXPECT_EQ(0, localTimers_);
  nyt::MediaStreamMeta parsed;
  ASSERT_TRUE(parsed.Parse(pair_.client.notTaken[0]->GetMeta()));
  EXPECT_FALSE(local_.acceptStream(pair_.client.notTaken[0], parsed));
  EXPECT_FALSE(local_.onStreamClosed(pair_.client.notTaken[0], 0));

  EXPECT_EQ(0, local_.unpublish(0));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 1; }));
  EXPECT_TRUE(remote_.hasTickTimerForTest());
  EXPECT_EQ(0, local_.unpublish(1));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 0; }));
  EXPECT_FALSE(remote_.hasTickTimerForTest());
  EXPECT_EQ(0, remoteTimers_);
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());

  ASSERT_EQ(0, local_.publish(transportConfig(2), 1000, 10));
  ASSERT_EQ(0, local_.send(2, transportFrame("x"), &counter));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 1; }));
  EXPECT_EQ(1, remoteTimers_);
}

TEST_F(VosDataStreamTransportTest, TickDeliversAfterTheWaitWithoutOtherTraffic) {
  ASSERT_EQ(0, local_.publish(transportConfig(0), 300, 10));
  uint32_t counter = 7;
  ASSERT_EQ(0, local_.send(0, transportFrame("one"), &counter));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 1; }));
  // Held behind the five start placeholders for 100 ms; delivered by the
  // next 50 ms tick after that.
  EXPECT_TRUE(remoteRecorder_.frames.empty());
  ASSERT_TRUE(waitFor([&] { return remoteRecorder_.frames.size() == 1; }, 200000));
  EXPECT_EQ(7u, remoteRecorder_.frames[0].sequence);
  EXPECT_EQ("one", remoteRecorder_.frames[0].payload);
}

TEST_F(VosDataStreamTransportTest, UserGoingOfflineClosesAllItsStreams) {
  ASSERT_EQ(0, local_.publish(transportConfig(0), 1000, 10));
  ASSERT_EQ(0, local_.publish(transportConfig(3, false), 1000, 10));
  uint32_t counter = 0;
  ASSERT_EQ(0, local_.send(0, transportFrame("x"), &counter));
  ASSERT_EQ(0, local_.send(3, transportFrame("x"), &counter));
  ASSERT_TRUE(waitFor([&] { return remote_.remoteStreamCountForTest() == 2; }));
  remote_.removePeer(4242);  // nobody
  EXPECT_EQ(2u, remote_.remoteStreamCountForTest());
  remote_.removePeer(1001);
  EXPECT_EQ(0u, remote_.remoteStreamCountForTest());
  EXPECT_FALSE(remote_.hasTickTimerForTest());
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());
  // The closes reach the publisher; nothing is destroyed twice.
  ASSERT_TRUE(waitFor([&] { return pair_.client.outgoingClosed.size() == 2; }));
  pair_.runFor(500000);
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());
  remote_.removePeer(1001);
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());
}

TEST_F(VosDataStreamTransportTest, UnpublishDestroysTheReceiversStreamOnce) {
  ASSERT_EQ(0, local_.publish(transportConfig(6, false), 1000, 10));
  uint32_t counter = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, local_.send(6, transportFrame("x"), &counter));
  ASSERT_TRUE(waitFor([&] { return remoteRecorder_.frames.size() == 3; }));
  EXPECT_EQ(0, local_.unpublish(6));
  ASSERT_TRUE(waitFor([&] { return !remoteRecorder_.destroyed.empty(); }));
  pair_.runFor(1000000);
  EXPECT_EQ(1u, remoteRecorder_.destroyed.size());
  EXPECT_EQ(1, pair_.server.dataStreamsClosed);
  EXPECT_EQ(remoteRecorder_.created[0], remoteRecorder_.destroyed[0]);
}

TEST_F(VosDataStreamTransportTest, TransportReleasedByObserverDuringTick) {
  auto doomed = std::make_unique<VosDataStreamTransport>(&remoteRecorder_, 3003, "x", pair_.clock());
  doomed->setTimerFactoryForTest(SimDataStreamTimer::factory(pair_.platform, &remoteTimers_));
  pair_.server.transport = doomed.get();
  doomed->setSession(pair_.server.session());
  ASSERT_EQ(0, local_.publish(transportConfig(0), 1000, 10));
  uint32_t counter = 0;
  ASSERT_EQ(0, local_.send(0, transportFrame("x"), &counter));
  remoteRecorder_.onFrame = [&](const DataStreamFrame&) {
    pair_.server.transport = nullptr;
    doomed.reset();
  };
  ASSERT_TRUE(waitFor([&] { return doomed == nullptr; }, 1000000));
  EXPECT_EQ(0, remoteTimers_);
  pair_.runFor(200000);
}

// As the multipath client uses it across sessions: a session given up
// takes its remote streams with it.
TEST_F(VosDataStreamTransportTest, LeavingASessionRetiresItsRemoteStreams) {
  ASSERT_EQ(0, local_.publish(transportConfig(0, false), 1000, 10));
  ASSERT_EQ(0, local_.publish(transportConfig(4, false), 1000, 10));
  uint32_t counter = 0;
  ASSERT_EQ(0, local_.send(0, transportFrame("a"), &counter));
  ASSERT_EQ(0, local_.send(4, transportFrame("b"), &counter));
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
  ASSERT_EQ(0, local_.send(0, transportFrame("late"), &counter));
  pair_.runFor(300000);
  EXPECT_EQ(2u, remoteRecorder_.frames.size());
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());

  // The same session again is no change; a new session starts empty.
  remote_.setSession(pair_.server.session());
  EXPECT_EQ(0u, remote_.remoteStreamCountForTest());
  remote_.setSession(pair_.server.session());
  EXPECT_EQ(2u, remoteRecorder_.destroyed.size());
}

// A data-stream packet longer than one stream frame holds (2047 bytes less
// the frame's own 6-byte header and the 2-byte sequence the stream puts in
// front, so 2031 bytes of payload after the 8 header bytes) is cut into
// pieces by the stream and joined again by the receiving one; only what the
// length word cannot describe (16383 bytes, header included) is refused, at
// once. Random sizes up to 4000 bytes and random bytes from a fixed seed,
// in both delivery modes: every frame that is reported written reaches the
// far session intact (in order when ordered).
TEST_F(VosDataStreamTransportTest, MixedSizeFramesArriveOrAreRefusedWhenTooLongForTheLengthWord) {
  constexpr size_t kOneStreamFrame = 2031;
  constexpr size_t kLongestPayload = kDataStreamMaxPacketBytes - 8;
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    const int32_t id = ordered ? 0 : 1;
    ASSERT_EQ(0, local_.publish(transportConfig(id, ordered), 1000, 10));
    remoteRecorder_.frames.clear();
    std::mt19937 rng(ordered ? 20261215u : 77u);
    std::uniform_int_distribution<size_t> size(1, 4000);
    std::uniform_int_distribution<int> byte(0, 255);
    // The edges of one stream frame and of the length word first, then
    // random sizes.
    std::vector<size_t> sizes = {kOneStreamFrame, kOneStreamFrame + 1, kLongestPayload, kLongestPayload + 1, 1};
    for (int i = 0; i < 1200; ++i) sizes.push_back(size(rng));
    std::vector<std::string> accepted;
    size_t refused = 0;
    uint32_t counter = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string payload(sizes[i], '\0');
      for (char& c : payload) c = static_cast<char>(byte(rng));
      const int rc = local_.send(id, transportFrame(payload), &counter);
      ASSERT_EQ(payload.size() <= kLongestPayload ? 0 : 6, rc) << "frame " << i << " of " << payload.size();
      if (rc == 0) {
        accepted.push_back(std::move(payload));
      } else {
        ++refused;
      }
      pair_.runFor(2000);
    }
    // Every send takes a number, so the refused ones leave gaps that an
    // ordered receiver waits out.
    EXPECT_EQ(sizes.size(), counter);
    EXPECT_EQ(1u, refused);
    EXPECT_EQ(sizes.size() - 1, accepted.size());
    waitFor([&] { return remoteRecorder_.frames.size() >= accepted.size(); }, 20000000);
    pair_.runFor(2000000);
    ASSERT_EQ(accepted.size(), remoteRecorder_.frames.size());
    std::vector<std::string> received;
    for (const zorva::testing::RecordedDataFrame& f : remoteRecorder_.frames) received.push_back(f.payload);
    if (!ordered) {
      std::sort(received.begin(), received.end());
      std::sort(accepted.begin(), accepted.end());
    }
    for (size_t i = 0; i < accepted.size(); ++i) ASSERT_EQ(accepted[i], received[i]) << i;
  }
}

}  // namespace
}  // namespace zorva::rtc
