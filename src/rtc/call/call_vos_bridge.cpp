/*
 * Joins the edge-server controller to the rest of the call. The constructor fills in the hooks its
 * caller left empty (signals, client factories, lookup client) and then builds the controller from
 * them. Afterwards control runs both ways: the call asks the controller to reconnect or give up
 * its transports, and the controller calls back through the bridge to read and write the context
 * or notify the manager. The controller's clients use the bridge too, so it has to outlive them.
 */
#include "rtc/call/call_vos_bridge.h"

#include <utility>

#include "ap/service_environment.h"
#include "commons/config/param_config.h"
#include "commons/network_info.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_receive.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "transport/transport_facility.h"

namespace zorva::rtc {

namespace {

// Null when there is no service environment, or when the environment has no facility; both callers
// check for it.
transport::TransportFacility* vosBridgeFacility() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  return env != nullptr ? env->transportFacility() : nullptr;
}

}  // namespace

CallVosBridge::CallVosBridge(CallContext& context, CallManager& manager,
                             TimedOutFunction timedOut, VosController::Hooks hooks,
                             VosClassicEnvironment classicEnv, VosMultipathEnvironment multipathEnv,
                             VocsEnvironment lookupEnv)
    : context_(context),
      manager_(manager),
      timedOut_(std::move(timedOut)),
      mediaPort_(context, manager),
      classicEnv_(std::move(classicEnv)),
      multipathEnv_(std::move(multipathEnv)) {
  // Each default applies only where the caller supplied nothing, so a hook passed in wins over the
  // one built here.
  if (hooks.signals == nullptr) hooks.signals = &context.callSignals();
  if (hooks.transportChanged == nullptr) {
    if (transport::TransportFacility* facility = vosBridgeFacility()) {
      // The signal is borrowed from the facility. Without a facility the hook stays null.
      hooks.transportChanged = &facility->changeSignal;
    }
  }
  if (hooks.domainChecker == nullptr) {
    if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) {
      hooks.domainChecker = env->domainChecker();
      // The environment keeps a checker only while domains are checked.
      hooks.domainCheckEnabled = hooks.domainChecker != nullptr;
    }
  }
  if (!hooks.clientKindSwitch) {
    const int64_t store = context.parameterStore();
    // The flag starts with the stored parameter and is read again on each change of the key. The
    // switch below only loads the flag, so asking for the client kind costs no parameter lookup.
    multipathKind_ =
        std::make_shared<std::atomic<bool>>(commons::readParamBool(kVosMultipathClientKey, store));
    kindWatcher_ = std::make_unique<commons::ConfigKeyWatcher>(store);
    // The notification holds the flag, not the bridge, so a late one is harmless.
    kindWatcher_->watch(
        kVosMultipathClientKey,
        [flag = multipathKind_, store](void*, const char*, const char*, const xpal_value_t*) {
          flag->store(commons::readParamBool(kVosMultipathClientKey, store));
        },
        1);
    hooks.clientKindSwitch = [flag = multipathKind_] { return flag->load(); };
  }
  if (!hooks.makeClassicClient) {
    // Made on the main queue by the controller, which outlives none of the
    // call's objects the client reads.
    hooks.makeClassicClient = [this](int channelIndex) -> std::unique_ptr<VosClientInterface> {
      // The port refers back to this bridge, which is why the destructor drops the controller
      // before the other members go.
      auto port = std::make_unique<CallVosClassicPort>(context_, manager_, *this, classicEnv_);
      CallManager* manager = &manager_;
      return std::make_unique<VosClient>(std::move(port), channelIndex,
                                         [manager] { manager->touch(); });
    };
  }
  if (!hooks.makeMultipathClient) {
    // Each client owns its port and its transport factory.
    hooks.makeMultipathClient = [this](int channelIndex) -> std::unique_ptr<VosClientInterface> {
      CallVosMultipathParts parts;
      parts.port = std::make_unique<CallVosMultipathPort>(context_, manager_, *this, classicEnv_, multipathEnv_);
      // Without a factory maker the parts go out with a null factory.
      if (multipathEnv_.makeFactory) parts.factory = multipathEnv_.makeFactory();
      CallManager* manager = &manager_;
      return std::make_unique<CallVosMultipathClient>(std::move(parts), static_cast<uint32_t>(channelIndex),
                                                      [manager] { manager->touch(); });
    };
  }
  if (!hooks.lookup) {
    // The view comes first because the lookup client is built on a reference to it. With a lookup
    // supplied by the caller, no view is made.
    vocsView_ = std::make_unique<CallVocsView>(context);
    // One switch for both: a lookup for the other kind's service would
    // answer with servers the controller's clients cannot join.
    if (!lookupEnv.clientKindSwitch) lookupEnv.clientKindSwitch = hooks.clientKindSwitch;
    // timedOut_ is copied here, so the bridge keeps its own, while lookupEnv is moved and must not
    // be read afterwards.
    hooks.lookup = makeCallVocsClient(context, *vocsView_, timedOut_, std::move(lookupEnv));
  }
  // This must stay the last step: it moves the hooks away, and the defaults above, including the
  // lookup's copy of the client kind switch, still read them.
  controller_ = std::make_unique<VosController>(*this, std::move(hooks));
}

