// The relay service end to end over loopback: its worker request goes
// through the real worker-manager channel and access-point client to the
// fake access point, and the channel's link reaches a FakeRelayWorker served
// by a loopback packet server speaking the worker command framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media_relay_loopback_fixture.h"
#include "rtc/call/call_signals.h"

namespace zorva::relay_tests {
namespace {

using namespace zorva::rtc;  // NOLINT: test file
using zorva::ap::testing::workerCommandFrame;
using zorva::testing::FakeRelayWorker;

struct LoopbackEventRecorder : base::SignalReceiver {
  std::vector<int> events;
};

class MediaRelayServiceEndToEnd : public relay_test::RelayWorkerLoopbackFixture {
 protected:
  void SetUp() override {
    RelayWorkerLoopbackFixture::SetUp();
    onMain([&] {
      signals_.channelMediaRelayEvent.connect(
          &events_, [this](int, int event, const std::string&) { events_.events.push_back(event); });
    });
    MediaRelayHost host;
    host.signals = &signals_;
    host.connectionInfo = [] {
      RelayConnectionInfo info;
      info.channelName = "src";
      info.sessionId = "sid-loop";
      info.uid = 42;
      return info;
    };
    makeService(std::move(host), "app-loop");
  }
  void releaseUsers() override { dropService(); }

  bool hasEvent(int e) {
    return std::find(events_.events.begin(), events_.events.end(), e) != events_.events.end();
  }

  CallSignals signals_;
  LoopbackEventRecorder events_;
};

TEST_F(MediaRelayServiceEndToEnd, StartPauseResumeAndStopThroughTheWorkerChannel) {
  ASSERT_NO_FATAL_FAILURE(startToTwoDestinations());

  // The worker reports both destinations joined.
  for (const char* name : {"d1", "d2"}) {
    ASSERT_TRUE(worker_->injectTcp(worker_->lastConnection(),
                                   workerCommandFrame(FakeRelayWorker::destJoined(name).second)));
  }
  ASSERT_TRUE(settleUntil([&] { return hasEvent(3); }));

  ASSERT_EQ(0, service_->pauseAllChannelMediaRelay());
  ASSERT_TRUE(settleUntil([&] { return hasEvent(12); }));
  ASSERT_EQ(0, service_->resumeAllChannelMediaRelay());
  ASSERT_TRUE(settleUntil([&] { return hasEvent(14); }));
  EXPECT_EQ(1u, workerGot("PauseMediaRelay"));
  EXPECT_EQ(1u, workerGot("ResumeMediaRelay"));

  stopAndSeeTheWorkerStop();
}

}  // namespace
}  // namespace zorva::relay_tests
