#include "rtc/call/engine_call_context.h"

#include <string>
#include <utility>

#include "ap/preallocation_manager.h"
#include "ap/service_environment.h"
#include "ap/user_account_client.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/network_quality/lastmile_test_controller.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/engine_event_forwarder.h"
#include "service/event_handler_internal.h"
#include "service/rtc_context.h"
#include "service/zorva_service_impl.h"

namespace zorva::rtc {

namespace {

// The connection's event forwarder as the call context uses it. The
// forwarder connects its own slots to the engine signals the call context
// feeds: those that live as long as the call context when it is made, those
// of the call (remote users joining and leaving among them) when a call
// begins.
class EngineCallEvents : public CallEngineEvents {
 public:
  explicit EngineCallEvents(RtcContext& context) : context_(context) {}
  void onError(int code) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) h->onError(code, nullptr);
  }
  void forwardLocalUserRegistered(uint32_t uid, const std::string& account) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) {
      h->forwardLocalUserRegistered(uid, account.c_str());
    }
  }
  void forwardAudioUplinkStopped(bool stopped) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) h->forwardAudioUplinkStopped(stopped);
  }
  void bindCallSignals(CallSignals&) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) h->connectCallManagerSignals();
  }
  // The call's signals go with the call; the call context's own (link
  // errors, last-mile quality) are connected again for the next call.
  void unbindCallSignals(CallSignals&) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) {
      h->disconnectCallSignals();
      h->connectCallSignals();
    }
  }
  void onConnectionStateChanged(int state, int reason) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) {
      h->onConnectionStateChanged(static_cast<CONNECTION_STATE_TYPE>(state), reason);
    }
  }
  void onConnectionLost() override {
    if (IEngineEventHandler* handler = engineEventHandler()) handler->onConnectionLost();
  }
  // The application's user-info event: (uid, account, its length, two
  // values the account callback does not carry, 0).
  void onUserAccountUpdated(uint32_t uid, const std::string& account) override {
    if (IEngineEventHandler* handler = engineEventHandler()) {
      handler->onEngineEvent14062(uid, account.c_str(), static_cast<uint32_t>(account.size()), 0,
                                  0);
    }
  }
  void deliverCallStatistics(const RtcStats& stats) override {
    if (EngineEventHandler* h = context_.getEngineEventHandler()) h->forwardCallStatistics(stats);
  }
  IEngineEventHandler* engineEventHandler() override {
    EngineEventHandler* h = context_.getEngineEventHandler();
    return h == nullptr ? nullptr : h->eventHandlerInternal();
  }

 private:
  RtcContext& context_;
};

class EnginePreAllocator : public IPreAllocator {
 public:
  void getPreAllocateItem(PreAllocatedItem& item, const std::string& channelName,
                          const std::string& userAccount, bool useStringUid) override {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    ap::PreAllocateApManager* manager = env ? env->preAllocateApManager() : nullptr;
    if (manager == nullptr) return;
    ap::PreAllocateItem found;
    if (!manager->getPreAllocateItem(&found, channelName, userAccount, useStringUid)) return;
    item.callId = found.sessionId;
    item.token = found.token;
    item.channelName = found.channelName;
    item.userId = found.uidText;
    item.useStringUid = found.isUserAccount;
    item.uid = found.intUid;
    item.parameters.clear();
    for (const auto& [name, value] : found.configuration) item.parameters.emplace_back(name, value, 0);
    item.valid = true;
  }
  void preAllocate(const std::string& token, const std::string& channelName,
                   const std::string& userId, bool useStringUid) override {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    ap::PreAllocateApManager* manager = env ? env->preAllocateApManager() : nullptr;
    if (manager != nullptr) manager->preAllocate(token, channelName, userId, useStringUid);
  }
};

