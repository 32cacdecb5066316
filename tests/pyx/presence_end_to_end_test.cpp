// Two messaging clients (context, session, presence manager, real links
// over loopback sockets) attend one channel through the fake edge and its
// sync service, and see each other join, change states, time out and leave.
// Network results are waited for in real time; the library's timers run on
// the virtual clock, the service's keep-alives on a clock of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/fake_edge.h"
#include "fakes/fake_sync_service.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "pyx/loopback_service_environment.h"
#include "pyx/presence/presence_manager.h"
#include "pyx/session_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"

namespace zorva::pyx {
namespace {

using testing::NullBinding;
using testing::PyxEventRecorder;
using testing::ScopedEventQueue;
using zorva::testing::FakeEdge;

struct PresenceEndClient {
  std::string user;
  PyxEventRecorder recorder;
  std::unique_ptr<PyxContext> context;
  std::unique_ptr<PyxSession> session;
  PyxPresenceManager& presence() { return context->modules().presenceManager(); }
  // "type publisher" of every presence event about `about`.
  std::vector<std::string> eventsAbout(const std::string& about) const {
    std::vector<std::string> out;
    for (const auto& e : recorder.eventsOf("onPresenceEvent")) {
      if (e.name == about) out.push_back(std::to_string(e.numbers[0]));
    }
    return out;
  }
};

class PresenceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    setPyxClientSeamsForTest(&seams_);
    services_.start();
    queue_ = std::make_unique<ScopedEventQueue>();
    edge_ = std::make_unique<FakeEdge>(FakeEdge::Options{});
    edge_->withSyncService([this](zorva::testing::FakeSyncService& service) {
      service.setClock([this] { return serviceNow_.load(); });
    });
  }
  void TearDown() override {
    onMain([&] {
      for (auto& c : clients_) {
        if (c->session) c->session->logout();
        c->session.reset();
        c->context.reset();
      }
    });
    xpal_vclock_run_until_idle();
    clients_.clear();
    edge_.reset();
    services_.stop();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    setPyxClientSeamsForTest(nullptr);
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Lets the sync clients tick (virtual clock) and the frames travel until
  // `pred` holds.
  static bool until(const std::function<bool()>& pred) {
    const auto holds = [&] {
      bool v = false;
      onMain([&] { v = pred(); });
      return v;
    };
    // Real time first, so that a loaded machine does not race the virtual
    // clock past the links' keep-alives.
    for (int i = 0; i < 60; ++i) {
      if (zorva::testing::waitFor(holds, std::chrono::milliseconds(100))) return true;
      xpal_vclock_advance(200);
    }
    return false;
  }

  PresenceEndClient& addClient(const std::string& user) {
    auto c = std::make_unique<PresenceEndClient>();
    c->user = user;
    PresenceEndClient& client = *c;
    clients_.push_back(std::move(c));
    onMain([&] {
      PyxConfig config;
      config.appId = "0123456789abcdef0123456789abcdef";
      config.userId = client.user.c_str();
      config.protocolType = kPyxProtocolTcp;
      config.heartbeatInterval = 300;
      config.presenceTimeout = 30;
      config.eventHandler = &client.recorder;
      client.context = std::make_unique<PyxContext>(binding_, config);
      const std::string params =
          std::string(R"({"pyx.link_envs":1,"pyx.link_encryption":false,)") +
          R"("pyx.link_address0":["127.0.0.1",)" + std::to_string(edge_->port()) + "]}";
      ASSERT_EQ(0, client.context->setParameters(params));
      client.context->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = services_.transportFacility();
      client.session = std::make_unique<PyxSession>(*client.context, 1, std::move(services));
      client.context->registerSessionModules(*client.session);
      client.session->login();
      PyxApResponseRecord record;
      record.area = "area";
      record.servers = {{"192.0.2.1", 9000, "ticket-" + client.user}};
      client.session->onApServers(record);
    });
    EXPECT_TRUE(until([&] { return client.presence().syncState() == 1; })) << user;
    return client;
  }
  void attend(PresenceEndClient& c) {
    bool ready = false;
    onMain([&] {
      c.presence().attendChannel("room", 1, [&ready](bool r) { ready = r; }, false, true);
    });
    ASSERT_TRUE(until([&] { return ready; })) << c.user;
    onMain([&] { c.presence().subscribeChannel("room", 1); });
  }

  NullBinding binding_;
  PyxClientSeams seams_;
  testing::LoopbackServiceEnvironment services_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<FakeEdge> edge_;
  std::vector<std::unique_ptr<PresenceEndClient>> clients_;
  std::atomic<int64_t> serviceNow_{1000};
};

TEST_F(PresenceEndToEndTest, EachSeesTheOtherJoinChangeTimeOutAndLeave) {
  PresenceEndClient& a = addClient("alice");
  attend(a);
  PresenceEndClient& b = addClient("bob");
  attend(b);
  // A sees B join, then B's states change.
  ASSERT_TRUE(until([&] { return a.eventsAbout("bob") == std::vector<std::string>{"3"}; }))
      << ::testing::PrintToString(a.eventsAbout("bob")) << " "
      << a.recorder.eventsOf("onPresenceEvent").size() << " "
      << ::testing::PrintToString(a.presence().subscribedChannelsForTest());
  onMain([&] { b.presence().setStates("room", 1, "bob", {{"mood", "busy"}}, 1); });
  ASSERT_TRUE(until([&] { return a.eventsAbout("bob").size() == 2; }));
  const auto changed = a.recorder.eventsOf("onPresenceEvent").back();
  EXPECT_EQ(6, changed.numbers[0]);
  EXPECT_EQ((std::vector<std::string>{"mood=busy"}), changed.list1);

  // B's link is dropped; the service's clock passes the presence timeout
  // while only A is heard: A sees B time out.
  for (int c : edge_->connectionsOf("bob")) edge_->server().closeConnection(c);
  ASSERT_TRUE(until([&] { return !b.session->isLinkReady(); }));
  serviceNow_ += 31000;
  onMain([&] { a.presence().shakeHand(); });
  ASSERT_TRUE(until([&] {
    size_t marked = 0;
    edge_->withSyncService(
        [&](zorva::testing::FakeSyncService& service) { marked = service.expireLapsed(); });
    (void)marked;
    const auto seen = a.eventsAbout("bob");
    return !seen.empty() && seen.back() == "5";
  })) << ::testing::PrintToString(a.eventsAbout("bob"));

  // B comes back (its own document is put again) and absents: A sees B
  // leave.
  ASSERT_TRUE(until([&] { return b.session->isLinkReady() && b.presence().syncState() == 1; }));
  // Back with a new document, then its cached states.
  ASSERT_TRUE(until([&] {
    return a.eventsAbout("bob") == std::vector<std::string>{"3", "6", "5", "3", "6"};
  })) << ::testing::PrintToString(a.eventsAbout("bob"));
  onMain([&] { EXPECT_EQ(0, b.presence().absentChannel("room", 1, true)); });
  ASSERT_TRUE(until([&] {
    const auto seen = a.eventsAbout("bob");
    return !seen.empty() && seen.back() == "4";
  })) << ::testing::PrintToString(a.eventsAbout("bob"));
  // B saw A all along: in its snapshot.
  const auto snapshots = b.recorder.eventsOf("onPresenceEvent");
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(1, snapshots[0].numbers[0]);
}

}  // namespace
}  // namespace zorva::pyx
