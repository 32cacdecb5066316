// The connection's side of a cross-channel media relay: what a relay service
// bound to it reads from it and its call context, and the maker the service
// object's relay factory uses.
#include <memory>
#include <string>
#include <utility>

#include "ap/service_environment.h"
#include "base/network_monitor.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/media_relay/media_relay_service.h"
#include "rtc/params/call_param_keys.h"
#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

MediaRelayHost RtcConnectionImpl::mediaRelayHost() {
  MediaRelayHost host;
  auto* call = dynamic_cast<CallContext*>(getCallContext());
  if (call == nullptr) return host;
  host.signals = &call->callSignals();
  // The reference keeps the connection (and with it its call context) for
  // as long as the service holds its host.
  const zorva_refptr<IRtcConnectionEx> hold(this);
  RtcConnectionImpl* const self = this;
  host.connectionInfo = [hold, self] {
    RelayConnectionInfo info;
    info.channelName = self->getConnectionInfoInternal().channelId;
    auto* current = dynamic_cast<CallContext*>(self->getCallContext());
    if (current == nullptr) return info;
    info.sessionId = current->callId();
    info.uid = current->getLocalUid();
    info.channelStatus = current->linkStatus();
    const int64_t store = current->parameterStore();
    info.apList = kRtcApList.read(store);
    info.apPort = kRtcApPort.read(store);
    info.parameterStore = store;
    return info;
  };
  host.registerObserver = [hold, self](IRtcConnectionObserver* observer) {
    self->registerObserverInternal(observer, nullptr);
  };
  host.unregisterObserver = [hold, self](IRtcConnectionObserver* observer) {
    self->unregisterObserverInternal(observer);
  };
  if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) {
    if (env->networkMonitor()) host.networkTypeChanged = &env->networkMonitor()->networkTypeChanged;
  }
  return host;
}

IMediaRelayService* newConnectionMediaRelayService(
    const zorva_refptr<service::IServiceConnection>& connection, const char* appId) {
  auto* owner = dynamic_cast<RtcConnectionImpl*>(connection.get());
  if (owner == nullptr) return nullptr;
  MediaRelayHost host = owner->mediaRelayHost();
  if (host.signals == nullptr || !host.connectionInfo) return nullptr;
  return new MediaRelayService(std::move(host), appId != nullptr ? appId : "");
}

}  // namespace zorva::rtc
