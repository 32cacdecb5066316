// The relay service bound to a real connection: its host is the
// connection's call context (signal bank, session, uid, channel), it learns
// of the connection leaving through the connection's observers, and the
// service object hands it out for a connection. The worker is scripted.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection_probe_relay_rig.h"
#include "media_relay_loopback_fixture.h"
#include "media_relay_rig.h"
#include "rtc/media_relay/media_relay_service.h"
#include "service/service_media.h"
#include "xpal/xpal_clock.h"

namespace zorva::connection_relay_tests {
namespace {

using namespace zorva::rtc;  // NOLINT: test file
using rtc::conn_rig::ConnectionRig;
using rtc::relay_test::RelayLinkLog;
using rtc::relay_test::RelaySignalRecorder;
using rtc::relay_test::ScriptedRelayLink;

using ConnRelayStates = rtc::relay_test::RelayStates;

class ConnectionMediaRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    rig_ = std::make_unique<ConnectionRig>(7300);
    rig_->connect("src");
    log_ = std::make_shared<RelayLinkLog>();
    MediaRelayHost host;
    ConnectionRig::onMain([&] {
      host = rig_->connection->mediaRelayHost();
      recorder_.attach(rig_->call()->callSignals());
    });
    ASSERT_EQ(&rig_->call()->callSignals(), host.signals);
    auto log = log_;
    host.linkFactory = [log](RelayWorkerLinkCallbacks cb, const RelayConnectionInfo&) {
      return std::make_unique<ScriptedRelayLink>(std::move(cb), log);
    };
    service_ = createMediaRelayService(std::move(host), "app-conn-0123456789");
    ASSERT_TRUE(service_);
    service_->registerEventHandler(&observer_, nullptr);
  }
  void TearDown() override {
    if (service_) service_->unregisterEventHandler(&observer_);
    service_ = nullptr;
    xpal_vclock_run_until_idle();
    ConnectionRig::onMain([&] { recorder_.disconnectAllSignals(); });
    rig_.reset();
    xpal_vclock_disable();
  }

