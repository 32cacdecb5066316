// The relay service: argument checks, the API's refusals, observers and
// their deleters, the client-role and leave-channel reactions, and a whole
// relay as an application sees it, against a scripted relay worker on the
// virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_relay_rig.h"
#include "rtc/media_relay/media_relay_service.h"

namespace zorva::relay_tests {
namespace {

using namespace zorva::rtc;  // NOLINT: test file
using RelayServiceImpl = zorva::rtc::MediaRelayService;

using namespace zorva::rtc::relay_test;  // NOLINT: test file
using zorva::testing::FakeRelayWorker;

int g_relayDeleterCalls = 0;
void countRelayDeleter(IMediaRelayObserver*) { ++g_relayDeleterCalls; }
int g_relayOtherDeleterCalls = 0;
void countOtherRelayDeleter(IMediaRelayObserver*) { ++g_relayOtherDeleterCalls; }

class MediaRelayService : public RelayClockFixture {
 protected:
  void SetUp() override {
    RelayClockFixture::SetUp();
    g_relayDeleterCalls = 0;
    g_relayOtherDeleterCalls = 0;
    MediaRelayHost host;
    host.signals = &signals_;
    host.connectionInfo = [] { return relayTestInfo(); };
    host.registerObserver = [this](IRtcConnectionObserver* o) { connectionObserver_ = o; };
    host.unregisterObserver = [this](IRtcConnectionObserver*) { connectionObserver_ = nullptr; };
    host.networkTypeChanged = &networkChanged_;
    host.linkFactory = scriptedLinkFactory();
    service_ = createMediaRelayService(std::move(host), "app-0123456789");
    ASSERT_TRUE(service_);
    impl_ = static_cast<RelayServiceImpl*>(service_.get());
  }
  void TearDown() override {
    service_ = nullptr;
    RelayClockFixture::TearDown();
  }

  int start(const std::vector<std::string>& names) {
    RelayChannelInfo src{0, "src", "source-token-secret"};
    std::vector<RelayChannelInfo> dests;
    for (const std::string& n : names) dests.push_back(RelayChannelInfo{0, n.c_str(), "tok"});
    ChannelMediaRelayConfiguration config{&src, dests.data(), static_cast<int>(dests.size())};
    const int rc = service_->startOrUpdateChannelMediaRelay(config);
    settle();
    return rc;
  }
  uint32_t relayState() { return read([&] { return impl_->managerForTest()->relayState(); }); }

  base::Signal<bool, int, int> networkChanged_;
  IRtcConnectionObserver* connectionObserver_ = nullptr;
  zorva_refptr<IMediaRelayService> service_;
  RelayServiceImpl* impl_ = nullptr;
};

TEST_F(MediaRelayService, ARelayAsTheApplicationSeesIt) {
  RelayStateRecorder observer;
  service_->registerEventHandler(&observer, nullptr);
  EXPECT_EQ(connectionObserver_, static_cast<IRtcConnectionObserver*>(impl_));
  onMain([&] { log_->workerAvailable = false; });
  EXPECT_EQ(0, start({"d1", "d2"}));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}}), observer.states);
  // Connecting: pause and resume are refused and send nothing.
  EXPECT_EQ(-5, service_->pauseAllChannelMediaRelay());
  EXPECT_EQ(-5, service_->resumeAllChannelMediaRelay());
  onMain([&] {
    log_->workerAvailable = true;
    link_->readyNow();
  });
  settle();
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}), observer.states);
  EXPECT_EQ(0u, sentCount("PauseMediaRelay"));

  EXPECT_EQ(0, service_->pauseAllChannelMediaRelay());
  settle();
  EXPECT_EQ(0, service_->resumeAllChannelMediaRelay());
  settle();
  EXPECT_EQ(1u, sentCount("PauseMediaRelay"));
  EXPECT_EQ(1u, sentCount("ResumeMediaRelay"));
  EXPECT_EQ((std::vector<int>{4, 12, 14, 4}), read([&] { return recorder_.events; }));

  // The same set again: 0 from the API, event 9 on the call's signal.
  EXPECT_EQ(0, start({"d2", "d1"}));
  EXPECT_EQ(9, read([&] { return recorder_.events.back(); }));

  EXPECT_EQ(0, service_->stopChannelMediaRelay());
  settle();
  EXPECT_EQ(0, observer.states.back().first);
  EXPECT_EQ(0u, relayState());
  service_->unregisterEventHandler(&observer);
}

