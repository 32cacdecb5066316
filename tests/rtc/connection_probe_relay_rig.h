// A real connection over a real call context, on the virtual clock: the rig
// of the connection-level probe and relay tests. The call context's
// notifications reach the connection's engine event handler (and so its
// observers) as in the engine; only the call manager is a double, so a
// connect joins at once without an edge server, and the last-mile probe is
// made by a function the test gives.
#ifndef ZP_TESTS_RTC_CONNECTION_PROBE_RELAY_RIG_H
#define ZP_TESTS_RTC_CONNECTION_PROBE_RELAY_RIG_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "call_harness.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/engine_environment.h"
#include "service/engine_event_handler.h"
#include "service/event_handler_internal.h"
#include "service/rtc_context.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::rtc::conn_rig {

// The call's notifications to the connection's engine event handler.
class RigCallEvents final : public CallEngineEvents {
 public:
  explicit RigCallEvents(RtcContext& context) : context_(context) {}
  void onError(int) override {}
  void forwardLocalUserRegistered(uint32_t, const std::string&) override {}
  void forwardAudioUplinkStopped(bool) override {}
  void bindCallSignals(CallSignals&) override {}
  void unbindCallSignals(CallSignals&) override {}
  void onConnectionStateChanged(int state, int reason) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) {
      h->onConnectionStateChanged(static_cast<CONNECTION_STATE_TYPE>(state), reason);
    }
  }
  IEngineEventHandler* engineEventHandler() override {
    EngineEventHandler* h = context_.getEngineEventHandler();
    return h == nullptr ? nullptr : h->eventHandlerInternal();
  }

 private:
  RtcContext& context_;
};

// Owns what its services borrow.
class RigCallContext final : public CallContext {
 public:
  RigCallContext(CallContextServices services, std::unique_ptr<RigCallEvents> events,
                 std::unique_ptr<zorva::testing::PreAllocatorDouble> preAllocator)
      : CallContext(std::move(services)),
        events_(std::move(events)),
        preAllocator_(std::move(preAllocator)) {}
  ~RigCallContext() override { shutdown(); }

 private:
  std::unique_ptr<RigCallEvents> events_;
  std::unique_ptr<zorva::testing::PreAllocatorDouble> preAllocator_;
};

using LastmileMaker =
    std::function<std::unique_ptr<LastmileTest>(CallContext&, const LastmileProbeSettings&)>;

class RigEngineEnvironment final : public IEngineEnvironment {
 public:
  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t id) override {
    return connection::parameterVfsIdManager().getVfsId(static_cast<int>(id));
  }
  std::string workingDirectory() override { return {}; }
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return nullptr; }
  void setReportType(int) override {}
  int publicProxyType() override { return 0; }
  std::unique_ptr<IEngineCallContext> createCallContext(RtcContext& context) override {
    auto events = std::make_unique<RigCallEvents>(context);
    auto preAllocator = std::make_unique<zorva::testing::PreAllocatorDouble>();
    CallContextServices s;
    s.connectionId = context.connectionId();
    s.parameterStore = context.vfsId();
    s.rtcContext = &context;
    s.events = events.get();
    s.preAllocator = preAllocator.get();
    s.createCallManager = [this](CallContext&) {
      return std::make_unique<zorva::testing::CallManagerDouble>(managerLog);
    };
    s.createLastmileTest = [this](CallContext& call, const LastmileProbeSettings& settings) {
      return makeLastmile ? makeLastmile(call, settings) : nullptr;
    };
    s.appId = [] { return std::string("rig-app-0123456789"); };
    s.serviceCallId = [] { return std::string("rig-service-sid"); };
    s.newUuid = [this] { return "rig-call-" + std::to_string(++uuids_); };
    auto call = std::make_unique<RigCallContext>(std::move(s), std::move(events),
                                                 std::move(preAllocator));
    lastCall = call.get();
    return call;
  }
  std::string errorDescription(int) override { return {}; }
  commons::IDiagSvr* diagService() override { return nullptr; }

  LastmileMaker makeLastmile;
  zorva::testing::CallManagerLog managerLog;
  CallContext* lastCall = nullptr;

 private:
  int uuids_ = 0;
};

// Counts the references taken on it; the rig owns it whatever the count.
class RigConnection final : public RtcConnectionImpl {
 public:
  using RtcConnectionImpl::RtcConnectionImpl;
  void AddRef() const override { refs.fetch_add(1); }
  bool Release() const override {
    refs.fetch_sub(1);
    return true;
  }
  bool HasOneRef() const override { return refs.load() == 1; }
  mutable std::atomic<int> refs{0};
};

// The connection's observer callbacks this rig's tests read, as texts, and
// the probe results whole.
struct RigConnectionObserver : IRtcConnectionObserver {
  void onLastmileQuality(int quality) override {
    events.push_back("quality " + std::to_string(quality));
  }
  void onLastmileProbeResult(const LastmileProbeResult& result) override {
    events.push_back("result " + std::to_string(result.state));
    results.push_back(result);
  }
  void onDisconnected(const ConnectionInfo&, int) override { events.push_back("disconnected"); }
  std::vector<std::string> events;
  std::vector<LastmileProbeResult> results;
};

// Owns the service object, the engine environment and one connection. The
// virtual clock and the main queue are the caller's: make the rig after
// enabling the clock and drop it before disabling it.
class ConnectionRig {
 public:
  explicit ConnectionRig(int connectionId) : connectionId_(connectionId) {
    service_ = service::ZorvaService::acquire();
    setEngineEnvironment(&env);
    onMain([this] {
      connection = std::make_unique<RigConnection>(connectionId_, 1);
      service_->registerConnection(static_cast<uint32_t>(connectionId_), connection.get());
      connection->initializeEx(serviceConfig_, RtcConnectionConfigurationEx{});
      connection->registerObserverInternal(&observer, nullptr);
    });
  }
  ~ConnectionRig() {
    onMain([this] {
      if (connection) connection->unregisterObserverInternal(&observer);
      connection.reset();
    });
    xpal_vclock_run_until_idle();
    setEngineEnvironment(nullptr);
    service::ZorvaService::releaseService();
  }
  ConnectionRig(const ConnectionRig&) = delete;
  ConnectionRig& operator=(const ConnectionRig&) = delete;

  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "rig", [&](uint64_t, void*) { fn(); });
  }
  service::ZorvaService* service() const { return service_; }
  CallContext* call() const { return env.lastCall; }

  // Connects to `channel` as user "42": the call joins through the
  // call-manager double (directly when the connect did not join it), and
  // the connection is reported connected, as the call manager would.
  void connect(const std::string& channel) {
    onMain([&] {
      ASSERT_EQ(0, connection->connectInternal("rig-token", channel.c_str(), "42"));
      CallContext* joined = call();
      ASSERT_NE(nullptr, joined);
      if (joined->callState() != CallState::IN_CALL) {
        protocol::CmdJoinChannel command = zorva::testing::CallHarness::command("42");
        command.token = "rig-token";
        command.channelName = channel;
        ASSERT_EQ(0, joined->joinChannel(command));
      }
      connection->setConnectionState(CONNECTION_STATE_TYPE(3));
    });
  }

  RigEngineEnvironment env;
  std::unique_ptr<RigConnection> connection;
  RigConnectionObserver observer;

 private:
  const int connectionId_;
  service::ZorvaService* service_ = nullptr;
  ap::ZorvaServiceConfiguration serviceConfig_;
};

}  // namespace zorva::rtc::conn_rig

#endif  // ZP_TESTS_RTC_CONNECTION_PROBE_RELAY_RIG_H