  static void settle() {
    xpal_vclock_advance(0);
    xpal_vclock_run_until_idle();
  }
  // A relay to two destinations, running.
  void startRunning() {
    RelayChannelInfo src{0, nullptr, "source-token"};
    RelayChannelInfo dests[2] = {{0, "d1", "t1"}, {9, "d2", "t2"}};
    ASSERT_EQ(0, service_->startOrUpdateChannelMediaRelay({&src, dests, 2}));
    settle();
    ASSERT_EQ((ConnRelayStates{{1, 0}, {2, 0}}), observer_.states);
  }
  std::string firstCommandText(const std::string& name) {
    std::string text;
    ConnectionRig::onMain([&] {
      for (const auto& c : log_->worker.commands()) {
        if (c.name == name) {
          text = c.json;
          return;
        }
      }
    });
    return text;
  }
  // A top-level text member of a JSON object text; "<none>" when absent.
  static std::string topLevelText(const std::string& json, const char* key) {
    cJSON* root = cJSON_Parse(json.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    std::string out = cJSON_IsString(item) ? item->valuestring : "<none>";
    cJSON_Delete(root);
    return out;
  }
  size_t workerGot(const std::string& name) {
    size_t n = 0;
    ConnectionRig::onMain([&] { n = log_->worker.count(name); });
    return n;
  }
  bool hasEvent(int event) {
    bool found = false;
    ConnectionRig::onMain([&] {
      for (int e : recorder_.events) found = found || e == event;
    });
    return found;
  }

  std::unique_ptr<ConnectionRig> rig_;
  std::shared_ptr<RelayLinkLog> log_;
  RelaySignalRecorder recorder_;
  rtc::relay_test::RelayStateRecorder observer_;
  zorva_refptr<IMediaRelayService> service_;
};

// The source of the relay is the connection's call: its channel, uid and
// session go to the worker; the relay's events reach the call's bank.
TEST_F(ConnectionMediaRelay, StartPauseResumeStopFromAConnectedConnection) {
  startRunning();
  const std::string start = firstCommandText("StartMediaRelay");
  std::string callId;
  ConnectionRig::onMain([&] { callId = rig_->call()->callId(); });
  ASSERT_FALSE(callId.empty());
  EXPECT_EQ("src", topLevelText(start, "cname")) << start;
  EXPECT_EQ("42", topLevelText(start, "uid")) << start;
  EXPECT_EQ(callId, topLevelText(start, "sid")) << start;
  EXPECT_EQ("app-conn-0123456789", topLevelText(start, "appId")) << start;

  ASSERT_EQ(0, service_->pauseAllChannelMediaRelay());
  settle();
  EXPECT_TRUE(hasEvent(12));
  ASSERT_EQ(0, service_->resumeAllChannelMediaRelay());
  settle();
  EXPECT_TRUE(hasEvent(14));
  EXPECT_EQ(1u, workerGot("PauseMediaRelay"));
  EXPECT_EQ(1u, workerGot("ResumeMediaRelay"));

  ASSERT_EQ(0, service_->stopChannelMediaRelay());
  settle();
  ASSERT_FALSE(observer_.states.empty());
  EXPECT_EQ(0, observer_.states.back().first);
  EXPECT_EQ(3u, workerGot("StopMediaRelay"));
}

TEST_F(ConnectionMediaRelay, AWorkerThatStopsAnsweringPingsEndsInStateThreeCodeTwo) {
  startRunning();
  ConnectionRig::onMain([&] { log_->worker.setAnswerPings(false); });
  // Pings every 2000 ms; the 31st tick finds 30 unanswered.
  xpal_vclock_advance(61999);
  EXPECT_EQ(2u, observer_.states.size());
  xpal_vclock_advance(1);
  EXPECT_EQ((ConnRelayStates{{1, 0}, {2, 0}, {3, 2}}), observer_.states);
  EXPECT_EQ(0u, workerGot("StopMediaRelay"));
}

// The connection reports leaving its channel to its observers; the relay
// service is one of them and stops the relay once.
TEST_F(ConnectionMediaRelay, TheConnectionLeavingItsChannelStopsTheRelay) {
  startRunning();
  ConnectionRig::onMain([&] {
    rig_->connection->getRtcContext()->getEngineEventHandler()->onConnectionStateChanged(
        CONNECTION_STATE_TYPE(1), 0);
  });
  settle();
  ASSERT_FALSE(rig_->observer.events.empty());
  EXPECT_EQ("disconnected", rig_->observer.events.back());
  EXPECT_EQ(3u, workerGot("StopMediaRelay"));
  ConnectionRig::onMain([&] {
    auto* impl = static_cast<MediaRelayService*>(service_.get());
    EXPECT_EQ(0u, impl->managerForTest()->currentCommand());
    EXPECT_TRUE(impl->managerForTest()->needEstablishConnect());
  });
}

// The service object's relay factory builds the service on the connection
// it is given; without the connection class's maker it builds none.
TEST_F(ConnectionMediaRelay, TheServiceObjectHandsOutARelayBoundToTheConnection) {
  const zorva_refptr<service::IServiceConnection> connection(rig_->connection.get());
  service::setMediaRelayServiceMaker(nullptr);
  EXPECT_FALSE(rig_->service()->createMediaRelayService(connection, "app-conn-0123456789"));
  // The creation task's copy of the handle goes once the queue is idle.
  settle();
  const int before = rig_->connection->refs.load();
  service::setMediaRelayServiceMaker(&newConnectionMediaRelayService);
  zorva_refptr<IMediaRelayService> made =
      rig_->service()->createMediaRelayService(connection, "app-conn-0123456789");
  service::setMediaRelayServiceMaker(nullptr);
  ASSERT_TRUE(made);
  // The service holds the connection for as long as it lives.
  EXPECT_GT(rig_->connection->refs.load(), before);
  // Nothing started yet: a stop is refused without a request.
  EXPECT_EQ(-5, made->stopChannelMediaRelay());
  ConnectionRig::onMain([&] {
    auto* impl = static_cast<MediaRelayService*>(made.get());
    EXPECT_EQ(0u, impl->managerForTest()->relayState());
  });
  made = nullptr;
  settle();
  EXPECT_EQ(before, rig_->connection->refs.load());
}


// The same relay over the real worker-manager channel: the worker is
// allocated through the fake access point and the commands reach a loopback
// worker speaking the command framing.
class ConnectionMediaRelayLoopback : public rtc::relay_test::RelayWorkerLoopbackFixture {
 protected:
  void SetUp() override {
    RelayWorkerLoopbackFixture::SetUp();
    rig_ = std::make_unique<ConnectionRig>(7310);
    rig_->connect("src");
    MediaRelayHost host;
    ConnectionRig::onMain([&] { host = rig_->connection->mediaRelayHost(); });
    makeService(std::move(host), "app-conn-loop");
  }
  void TearDown() override {
    dropService();
    xpal_vclock_run_until_idle();
    rig_.reset();
    RelayWorkerLoopbackFixture::TearDown();
  }

  std::unique_ptr<ConnectionRig> rig_;
};

TEST_F(ConnectionMediaRelayLoopback, StartAndStopThroughTheWorkerChannel) {
  ASSERT_NO_FATAL_FAILURE(startToTwoDestinations());
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    for (const auto& c : fake_.commands()) {
      if (c.name != "StartMediaRelay") continue;
      cJSON* root = cJSON_Parse(c.json.c_str());
      const cJSON* cname = cJSON_GetObjectItemCaseSensitive(root, "cname");
      EXPECT_TRUE(cJSON_IsString(cname) && std::string(cname->valuestring) == "src");
      cJSON_Delete(root);
    }
  }

  stopAndSeeTheWorkerStop();
}

}  // namespace
}  // namespace zorva::connection_relay_tests