// The service object's user-account client; registrations are keyed by the
// application id of the service environment.
class EngineUserAccounts : public IUserAccountService {
 public:
  bool getCachedUid(const std::string&, const std::string& account, uint32_t& uid,
                    std::string& text) override {
    ap::UserAccountClient* client = this->client();
    return client != nullptr && client->getUid(appId(), account, uid, text);
  }
  int requestUid(const std::string& serviceCallId, const std::string&, const std::string& account,
                 uint32_t connectionId, OutcomeFunction onOutcome,
                 ResultFunction onResult) override {
    ap::UserAccountClient* client = this->client();
    if (client == nullptr) return -7;
    ap::UserAccountCallbacks callbacks;
    callbacks.key = static_cast<int32_t>(connectionId);
    callbacks.onOutcome = [onOutcome = std::move(onOutcome)](const std::string& sid,
                                                             const ap::ApResponse& response) {
      if (onOutcome) onOutcome(AccessPointResult{sid, response.eventCode, response.elapsedMs});
    };
    callbacks.onResult = [onResult = std::move(onResult)](uint32_t uid, const std::string& userAccount,
                                                          const std::string&,
                                                          const std::string& ticket, uint32_t code) {
      if (onResult) onResult(uid, userAccount, ticket, code);
    };
    return client->requestUid(serviceCallId, appId(), account, std::move(callbacks));
  }
  void cancelRequests(uint32_t connectionId) override {
    if (ap::UserAccountClient* client = this->client()) {
      client->removeCallbacks(static_cast<int32_t>(connectionId));
    }
  }

 private:
  static ap::UserAccountClient* client() {
    service::ZorvaService* service = service::ZorvaService::instance();
    return service ? service->getUserAccountClient() : nullptr;
  }
  static std::string appId() {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    return env ? env->appId() : std::string();
  }
};

// Owns the adapters for as long as the call context lives.
class EngineCallContext : public CallContext {
 public:
  EngineCallContext(CallContextServices services, std::unique_ptr<EngineCallEvents> events,
                    std::unique_ptr<EnginePreAllocator> preAllocator,
                    std::unique_ptr<EngineUserAccounts> accounts)
      : CallContext(std::move(services)),
        events_(std::move(events)),
        preAllocator_(std::move(preAllocator)),
        accounts_(std::move(accounts)) {}
  ~EngineCallContext() override { shutdown(); }

 private:
  std::unique_ptr<EngineCallEvents> events_;
  std::unique_ptr<EnginePreAllocator> preAllocator_;
  std::unique_ptr<EngineUserAccounts> accounts_;
};

}  // namespace

std::unique_ptr<IEngineCallContext> createEngineCallContext(RtcContext& context) {
  return createEngineCallContext(context, {});
}

std::unique_ptr<IEngineCallContext> createEngineCallContext(
    RtcContext& context, const std::function<void(CallContextServices&)>& customize) {
  // Calls' statistics register with the engine's collector.
  installRtcStatsCollector();
  auto events = std::make_unique<EngineCallEvents>(context);
  auto preAllocator = std::make_unique<EnginePreAllocator>();
  auto accounts = std::make_unique<EngineUserAccounts>();
  CallContextServices services;
  services.connectionId = context.connectionId();
  services.parameterStore = context.vfsId();
  services.rtcContext = &context;
  services.events = events.get();
  services.preAllocator = preAllocator.get();
  services.userAccounts = accounts.get();
  services.createCallManager = &createCallManager;
  services.createLastmileTest = [](CallContext& call, const LastmileProbeSettings& settings) {
    return createLastmileTestController(call, settings);
  };
  services.appId = [] {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    return env ? env->appId() : std::string();
  };
  services.serviceCallId = [] {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    return env ? env->sessionId() : std::string();
  };
  services.setCachedValue = [](const std::string& key, const std::string& value) {
    if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) env->setCachedValue(key, value);
  };
  if (customize) customize(services);
  return std::make_unique<EngineCallContext>(std::move(services), std::move(events),
                                             std::move(preAllocator), std::move(accounts));
}

}  // namespace zorva::rtc