// Ends the watch, then destroys the controller by hand while the context reference, the
// environments and the lookup view are still alive. Left to member order, the clients' ports or
// the lookup could outlast something they refer to.
CallVosBridge::~CallVosBridge() {
  if (kindWatcher_) kindWatcher_->unwatchAll();
  controller_.reset();
}

void CallVosBridge::heavyReconnect(int reason) {
  // The enumeration has a fixed int32_t base, so a reason without a named enumerator keeps its
  // number through the cast.
  controller_->heavyReconnect(static_cast<HeavyReconnectionReason>(reason));
}

void CallVosBridge::collectClientTransports(base::LeaveSenderList& senders,
                                            base::LeaveSenderList& moreSenders) {
  (void)moreSenders;
  // Ownership of each transport moves to the caller's first list, appended after whatever it
  // already holds; the second list is left untouched.
  for (auto& t : controller_->collectClientTransports()) senders.push_back(std::move(t));
}

const char* CallVosBridge::logTag() { return context_.getLogTag(); }
int64_t CallVosBridge::parameterStore() { return context_.parameterStore(); }
bool CallVosBridge::uidPending() { return context_.uidPending(); }
uint32_t CallVosBridge::localUid() { return static_cast<uint32_t>(context_.getLocalUid()); }
uint32_t CallVosBridge::callCid() { return context_.cid(); }
void CallVosBridge::setCallCid(uint32_t cid) { context_.setCid(cid); }
void CallVosBridge::registerLocalUser(uint32_t uid) { context_.registerLocalUser(uid, ""); }
int32_t CallVosBridge::linkStatus() { return context_.linkStatus(); }
void CallVosBridge::setLinkStatus(int32_t status) { context_.setLinkStatus(status); }
void CallVosBridge::setToken(const std::string& token) { context_.setToken(token); }
bool CallVosBridge::isVosZeroRttEnabled() { return context_.isVosZeroRttEnabled(); }
std::string CallVosBridge::channelName() { return context_.channelName(); }
// Returns the same callId() that the lookup view reports, so both sides show one id.
std::string CallVosBridge::secondCallId() { return context_.callId(); }

void CallVosBridge::dropPendingChannel(uint32_t cid, uint32_t uid) {
  // The configuration service keeps no per-channel request yet.
  (void)cid;
  (void)uid;
}

void CallVosBridge::failConnection(int reason) { manager_.failConnection(reason); }
void CallVosBridge::onVosClientEvent(int channelIndex, int code) {
  manager_.onVosClientEvent(channelIndex, code);
}
void CallVosBridge::onJoinChannelSuccess(int channelIndex) {
  manager_.onJoinChannelSuccess(channelIndex);
}
void CallVosBridge::setVosPort(uint16_t port) { manager_.setVosPort(port); }

VosRouteInfo CallVosBridge::queryDefaultRoute(const ip::sockaddr_t& server) {
  VosRouteInfo route;
  // One query fills two fields: its return value becomes the vpn flag, and it writes the local
  // address through the pointer.
  route.vpn = commons::queryRouteToAddress(server, &route.local);
  return route;
}

void CallVosBridge::setAutoFallbackConfig(int mode, const std::string& options) {
  transport::TransportFacility* facility = vosBridgeFacility();
  // With no facility the setting is dropped; the bridge doesn't keep it for later.
  if (facility == nullptr) return;
  transport::AutoFallbackConfig config;
  config.mode = mode;
  config.options = options;
  facility->SetAutoFallbackConfig(config);
}

std::unique_ptr<CallTimer> CallVosBridge::createTimer(std::function<void()> callback,
                                                      uint32_t intervalMs) {
  // The context makes the timer, so the controller's timers are of whatever kind the context
  // provides.
  return context_.createTimer(std::move(callback), intervalMs);
}

// Gives the lookup client pointers to five signals of the bank rather than the whole bank. They
// are borrowed, so the context's bank and the view must both outlive the client.
std::unique_ptr<VocsClient> makeCallVocsClient(CallContext& context, VocsCallView& view,
                                               CallVosController::TimedOutFunction timedOut,
                                               VocsEnvironment env) {
  CallSignals& bank = context.callSignals();
  VocsClient::Context signals;
  signals.joinChannel = &bank.joinChannel;
  signals.refreshVosList = &bank.refreshVosList;
  signals.vocsEvent = &bank.vocsEvent;
  signals.findVos = &bank.findVos;
  signals.networkInformationChanged = &bank.networkInformationChanged;
  return std::make_unique<VocsClient>(view, signals, std::move(timedOut), std::move(env));
}

// Callers see only the controller interface, but the shared pointer is created for the concrete
// bridge, so the last release runs the bridge's destructor and its teardown order.
std::shared_ptr<CallVosController> makeCallVosController(
    CallContext& context, CallManager& manager, CallVosController::TimedOutFunction timedOut,
    VosController::Hooks hooks, VosClassicEnvironment classicEnv, VosMultipathEnvironment multipathEnv,
    VocsEnvironment lookupEnv) {
  return std::make_shared<CallVosBridge>(context, manager, std::move(timedOut), std::move(hooks),
                                         std::move(classicEnv), std::move(multipathEnv),
                                         std::move(lookupEnv));
}

}  // namespace zorva::rtc
