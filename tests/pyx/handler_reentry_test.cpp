// An application handler that calls the client from inside every callback,
// holding its own non-recursive mutex across the call: the client logs in
// over a real access-point stack and a loopback edge, subscribes, publishes,
// sets a presence state and logs out, each step started from the callback
// of the step before. Every callback must arrive on the event queue alone,
// never inside another one (which would find the mutex held by its own
// thread), and the sequence must complete.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "ap/ap_protocol.h"
#include "fakes/fake_edge.h"
#include "fakes/scratch_dir.h"
#include "pyx/core/pyx_client_impl.h"
#include "pyx/fake_channel_joins.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "session_test_support.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_presence.h"

namespace zorva::pyx {
namespace handler_reentry {
namespace {


constexpr char kReentryChannel[] = "room";

// Each callback takes the handler's error-checking mutex, so that a
// callback run inside another one on the same thread is seen (EDEADLK)
// rather than deadlocking; then it calls the client and waits for it.
class ReentrantHandler final : public IPyxEventHandler {
 public:
  ReentrantHandler() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ReentrantHandler() override { pthread_mutex_destroy(&mu_); }

  void setClient(IPyxClient* client) { client_.store(client); }
  bool done() const { return done_.load(); }
  int reentries() const { return reentries_.load(); }
  int callbacks() const { return callbacks_.load(); }
  std::vector<std::string> steps() const {
    std::lock_guard<std::mutex> lock(stepsMu_);
    return steps_;
  }

  void onLoginResult(uint64_t, int32_t code) override {
    guarded("login", code, [&](IPyxClient& c) {
      uint64_t id = 0;
      c.subscribe(kReentryChannel, &subscribe_, &id);
    });
  }
  void onSubscribeResult(uint64_t, const char*, int32_t code) override {
    guarded("subscribe", code, [&](IPyxClient& c) {
      uint64_t id = 0;
      PyxPublishOptions options;
      c.publish(kReentryChannel, "hello", 5, &options, &id);
    });
  }
  void onPublishResult(uint64_t, int32_t code) override {
    guarded("publish", code, [&](IPyxClient& c) {
      uint64_t id = 0;
      const PyxStateItem item{"mood", "calm"};
      c.getPresence()->setState(kReentryChannel, kPyxChannelMessage, &item, 1, id);
    });
  }
  void onPresenceSetStateResult(uint64_t, int32_t code) override {
    guarded("presence", code, [&](IPyxClient& c) {
      uint64_t id = 0;
      c.logout(&id);
    });
  }
  void onLogoutResult(uint64_t, int32_t code) override {
    guarded("logout", code, [&](IPyxClient&) { done_.store(true); });
  }
  // Every other callback calls the client too, and waits for it.
  void onLinkStateEvent(const PyxLinkStateEvent*) override { other(); }
  void onConnectionStateChanged(const char*, int32_t, int32_t) override { other(); }
  void onPresenceEvent(const PyxPresenceEvent*) override { other(); }
  void onMessageEvent(const PyxMessageEvent*) override { other(); }

 private:
  template <typename F>
  void guarded(const char* step, int32_t code, F&& next) {
    callbacks_++;
    if (pthread_mutex_lock(&mu_) == EDEADLK) {
      reentries_++;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(stepsMu_);
      steps_.push_back(std::string(step) + ":" + std::to_string(code));
    }
    if (IPyxClient* c = client_.load(); c != nullptr && code == 0) next(*c);
    pthread_mutex_unlock(&mu_);
  }
  void other() {
    callbacks_++;
    if (pthread_mutex_lock(&mu_) == EDEADLK) {
      reentries_++;
      return;
    }
    if (IPyxClient* c = client_.load()) c->setParameters(R"({"pyx.msg.tx_timeout":13000})");
    pthread_mutex_unlock(&mu_);
  }

