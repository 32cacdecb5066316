// The relay service end to end over loopback: its worker request goes
// through the real worker-manager channel and access-point client to the
// fake access point, and the channel's link reaches a FakeRelayWorker served
// by a loopback packet server speaking the worker command framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ap/worker_loopback_support.h"
#include "ap/worker_manager_messages.h"
#include "fakes/fake_relay_worker.h"
#include "rtc/call/call_signals.h"
#include "rtc/media_relay/media_relay_service.h"
#include "rtc/media_relay/media_relay_worker_link.h"

namespace zorva::relay_tests {
namespace {

using namespace zorva::rtc;  // NOLINT: test file
using zorva::ap::WorkerCommandPacket;
using zorva::ap::testing::workerCommandFrame;
using zorva::testing::FakeRelayWorker;
using zorva::testing::PacketServer;

class LoopbackRelayObserver : public IMediaRelayObserver {
 public:
  void onChannelMediaRelayStateChanged(int state, int code) override {
    states.emplace_back(state, code);
  }
  std::vector<std::pair<int, int>> states;
};

struct LoopbackEventRecorder : base::SignalReceiver {
  std::vector<int> events;
};

class MediaRelayServiceEndToEnd : public zorva::ap::testing::WorkerLoopbackFixture {
 protected:
  void SetUp() override {
    WorkerLoopbackFixture::SetUp();
    worker_ = makeCommandWorker([this](const WorkerCommandPacket& in) {
      std::vector<std::string> replies;
      std::lock_guard<std::mutex> lock(workerMutex_);
      for (const auto& m : fake_.handle(in.json)) replies.push_back(m.second);
      return replies;
    });
    scriptAllocate("{\"code\":200,\"appTicket\":\"t\",\"workerToken\":\"w\",\"servers\":[{"
                   "\"address\":\"127.0.0.1\",\"tcp\":" +
                   std::to_string(worker_->tcpPort()) + ",\"tcps\":0}]}");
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
    host.linkFactory = workerChannelLinkFactory([this] { return loopbackWorkerEnvironment(); });
    service_ = createMediaRelayService(std::move(host), "app-loop");
    ASSERT_TRUE(service_);
    service_->registerEventHandler(&observer_, nullptr);
  }
  void releaseUsers() override {
    if (service_) service_->unregisterEventHandler(&observer_);
    service_ = nullptr;
  }

  size_t workerGot(const std::string& name) {
    std::lock_guard<std::mutex> lock(workerMutex_);
    return fake_.count(name);
  }
  bool hasEvent(int e) {
    return std::find(events_.events.begin(), events_.events.end(), e) != events_.events.end();
  }

  std::mutex workerMutex_;
  FakeRelayWorker fake_;
  std::unique_ptr<PacketServer> worker_;
  CallSignals signals_;
  LoopbackEventRecorder events_;
  LoopbackRelayObserver observer_;
  zorva_refptr<IMediaRelayService> service_;
};

TEST_F(MediaRelayServiceEndToEnd, StartPauseResumeAndStopThroughTheWorkerChannel) {
  RelayChannelInfo src{0, nullptr, "source-token"};
  RelayChannelInfo dests[2] = {{0, "d1", "t1"}, {9, "d2", "t2"}};
  ASSERT_EQ(0, service_->startOrUpdateChannelMediaRelay({&src, dests, 2}));
  ASSERT_TRUE(settleUntil([&] { return observer_.states.size() >= 2; }));
  onMain([&] {
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}), observer_.states);
  });
  EXPECT_EQ(1u, workerGot("StartMediaRelay"));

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

  ASSERT_EQ(0, service_->stopChannelMediaRelay());
  ASSERT_TRUE(settleUntil([&] { return observer_.states.back().first == 0; }));
  EXPECT_TRUE(zorva::testing::waitFor([&] { return workerGot("StopMediaRelay") == 3; }));
}

}  // namespace
}  // namespace zorva::relay_tests
