#include "rtc/call/call_vos_classic_port.h"

#include <utility>

#include "ap/service_environment.h"
#include "base/network_monitor.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/capability_set.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/params/call_param_keys.h"
#include "transport/transport_facility.h"

namespace zorva::rtc {

namespace {

// The subscription manager holds its observer weakly; the client's table is
// a plain object, so the port lends it through a forwarder it owns.
class SubscriptionForwarder final : public SubscriptionObserver {
 public:
  explicit SubscriptionForwarder(SubscriptionObserver& target) : target_(target) {}
  void onSubscriptionChanged(const SubscriptionState& state) override {
    target_.onSubscriptionChanged(state);
  }
  void setExtraPeerFlags(uint32_t uid, uint32_t flags) override {
    target_.setExtraPeerFlags(uid, flags);
  }

 private:
  SubscriptionObserver& target_;
};

}  // namespace

VosClassicEnvironment defaultVosClassicEnvironment() {
  VosClassicEnvironment env;
  ap::ServiceEnvironment* se = ap::getServiceEnvironment();
  if (se == nullptr) return env;
  env.createUdpTransport = [se](transport::INetworkTransportObserver* observer) {
    transport::TransportFacility* facility = se->transportFacility();
    return facility != nullptr ? facility->CreateUdpTransport(observer, false, nullptr, 0)
                               : transport::TransportPtr();
  };
  // The kernel's own description ("/proc/version", as the environment read
  // it); the login cuts it.
  env.systemInfo = [se] { return se->osDescription(); };
  env.localAddress = [se] {
    return se->networkMonitor() ? se->networkMonitor()->networkInfo().preferredLocalAddress()
                                : std::string();
  };
  env.appConfigText = [se] { return se->identityText(); };
  env.processSessionId = [se] { return se->sessionId(); };
  env.proxyType = [se] {
    transport::TransportFacility* facility = se->transportFacility();
    return facility != nullptr ? facility->GetProxyType() : 0;
  };
  return env;
}

CallVosClassicPort::CallVosClassicPort(CallContext& context, CallManager& manager,
                                       CallVosBridge& bridge, VosClassicEnvironment env)
    : context_(context), manager_(manager), bridge_(bridge), env_(std::move(env)) {}

CallVosClassicPort::~CallVosClassicPort() { watchSubscriptions(nullptr); }

const char* CallVosClassicPort::logTag() const { return context_.getLogTag(); }
int32_t CallVosClassicPort::linkStatus() const { return context_.linkStatus(); }
uint32_t CallVosClassicPort::cid() const { return context_.cid(); }
uint32_t CallVosClassicPort::localUid() const {
  return static_cast<uint32_t>(context_.getLocalUid());
}
int32_t CallVosClassicPort::clientRole() const { return context_.clientRole(); }
int32_t CallVosClassicPort::channelProfile() const { return context_.channelProfile(); }
int32_t CallVosClassicPort::audioScenario() const { return context_.audioScenario(); }
int32_t CallVosClassicPort::networkType() const { return context_.getCurrentNetworkType(); }
bool CallVosClassicPort::userAccountMode() const { return context_.userAccountMode(); }
bool CallVosClassicPort::suaSwitch() const { return context_.suaSwitch(); }
uint32_t CallVosClassicPort::instantAudioPeriod() const {
  return static_cast<uint32_t>(context_.getInstantAudioPeriod());
}
std::string CallVosClassicPort::callId() const { return context_.callId(); }
std::string CallVosClassicPort::channelName() const { return context_.channelName(); }
std::string CallVosClassicPort::info() const { return context_.infoText(); }

std::string CallVosClassicPort::token() const { return context_.tokenOrAppId(); }

std::string CallVosClassicPort::edgeLookupText() const { return context_.edgeLoginText(); }
std::string CallVosClassicPort::localUserAccount() const { return context_.getLocalUserAccount(); }
std::string CallVosClassicPort::accountRegistrationText() const {
  return context_.getAccountRegistrationText();
}

std::optional<std::string> CallVosClassicPort::capabilityText() const {
  CapabilitySetManager* capabilities = context_.getCapabilities();
  if (capabilities == nullptr) return std::nullopt;
  return capabilities->packLocalCapabilities();
}

int64_t CallVosClassicPort::parameterStore() const { return context_.parameterStore(); }

uint32_t CallVosClassicPort::subscribeFlags() const {
  SubscriptionManager* subscriptions = context_.getSubscriptionManager();
  return subscriptions != nullptr ? subscriptions->getDefaultStreamFlags() : 0;
}

void CallVosClassicPort::requestSelfAudioSubscription(uint32_t uid) {
  if (SubscriptionManager* subscriptions = context_.getSubscriptionManager()) {
    subscriptions->subscribeAudio(std::to_string(uid), true, 0);
  }
}

std::string CallVosClassicPort::systemInfo() const {
  return env_.systemInfo ? env_.systemInfo() : std::string();
}
std::string CallVosClassicPort::localAddress() const {
  return env_.localAddress ? env_.localAddress() : std::string();
}
std::string CallVosClassicPort::appConfigText() const {
  return env_.appConfigText ? env_.appConfigText() : std::string();
}
std::string CallVosClassicPort::processSessionId() const {
  return env_.processSessionId ? env_.processSessionId() : std::string();
}
int CallVosClassicPort::proxyType() const { return env_.proxyType ? env_.proxyType() : 0; }

CallSignals* CallVosClassicPort::callSignals() { return &context_.callSignals(); }

void CallVosClassicPort::onUserStatsList(const protocol::VosUserStatsList& list) {
  manager_.onUserStatsList(list);
}

void CallVosClassicPort::setLinkStatus(int32_t status) { context_.setLinkStatus(status); }
bool CallVosClassicPort::inCall() const { return context_.inCall(); }
bool CallVosClassicPort::hasVosList() const {
  return !kRtcVosList.read(context_.parameterStore()).empty();
}
uint32_t CallVosClassicPort::elapsedSinceJoinMs() const {
  const int elapsed = context_.elapsedSinceJoin();
  return elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
}
bool CallVosClassicPort::firstJoin() const { return manager_.joinSuccessTick() == 0; }

int CallVosClassicPort::networkKind(const ip::sockaddr_t& server) {
  return bridge_.queryDefaultRoute(server).vpn ? 1 : 2;
}

void CallVosClassicPort::emitVosEvent(const VosEventData& event) {
  context_.callSignals().vosEvent(event);
}
void CallVosClassicPort::emitTokenExpired(bool expired) {
  context_.callSignals().tokenExpired(expired);
}

transport::TransportPtr CallVosClassicPort::createUdpTransport(
    transport::INetworkTransportObserver* observer) {
  return env_.createUdpTransport ? env_.createUdpTransport(observer) : transport::TransportPtr();
}

void CallVosClassicPort::updateWanIp(const std::string& address) {
  // An address seen through a local access point or a pinned server is not
  // this machine's public one.
  VosController& controller = bridge_.controller();
  if (controller.isLocalApMode() || controller.primarySelector().priorityCount() > 0) return;
  controller.updateWanIp(address, 1);
}

bool CallVosClassicPort::isRefreshNeeded() { return bridge_.controller().isRefreshNeeded(); }
void CallVosClassicPort::heavyReconnectForMultiIp() {
  bridge_.controller().heavyReconnectForMultiIp();
}

CapabilitySetManager* CallVosClassicPort::capabilityManager() { return context_.getCapabilities(); }

void CallVosClassicPort::watchSubscriptions(SubscriptionObserver* observer) {
  SubscriptionManager* subscriptions = context_.getSubscriptionManager();
  forwarder_.reset();
  if (observer == nullptr || subscriptions == nullptr) return;
  forwarder_ = std::make_shared<SubscriptionForwarder>(*observer);
  subscriptions->setObserver(forwarder_);
}

uint32_t CallVosClassicPort::uidForAccount(const std::string& account) {
  return context_.getUidByUserAccount(account);
}

void CallVosClassicPort::takeGrantedRole(int32_t role) { context_.adoptClientRole(role); }

void CallVosClassicPort::postEngineError(int code) {
  if (CallEngineEvents* events = context_.engineEvents()) events->onError(code);
}

void CallVosClassicPort::setToken(const std::string& token) { context_.setToken(token); }

void CallVosClassicPort::applyServerParameters(const std::string& json) {
  context_.getCallParameters().applyParameters(json.c_str(), 50);
}

VosMediaCallPort* CallVosClassicPort::mediaCallPort() { return bridge_.mediaCallPort(); }

}  // namespace zorva::rtc