TEST_F(MediaRelayService, AWorkerThatStopsAnsweringPingsEndsInFailureWithCode2) {
  RelayStateRecorder observer;
  service_->registerEventHandler(&observer, nullptr);
  EXPECT_EQ(0, start({"d1"}));
  onMain([&] { log_->worker.setAnswerPings(false); });
  advance(62000);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 2}}), observer.states);
  service_->unregisterEventHandler(&observer);
}

TEST_F(MediaRelayService, RefusalsOfTheApi) {
  // Nothing started: stop is refused.
  EXPECT_EQ(-5, service_->stopChannelMediaRelay());
  EXPECT_EQ(-5, service_->pauseAllChannelMediaRelay());
  // Bad configurations are refused before anything is read or sent.
  RelayChannelInfo src{0, "src", nullptr};
  RelayChannelInfo dests[2] = {{0, "d1", nullptr}, {0, nullptr, "t"}};
  struct Case {
    const char* name;
    ChannelMediaRelayConfiguration config;
  };
  for (const Case& c : {Case{"null source", {nullptr, dests, 1}},
                        Case{"nameless destination", {&src, dests, 2}},
                        Case{"negative count", {&src, dests, -1}},
                        Case{"null array", {&src, nullptr, 3}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-2, service_->startOrUpdateChannelMediaRelay(c.config));
  }
  settle();
  EXPECT_TRUE(read([&] { return log_->allocations.empty(); }));

  // A hundred destinations with repeated names: the later one of a name wins.
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("d" + std::to_string(i % 50));
  EXPECT_EQ(0, start(names));
  EXPECT_EQ(50u, read([&] { return impl_->managerForTest()->destinations().size(); }));
  // No source name: the connection's channel is relayed.
  onMain([&] {
    ASSERT_FALSE(log_->worker.commands().empty());
    EXPECT_NE(std::string::npos, log_->worker.commands()[0].json.find("\"channelName\":\t\"src\""));
  });
}

TEST_F(MediaRelayService, ObserversAreKeptOnceAndTheirDeletersRunOnce) {
  RelayStateRecorder a;
  RelayStateRecorder b;
  service_->registerEventHandler(&a, countRelayDeleter);
  service_->registerEventHandler(&a, countOtherRelayDeleter);
  service_->registerEventHandler(&b, countRelayDeleter);
  service_->registerEventHandler(nullptr, countOtherRelayDeleter);
  EXPECT_EQ(2u, read([&] { return impl_->observerCountForTest(); }));
  EXPECT_EQ(0, start({"d1"}));
  EXPECT_EQ(2u, a.states.size());
  EXPECT_EQ(2u, b.states.size());

  RelayStateRecorder stranger;
  service_->unregisterEventHandler(&stranger);
  EXPECT_EQ(0, g_relayDeleterCalls);
  service_->unregisterEventHandler(nullptr);
  EXPECT_EQ(2, g_relayDeleterCalls);
  EXPECT_EQ(0, g_relayOtherDeleterCalls);
  EXPECT_EQ(0u, read([&] { return impl_->observerCountForTest(); }));
  service_->unregisterEventHandler(nullptr);
  EXPECT_EQ(2, g_relayDeleterCalls);
}

TEST_F(MediaRelayService, AnObserverMayCallTheServiceFromItsCallback) {
  struct Stopper : IMediaRelayObserver {
    void onChannelMediaRelayStateChanged(int state, int) override {
      if (state == 2) rc = service->stopChannelMediaRelay();
    }
    IMediaRelayService* service = nullptr;
    int rc = 1;
  } stopper;
  stopper.service = service_.get();
  service_->registerEventHandler(&stopper, nullptr);
  EXPECT_EQ(0, start({"d1"}));
  EXPECT_EQ(0, stopper.rc);
  EXPECT_EQ(3u, sentCount("StopMediaRelay"));
  service_->unregisterEventHandler(&stopper);
}

TEST_F(MediaRelayService, AnObserverMayReleaseTheLastReferenceFromItsCallback) {
  struct Releaser : IMediaRelayObserver {
    void onChannelMediaRelayStateChanged(int state, int) override {
      if (state == 2) held = nullptr;
    }
    zorva_refptr<IMediaRelayService> held;
  } releaser;
  releaser.held = service_;
  service_->registerEventHandler(&releaser, nullptr);
  service_ = nullptr;
  RelayChannelInfo src{0, "src", nullptr};
  RelayChannelInfo dest{0, "d1", nullptr};
  ASSERT_EQ(0, releaser.held->startOrUpdateChannelMediaRelay({&src, &dest, 1}));
  settle();
  EXPECT_FALSE(releaser.held);
  // Gone: the connection no longer knows it.
  EXPECT_EQ(nullptr, connectionObserver_);
}

TEST_F(MediaRelayService, OnlyABroadcasterTurningAudienceWhileActiveStops) {
  struct Case {
    const char* name;
    bool running;
    int oldRole;
    int newRole;
    size_t stops;
  };
  for (const Case& c : {Case{"audience to broadcaster", true, 2, 1, 0},
                        Case{"broadcaster to audience while idle", false, 1, 2, 0},
                        Case{"broadcaster to audience while running", true, 1, 2, 3}}) {
    SCOPED_TRACE(c.name);
    onMain([&] {
      impl_->managerForTest()->onLeaveChannel();
      log_->worker.clear();
    });
    if (c.running) {
      ASSERT_EQ(0, start({"d1"}));
    }
    onMain([&] { signals_.clientRoleChanged.emit(c.oldRole, c.newRole); });
    settle();
    EXPECT_EQ(c.stops, sentCount("StopMediaRelay"));
  }
}

TEST_F(MediaRelayService, LeavingTheChannelSendsOneStopAndResetsTheManager) {
  EXPECT_EQ(0, start({"d1", "d2"}));
  onMain([&] { connectionObserver_->onDisconnected(ConnectionInfo{}, 0); });
  EXPECT_EQ(3u, sentCount("StopMediaRelay"));
  onMain([&] {
    EXPECT_EQ(0u, impl_->managerForTest()->currentCommand());
    EXPECT_EQ(0u, impl_->managerForTest()->channelRelayId());
  });
  // The network signal reaches the manager; idle, it ignores it.
  onMain([&] { networkChanged_.emit(false, 1, 2); });
  settle();
  EXPECT_EQ(1u, read([&] { return log_->allocations.size(); }));
}

TEST_F(MediaRelayService, CallsFromAnotherThreadRunOnTheMainQueue) {
  int rc = -99;
  std::thread t([&] { rc = service_->stopChannelMediaRelay(); });
  t.join();
  EXPECT_EQ(-5, rc);
  std::thread s([&] { rc = start({"d1"}); });
  s.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ(2u, relayState());
}

TEST_F(MediaRelayService, CreationNeedsASignalBankAndConnectionInfo) {
  MediaRelayHost host;
  EXPECT_FALSE(createMediaRelayService(host, "app"));
  host.signals = &signals_;
  EXPECT_FALSE(createMediaRelayService(host, "app"));
}

}  // namespace
}  // namespace zorva::relay_tests
