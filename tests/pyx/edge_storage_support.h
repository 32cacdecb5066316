// Messaging clients logged in over real TCP links to the loopback fake edge
// server with its metadata and lock side (FakeEdgeStorage), for the
// end-to-end storage and lock tests. Timers run on the virtual clock; network
// results are awaited in bounded real time.
#ifndef ZP_TESTS_PYX_EDGE_STORAGE_SUPPORT_H
#define ZP_TESTS_PYX_EDGE_STORAGE_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "fakes/fake_edge.h"
#include "fakes/fake_edge_storage.h"
#include "fakes/packet_server.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/link_packets.h"
#include "pyx/link/pyx_session.h"
#include "pyx/lock/lock_manager.h"
#include "pyx/loopback_service_environment.h"
#include "pyx/session_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_lock.h"
#include "zorva/pyx_storage.h"

namespace zorva::pyx::testing {

inline void onMain(const std::function<void()>& fn) {
  ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
}

// Polls `pred` on the main queue until it holds (bounded real time).
inline bool untilOnMain(const std::function<bool()>& pred) {
  return zorva::testing::waitFor([&] {
    bool v = false;
    onMain([&] { v = pred(); });
    return v;
  });
}

// One messaging client (its context and, while logged in, its session) of
// user `user`, with `links` (1 or 2) link environments to the edge. Made and
// destroyed on the test thread; its parts live on the main queue.
class EdgeClient {
 public:
  EdgeClient(const std::string& user, ::transport::TransportFacility* facility, uint16_t port,
             int links)
      : user_(user), facility_(facility) {
    onMain([&] {
      PyxConfig c;
      c.appId = "0123456789abcdef0123456789abcdef";
      c.userId = user_.c_str();
      c.protocolType = kPyxProtocolTcp;
      c.eventHandler = &recorder;
      context_ = std::make_unique<PyxContext>(binding_, c);
      const std::string address = R"(["127.0.0.1",)" + std::to_string(port) + "]";
      EXPECT_EQ(0, context_->setParameters(
                       R"({"pyx.decouple_sync":false,"pyx.link_encryption":false,)"
                       R"("pyx.heartbeat_interval":300,"pyx.link_envs":)" +
                       // A mask of the link environments: 1 the first, 3 both.
                       std::to_string(links == 2 ? 3 : 1) + R"(,"pyx.link_address0":)" + address +
                       R"(,"pyx.link_address1":)" + address + "}"));
    });
  }
  ~EdgeClient() {
    onMain([&] {
      session_.reset();
      context_.reset();
    });
  }
  EdgeClient(const EdgeClient&) = delete;
  EdgeClient& operator=(const EdgeClient&) = delete;

  // Logs in as the client's login task does and waits until the links are
  // up and the first pong came back.
  bool login() {
    onMain([&] {
      context_->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = facility_;
      session_ = std::make_unique<PyxSession>(*context_, 1, std::move(services));
      context_->registerSessionModules(*session_);
      session_->login();
      PyxApResponseRecord record;
      record.area = "area";
      // One server per link environment; the designated loopback addresses
      // stand in for them.
      record.servers = {{"192.0.2.1", 9000, "the-ticket"}, {"192.0.2.2", 9000, "the-ticket"}};
      session_->onApServers(record);
    });
    return waitLinked();
  }
  // True once every link is up again and has had its pong: the ping sent at
  // login arms the keep-alive deadline and whatever the link receives next
  // ends it.
  bool waitLinked() {
    return untilOnMain([&] {
      if (!session_) return false;
      for (PyxLinkEnv* env : session_->linkController()->envs()) {
        if (!env->loggedIn() || env->keepAliveTimerArmedForTest()) return false;
      }
      return session_->isLinkReady();
    });
  }
  // As the client's logout task does.
  void logout() {
    onMain([&] {
      session_->logout();
      session_.reset();
      context_->renewInstanceId();
    });
  }

  IPyxStorage& storage() { return *context_->getStorage(); }
  IPyxLock& lock() { return *context_->getLock(); }
  PyxContext& context() { return *context_; }
  PyxSession& session() { return *session_; }
  PyxLockManager& lockManager() { return context_->modules().lockManager(); }
  const std::string& user() const { return user_; }

  // Waits until `op` was reported for `requestId` and returns that report.
  PyxRecordedEvent result(const std::string& op, uint64_t requestId) {
    PyxRecordedEvent out;
    const bool found = recorder.waitFor([&](const std::vector<PyxRecordedEvent>& events) {
      for (const auto& e : events) {
        if (e.op == op && e.requestId == requestId) {
          out = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found) << op << " " << requestId;
    return out;
  }
  // Reports of any result operation for `requestId` so far.
  size_t resultCount(uint64_t requestId) const {
    size_t n = 0;
    for (const auto& e : recorder.events()) {
      if (e.requestId == requestId && e.op.find("Result") != std::string::npos) n++;
    }
    return n;
  }
  // Waits for `count` events of `op` and returns all of them.
  std::vector<PyxRecordedEvent> events(const std::string& op, size_t count) {
    recorder.waitFor([&](const std::vector<PyxRecordedEvent>& events) {
      size_t n = 0;
      for (const auto& e : events) n += e.op == op ? 1 : 0;
      return n >= count;
    });
    return recorder.eventsOf(op);
  }

  PyxEventRecorder recorder;

 private:
  const std::string user_;
  ::transport::TransportFacility* const facility_;
  NullBinding binding_;
  std::unique_ptr<PyxContext> context_;
  std::unique_ptr<PyxSession> session_;
};

// The process's service environment on the virtual clock, an application
// event queue and the edge; clients are made with client().
class EdgeStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    services_.start();
    queue_ = std::make_unique<ScopedEventQueue>();
    zorva::testing::FakeEdge::Options options;
    options.storage = true;
    edge_ = std::make_unique<zorva::testing::FakeEdge>(options);
    edge_->setConsoleConfig(zorva::testing::FakeEdgeStorage::kConsoleConfig);
  }
  void TearDown() override {
    clients_.clear();
    xpal_vclock_run_until_idle();
    edge_.reset();
    services_.stop();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // A new client of `user`, logged in.
  EdgeClient& client(const std::string& user, int links = 1) {
    ::transport::TransportFacility* facility = nullptr;
    onMain([&] { facility = services_.transportFacility(); });
    clients_.push_back(std::make_unique<EdgeClient>(user, facility, edge_->port(), links));
    EXPECT_TRUE(clients_.back()->login()) << user;
    return *clients_.back();
  }
  zorva::testing::FakeEdgeStorage& storage() { return edge_->storage(); }
  zorva::testing::PacketServer& server() { return edge_->server(); }

  LoopbackServiceEnvironment services_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<zorva::testing::FakeEdge> edge_;
  std::vector<std::unique_ptr<EdgeClient>> clients_;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_EDGE_STORAGE_SUPPORT_H
