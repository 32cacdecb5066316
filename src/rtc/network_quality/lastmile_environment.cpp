// The probe of a call as the engine runs it: the client reaches the service
// environment's access points, domain checker and transport facility; the
// controller reports through the call's engine signals and event handler.
#include <memory>
#include <string>
#include <utility>

#include "ap/ap_base.h"
#include "ap/access_point_manager.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/service_environment.h"
#include "base/network_monitor.h"
#include "commons/config/param_config.h"
#include "commons/system_info.h"
#include "rtc/call/call_context.h"
#include "rtc/network_quality/lastmile_test_controller.h"
#include "rtc/params/call_param_keys.h"
#include "service/engine_event_handler.h"
#include "transport/transport_facility.h"

namespace zorva::rtc {

namespace {

// The request client's retry schedule for probe-server requests.
constexpr uint8_t kLastmileApRequestPolicy = 1;

// The hooks hold the call by reference and the service environment as a bare pointer, so both must
// outlive the client that receives them. Without a service environment, only the address list,
// port, client id and report hook are filled in, and the other members keep their defaults.
LastmileClientEnvironment lastmileClientEnvironment(CallContext& call) {
  LastmileClientEnvironment env;
  const int64_t store = call.parameterStore();
  env.apList = kRtcApList.read(store);
  env.apPort = kRtcApPort.read(store);
  env.clientId = commons::generateUuid();
  env.reportApEvent = [&call](const ap::ApResponse& record) { call.reportApEvent(record); };
  ap::ServiceEnvironment* service = ap::getServiceEnvironment();
  if (service == nullptr) return env;
  env.areaName = service->getAreaName();
  // With no domain limit the checker stays unset, and the client then takes the first address
  // without a DNS check.
  if (service->domainLimit()) env.domainChecker = service->domainChecker();
  env.createApClient = [service](ap::IAccessPointVisitor* visitor) {
    // The manager is looked up when the hook runs; a missing one gives an empty client, which the
    // probe client tests for before each use.
    ap::AccessPointManager* manager = service->apManager();
    if (manager == nullptr) return ap::ApClientPtr();
    ap::ApClientPtr client =
        manager->CreateClient(visitor, service->ipstackSelector(), service->appId(), std::string());
    if (client) client->SetRequestPolicy(kLastmileApRequestPolicy);
    return client;
  };
  env.createUdpTransport = [service](transport::INetworkTransportObserver* observer) {
    transport::TransportFacility* facility = service->transportFacility();
    return facility ? facility->CreateUdpTransport(observer, false, nullptr, 0)
                    : transport::TransportPtr();
  };
  env.initializeDefaultApList = [service] {
    if (ap::ApBase* base = service->apBase()) base->initializeApList(false);
  };
  env.prefersIpv4 = [service] {
    // Without a monitor IPv4 counts as preferred.
    const auto& monitor = service->networkMonitor();
    return !monitor || !monitor->prefersIpv6();
  };
  // Signals are taken by address and only if their owner exists now; a monitor that appears later
  // is not connected.
  if (service->networkMonitor()) env.networkChanged = &service->networkMonitor()->networkTypeChanged;
  if (service->transportFacility()) env.facilityChanged = &service->transportFacility()->changeSignal;
  return env;
}

}  // namespace

// Builds the engine's own client environment and delegates to the overload that accepts one from
// the caller.
std::unique_ptr<LastmileTest> createLastmileTestController(CallContext& call,
                                                           const LastmileProbeSettings& settings) {
  return createLastmileTestController(call, settings, lastmileClientEnvironment(call));
}

// Turns the call into a set of hooks, so the controller needs no direct access to the call; the
// two report hooks refer to the call and must not run after it is gone.
std::unique_ptr<LastmileTest> createLastmileTestController(
    CallContext& call, const LastmileProbeSettings& settings,
    LastmileClientEnvironment clientEnvironment) {
  LastmileControllerHooks hooks;
  const int64_t store = call.parameterStore();
  // The store handle is copied, and the limit is read each time the hook runs.
  hooks.probeLimitKbps = [store] {
    return commons::readParamInt(kRtcLastmileProbeLimit.key(), store);
  };
  hooks.networkType = [] {
    ap::ServiceEnvironment* service = ap::getServiceEnvironment();
    // Reports -2 when no monitor can be asked; the braced int32_t gives both returns the one type
    // the lambda needs.
    if (service == nullptr || !service->networkMonitor()) return int32_t{-2};
    return static_cast<int32_t>(service->networkMonitor()->networkType());
  };
  hooks.reportQuality = [&call](int quality) { call.signals().lastmileQuality.emit(quality); };
  hooks.reportResult = [&call](const LastmileProbeResult& result) {
    // The handler is looked up for each result, so a result that arrives while none is set is
    // dropped.
    CallEngineEvents* events = call.engineEvents();
    IEngineEventHandler* handler = events ? events->engineEventHandler() : nullptr;
    if (handler != nullptr) handler->onLastmileProbeResult(result);
  };
  if (ap::ServiceEnvironment* service = ap::getServiceEnvironment()) {
    if (service->networkMonitor()) hooks.networkChanged = &service->networkMonitor()->networkTypeChanged;
  }
  // The controller takes ownership of the client, and with it the environment moved in here.
  auto client = std::make_unique<LastmileTestClient>(std::move(clientEnvironment));
  return std::make_unique<LastmileTestController>(std::move(hooks), settings, std::move(client));
}

}  // namespace zorva::rtc
