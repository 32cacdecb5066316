// A presence manager over the real sync client, the fake sync service
// behind an in-process link, on the virtual clock.
#ifndef ZP_TESTS_PYX_PRESENCE_TEST_SUPPORT_H
#define ZP_TESTS_PYX_PRESENCE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/fake_sync_service.h"
#include "fakes/fake_sync_transport.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/presence/presence_manager.h"
#include "pyx/session_test_support.h"
#include "sync/sync_client.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"

namespace zorva::pyx::presence_test {

using testing::NullBinding;
using testing::PyxEventRecorder;
using testing::ScopedEventQueue;

// A session with an in-process sync link; records the database status.
class PresenceSessionDouble final : public IPyxSession {
 public:
  // Sessions that give no client number share client 0 of the service; a peer passes the number it
  // got from addClient(), so its frames travel as a different client.
  explicit PresenceSessionDouble(zorva::testing::FakeSyncService& service, size_t client = 0)
      : link(service, client) {}
  void registerModule(IPyxModule*) override {}
  void login() override {}
  void relogin(uint64_t) override {}
  void renewToken(const std::string&) override {}
  void logout() override {}
  int64_t getServerTime() override { return 0; }
  base::ISyncTransport* syncTransport() override { return &link; }
  void onSyncDatabaseStatus(bool ready) override { statuses.push_back(ready); }

  zorva::testing::FakeSyncTransport link;
  std::vector<bool> statuses;
};

struct PresenceFixtureOptions {
  uint32_t presenceTimeout = 30;
  uint32_t heartbeatInterval = 30;
  std::string params;
};

class PresenceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual time starts before the main loop is held and ends after TearDown gives the hold
    // back, so the fixture's whole use of the loop runs on the virtual clock.
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
  }
  void TearDown() override {
    // The manager was built on a reference to the context and was handed the session, so it goes
    // first, and all of it goes on the main queue. Peers are taken apart by hand too: members are
    // destroyed in reverse order of declaration, which would drop a peer's session before its
    // manager.
    onMain([&] {
      manager.reset();
      sessions.clear();
      context.reset();
      for (auto& p : peers) {
        p->manager.reset();
        p->session.reset();
        p->context.reset();
      }
    });
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    // The lambdas passed here capture locals by reference and callers read the results straight
    // afterwards, so fn has to have run by the time callOnQueue returns. Draining the clock then
    // completes whatever fn posted.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
    xpal_vclock_run_until_idle();
  }
  void make(const PresenceFixtureOptions& o = {}) {
    onMain([&] {
      PyxConfig c;
      c.appId = "0123456789abcdef0123456789abcdef";
      c.userId = "u1";
      c.heartbeatInterval = o.heartbeatInterval;
      c.eventHandler = &recorder;
      context = std::make_unique<PyxContext>(binding, c);
      if (!o.params.empty()) {
        // A failed ASSERT returns from this lambda only, not from make(): the test would go on
        // with a null manager.
        ASSERT_EQ(0, context->setParameters(o.params));
      }
      context->setTicket("login-ticket");
      manager = std::make_unique<PyxPresenceManager>(*context, o.presenceTimeout);
    });
  }
  PresenceSessionDouble& newSession() {
    sessions.push_back(std::make_unique<PresenceSessionDouble>(service));
    // The reference survives later growth of the vector, because the vector holds pointers and the
    // session itself does not move.
    return *sessions.back();
  }
  // Frames both ways until the link is quiet.
  void settle(PresenceSessionDouble& session) {
    // onMain drains the queues after each pump, so replies caused by one round move in the next.
    // The bound of 20 ends the loop if a link keeps producing frames.
    for (int i = 0; i < 20; ++i) {
      size_t n = 0;
      onMain([&] { n = session.link.pump(); });
      if (n == 0) break;
    }
  }
  void registrarSuccess(PresenceSessionDouble& session) {
    onMain([&] { manager->onRegistrarSuccess(session); });
  }

  // Another member of the same service: its own context (user `user`),
  // manager and sync link (a new service client).
  struct Peer {
    PyxEventRecorder recorder;
    std::unique_ptr<PyxContext> context;
    std::unique_ptr<PyxPresenceManager> manager;
    std::unique_ptr<PresenceSessionDouble> session;
  };
  Peer& addPeer(const std::string& user, uint32_t presenceTimeout = 30) {
    // The peer is allocated on its own before anything points into it: its config takes the
    // address of p.recorder, which must not move when more peers are added.
    peers.push_back(std::make_unique<Peer>());
    Peer& p = *peers.back();
    onMain([&] {
      PyxConfig c;
      c.appId = "0123456789abcdef0123456789abcdef";
      c.userId = user.c_str();
      c.heartbeatInterval = 30;
      c.eventHandler = &p.recorder;
      p.context = std::make_unique<PyxContext>(binding, c);
      p.context->setTicket("login-ticket");
      p.manager = std::make_unique<PyxPresenceManager>(*p.context, presenceTimeout);
      p.session = std::make_unique<PresenceSessionDouble>(service, service.addClient());
      p.manager->onRegistrarSuccess(*p.session);
    });
    settleAll();
    return p;
  }
  // Frames every way until every link is quiet.
  void settleAll() {
    // Traffic on one link can make the service send on another, so the round counts frames over
    // all links and the loop ends only when one whole round moves nothing.
    for (int i = 0; i < 40; ++i) {
      size_t n = 0;
      onMain([&] {
        for (auto& s : sessions) n += s->link.pump();
        for (auto& p : peers) n += p->session->link.pump();
      });
      if (n == 0) break;
    }
  }

  // The binding, recorder and service are declared before the objects that refer to them, and are
  // therefore destroyed after them.
  NullBinding binding;
  PyxEventRecorder recorder;
  std::unique_ptr<ScopedEventQueue> queue_;
  zorva::testing::FakeSyncService service;
  std::unique_ptr<PyxContext> context;
  std::unique_ptr<PyxPresenceManager> manager;
  std::vector<std::unique_ptr<PresenceSessionDouble>> sessions;
  std::vector<std::unique_ptr<Peer>> peers;
};

}  // namespace zorva::pyx::presence_test

#endif  // ZP_TESTS_PYX_PRESENCE_TEST_SUPPORT_H