  pthread_mutex_t mu_;
  PyxSubscribeOptions subscribe_;
  std::atomic<IPyxClient*> client_{nullptr};
  std::atomic<bool> done_{false};
  std::atomic<int> reentries_{0};
  std::atomic<int> callbacks_{0};
  mutable std::mutex stepsMu_;
  std::vector<std::string> steps_;
};

class HandlerReentry : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    edge_ = std::make_unique<zorva::testing::FakeEdge>(zorva::testing::FakeEdge::Options{});
    // The edge answers the subscription's channel join.
    joins_ = std::make_unique<testing::FakeChannelJoins>(*edge_);
    scriptEdgeAnswer();
    // The real session, over the fixture's access-point stack.
    seams_.makeSession = [this](PyxContext& context, uint64_t id) -> std::unique_ptr<IPyxSession> {
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = facility_.get();
      services.apManager = manager_.get();
      services.apClient = createClient(nullptr, "");
      return std::make_unique<PyxSession>(context, id, std::move(services));
    };
    setPyxClientSeamsForTest(&seams_);
  }
  void TearDown() override {
    if (PyxClientImpl::current()) PyxClientImpl::current()->release();
    xpal_vclock_run_until_idle();
    setPyxClientSeamsForTest(nullptr);
    PyxQpsLimiter::destroyInstance();
    edge_.reset();
    joins_.reset();
    ApLoopbackFixture::TearDown();
  }

  void scriptEdgeAnswer() {
    ap::UniLbsResponse lbs;
    lbs.ticket = "ap-ticket";
    lbs.servers = {{std::string("\x7f\x00\x00\x01", 4), 9000}};
    lbs.detail = {{9, "GLOBAL"}};
    ap::testing::LoopbackApAnswer answer;
    answer.serviceId = kPyxApServiceType;
    answer.innerUri = ap::kUniLbsResponseUri;
    answer.innerBody = ap::testing::packedText(lbs);
    ap_.script(ap::kUniLbsRequestUri, answer);
  }

  zorva::testing::ScratchDir dir_;
  PyxClientSeams seams_;
  // Declared before the edge: its handlers run on the edge's server.
  std::unique_ptr<testing::FakeChannelJoins> joins_;
  std::unique_ptr<zorva::testing::FakeEdge> edge_;
};

// Disabled until run with the channel-join fake: its one run without it saw
// no callback inside another, but stopped at the subscription's timeout.
TEST_F(HandlerReentry, CallbacksThatCallTheClientRunOneAtATimeAndTheSequenceCompletes) {
  ReentrantHandler handler;
  PyxConfig config;
  config.appId = "0123456789abcdef0123456789abcdef";
  config.userId = "reentrant";
  config.useStringUserId = true;
  config.protocolType = kPyxProtocolTcp;
  // Pings are rare (5 minutes), so that the virtual clock moves freely.
  config.heartbeatInterval = 300;
  config.eventHandler = &handler;
  const std::string logFile = dir_.file("pyx.log");
  config.logConfig.filePath = logFile.c_str();
  int code = 1;
  IPyxClient* client = createZorvaPyxClient(&config, &code);
  ASSERT_EQ(0, code);
  ASSERT_NE(nullptr, client);
  const std::string params = R"({"pyx.link_envs":1,"pyx.link_encryption":false,)"
                             R"("pyx.link_address0":["127.0.0.1",)" +
                             std::to_string(edge_->port()) + "]}";
  ASSERT_EQ(0, client->setParameters(params.c_str()));
  handler.setClient(client);
  uint64_t id = 0;
  client->login(nullptr, &id);

  EXPECT_TRUE(pump([&] { return handler.done(); }, 60000, 20)) << handler.steps().size();
  EXPECT_EQ(0, handler.reentries());
  EXPECT_EQ((std::vector<std::string>{"login:0", "subscribe:0", "publish:0", "presence:0",
                                      "logout:0"}),
            handler.steps());
  // Link, connection and presence events came between the results.
  EXPECT_GT(handler.callbacks(), 5);
  handler.setClient(nullptr);
  client->release();
  xpal_vclock_run_until_idle();
}

}  // namespace
}  // namespace handler_reentry
}  // namespace zorva::pyx
