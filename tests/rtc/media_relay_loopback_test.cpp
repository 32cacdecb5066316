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

#include "ap/ap_loopback_support.h"
#include "ap/worker_manager_messages.h"
#include "fakes/fake_relay_worker.h"
#include "rtc/call/call_signals.h"
#include "rtc/media_relay/media_relay_service.h"
#include "rtc/media_relay/media_relay_worker_link.h"

namespace zorva::relay_tests {
namespace {

using namespace zorva::rtc;  // NOLINT: test file
using zorva::ap::WorkerCommandPacket;
using zorva::testing::FakeRelayWorker;
using zorva::testing::PacketServer;

std::vector<uint8_t> relayCommandFrame(const std::string& json) {
  WorkerCommandPacket p;
  p.json = json;
  return zorva::ap::testing::packedBytes(p);
}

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

class MediaRelayServiceEndToEnd : public zorva::ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    PacketServer::Options options;
    options.udp = false;
    worker_ = std::make_unique<PacketServer>(options);
    worker_->setHandler(
        ap::kWorkerCommandService, ap::kWorkerCommandUri, [this](const PacketServer::Packet& p) {
          ::commons::unpacker up(p.frame.data(), p.frame.size());
          uint16_t service = 0;
          uint16_t uri = 0;
          std::vector<PacketServer::Reply> replies;
          if (!up.readHeader(service, uri)) return replies;
          WorkerCommandPacket in;
          in.unmarshall(up);
          if (!up.ok()) return replies;
          std::lock_guard<std::mutex> lock(workerMutex_);
          for (const auto& m : fake_.handle(in.json)) {
            replies.push_back(PacketServer::Reply{relayCommandFrame(m.second), {}});
          }
          return replies;
        });
    scriptAllocate();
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
    host.linkFactory = workerChannelLinkFactory([this] {
      ap::WorkerChannelEnvironment env;
      env.createClient = [this](ap::IAccessPointVisitor* visitor, const std::string& sid) {
        return createClient(visitor, sid);
      };
      env.initializeApList = [](bool) {};
      env.applyPortConfig = [](const std::vector<std::string>&, const std::vector<uint16_t>&) {};
      env.createTcpTransport = [this](transport::INetworkTransportObserver* observer,
                                      transport::TlsOptions&& tls) {
        return facility_->CreateTcpTransport(observer, false, std::move(tls));
      };
      env.tlsPreference = [] { return false; };
      env.now = [] { return xpal_tick_now(); };
      env.timers = ap::makeQueueTimerFactory();
      return env;
    });
    service_ = createMediaRelayService(std::move(host), "app-loop");
    ASSERT_TRUE(service_);
    service_->registerEventHandler(&observer_, nullptr);
  }
  void releaseUsers() override {
    if (service_) service_->unregisterEventHandler(&observer_);
    service_ = nullptr;
  }

  void scriptAllocate() {
    ap::WorkerManagerApResponse r;
    r.text = "ok";
    r.answer = "{\"code\":200,\"appTicket\":\"t\",\"workerToken\":\"w\",\"servers\":[{\"address\":"
               "\"127.0.0.1\",\"tcp\":" +
               std::to_string(worker_->tcpPort()) + ",\"tcps\":0}]}";
    zorva::ap::testing::LoopbackApAnswer a;
    a.serviceId = ap::kWorkerManagerApServiceId;
    a.innerUri = ap::kWorkerManagerApResponseUri;
    a.innerBody = zorva::ap::testing::packedText(r);
    ap_.script(ap::kWorkerManagerApRequestUri, a);
  }
  // Deferred channel callbacks come from 0 ms timers: fire them while waiting.
  bool settleUntil(const std::function<bool()>& pred) {
    return zorva::testing::waitFor([&] {
      xpal_vclock_advance(0);
      bool result = false;
      onMain([&] { result = pred(); });
      return result;
    });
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
                                   relayCommandFrame(FakeRelayWorker::destJoined(name).second)));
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
