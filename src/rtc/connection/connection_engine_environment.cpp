#include "rtc/connection/connection_engine_environment.h"

#include "ap/service_environment.h"
#include "rtc/call/engine_call_context.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "service/globals/rtc_globals.h"
#include "transport/transport_facility.h"
#include "zorva/zorva_service.h"

namespace zorva::rtc {

std::shared_ptr<ParameterVfsId> ConnectionEngineEnvironment::getVfsId(uint32_t connectionId) {
  return connection::parameterVfsIdManager().getVfsId(static_cast<int>(connectionId));
}

std::string ConnectionEngineEnvironment::workingDirectory() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  return env != nullptr ? env->workingDirectory() : std::string();
}

std::shared_ptr<base::NetworkMonitor> ConnectionEngineEnvironment::networkMonitor() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  return env != nullptr ? env->networkMonitor() : nullptr;
}

int ConnectionEngineEnvironment::publicProxyType() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  transport::TransportFacility* facility = env != nullptr ? env->transportFacility() : nullptr;
  return ::transport::toPublicProxyType(facility != nullptr ? facility->GetProxyType() : 0);
}

std::string ConnectionEngineEnvironment::errorDescription(int code) {
  const char* text = getZorvaSdkErrorDescription(code);
  return text != nullptr ? text : std::string();
}

std::unique_ptr<IEngineCallContext> ConnectionEngineEnvironment::createCallContext(
    RtcContext& context) {
  return createEngineCallContext(context);
}

commons::IDiagSvr* ConnectionEngineEnvironment::diagService() {
  return RtcGlobals::instance().diagSvr();
}

ConnectionEngineEnvironment& connectionEngineEnvironment() {
  static ConnectionEngineEnvironment* const environment = new ConnectionEngineEnvironment();
  return *environment;
}

}  // namespace zorva::rtc
