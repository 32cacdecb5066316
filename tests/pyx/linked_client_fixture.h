// The fixture of the loopback tests that run whole messaging clients
// (context, session, modules, real links over loopback sockets) against the
// fake edge: the virtual clock and main queue, the event queue, the
// loopback service environment, and clients made, logged in and dropped
// the same way everywhere. Network results are waited for in real time; the
// library's timers run on the virtual clock.
#ifndef ZP_TESTS_PYX_LINKED_CLIENT_FIXTURE_H
#define ZP_TESTS_PYX_LINKED_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/fake_edge.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/pyx_context.h"
#include "pyx/fake_channel_joins.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "pyx/loopback_service_environment.h"
#include "pyx/presence/presence_manager.h"
#include "pyx/session_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"

namespace zorva::pyx::testing {

// One messaging client of a loopback test. Tests that keep more per client
// derive from it.
struct LinkedClient {
  virtual ~LinkedClient() = default;
  std::string user;
  PyxEventRecorder recorder;
  std::unique_ptr<PyxContext> context;
  std::unique_ptr<PyxSession> session;
  // Tick of the login request.
  uint64_t loginStartMs = 0;
  PyxPresenceManager& presence() { return context->modules().presenceManager(); }
};

struct LinkedClientOptions {
  // Through TLS to the registrar name "edge.test" (the edge presents a leaf
  // of the test PKI); else plain TCP.
  bool tls = false;
  // The sync client's login completes the client's (the default); false
  // completes the login without waiting for the sync database.
  bool decoupledSync = true;
  // Seconds; 0 keeps the configuration's default.
  uint32_t presenceTimeout = 0;
  // Last changes to the configuration (encryption, ...).
  std::function<void(PyxConfig&)> configure;
};

class LinkedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    setPyxClientSeamsForTest(&seams_);
    services_.start();
    queue_ = std::make_unique<ScopedEventQueue>();
  }
  void TearDown() override {
    dropClients(logoutAtTearDown_);
    // The server's thread stops with the edge; the join handlers go after.
    edge_.reset();
    joins_.reset();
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
  // Waits in real time until `pred`, read on the main queue, holds.
  static bool until(const std::function<bool()>& pred) {
    return zorva::testing::waitFor([&] {
      bool v = false;
      onMain([&] { v = pred(); });
      return v;
    });
  }
  // As `until`, for cases with sync clients: real time first, so that a
  // loaded machine does not race the virtual clock past the links'
  // keep-alives, then the clients' ticks in 200 ms steps of the virtual clock.
  // `steps` bounds the virtual time moved (steps * 200 ms).
  static bool untilTicking(const std::function<bool()>& pred, int steps = 60) {
    const auto holds = [&] {
      bool v = false;
      onMain([&] { v = pred(); });
      return v;
    };
    return zorva::testing::waitForTicking(holds, std::chrono::milliseconds(100), 200, steps);
  }

  // Sessions and contexts go on the main queue, sessions first; with
  // `logout` each session leaves the service before it goes.
  void dropClients(bool logout) {
    onMain([&] {
      for (auto& c : clients_) {
        if (logout && c->session) c->session->logout();
        c->session.reset();
        c->context.reset();
      }
    });
    xpal_vclock_run_until_idle();
    clients_.clear();
  }

  // A client of `user` with its context made for the fake edge (which must
  // exist); not logged in yet.
  template <class Client = LinkedClient>
  Client& newClient(const std::string& user, const LinkedClientOptions& options = {}) {
    auto owned = std::make_unique<Client>();
    owned->user = user;
    Client& client = *owned;
    clients_.push_back(std::move(owned));
    onMain([&] {
      PyxConfig config;
      config.appId = "0123456789abcdef0123456789abcdef";
      config.userId = client.user.c_str();
      config.protocolType = kPyxProtocolTcp;
      // Pings are rare (5 minutes), so that they stay out of timed cases.
      config.heartbeatInterval = 300;
      if (options.presenceTimeout != 0) config.presenceTimeout = options.presenceTimeout;
      config.eventHandler = &client.recorder;
      if (options.configure) options.configure(config);
      client.context = std::make_unique<PyxContext>(clientBinding(), config);
      const std::string params =
          std::string("{") + (options.decoupledSync ? "" : R"("pyx.decouple_sync":false,)") +
          R"("pyx.link_envs":1,)" +
          (options.tls ? R"("pyx.reg_domain":"edge.test",)" : R"("pyx.link_encryption":false,)") +
          R"("pyx.link_address0":["127.0.0.1",)" + std::to_string(edge_->port()) + "]}";
      ASSERT_EQ(0, client.context->setParameters(params));
    });
    return client;
  }

  // The service the clients' contexts take; none by default.
  virtual IPyxServiceBinding& clientBinding() { return binding_; }

  // Makes the fake edge (which answers channel joins through joins_).
  void startEdge(const zorva::testing::FakeEdge::Options& options) {
    edge_ = std::make_unique<zorva::testing::FakeEdge>(options);
    joins_ = std::make_unique<FakeChannelJoins>(*edge_);
  }

  // Logs `client` in as the facade does: a session with its modules
  // registered, then the access points' answer naming the edge.
  void startSession(LinkedClient& client) {
    onMain([&] {
      client.context->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = services_.transportFacility();
      client.session = std::make_unique<PyxSession>(*client.context, 1, std::move(services));
      client.context->registerSessionModules(*client.session);
      client.loginStartMs = xpal_tick_now();
      client.session->login();
      PyxApResponseRecord record;
      record.area = "area";
      record.servers = {{"192.0.2.1", 9000, "ticket-" + client.user}};
      client.session->onApServers(record);
    });
  }

  NullBinding binding_;
  PyxClientSeams seams_;
  LoopbackServiceEnvironment services_;
  std::unique_ptr<ScopedEventQueue> queue_;
  // Declared before the edge: its handlers run on the edge's server.
  std::unique_ptr<FakeChannelJoins> joins_;
  std::unique_ptr<zorva::testing::FakeEdge> edge_;
  std::vector<std::unique_ptr<LinkedClient>> clients_;
  // Sessions log out before they are dropped at the end of the test.
  bool logoutAtTearDown_ = false;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_LINKED_CLIENT_FIXTURE_H
