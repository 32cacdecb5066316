// The engine environment the connections run in: their parameter
// directories from the process's ParameterVfsIdManager, the call
// management's call contexts, and the service environment's facts.
//
// Threading: main queue.
#ifndef ZP_RTC_CONNECTION_CONNECTION_ENGINE_ENVIRONMENT_H
#define ZP_RTC_CONNECTION_CONNECTION_ENGINE_ENVIRONMENT_H

#include "service/engine_environment.h"

namespace zorva::rtc {

class ConnectionEngineEnvironment final : public IEngineEnvironment {
 public:
  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t connectionId) override;
  std::string workingDirectory() override;
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override;
  // No report service takes it yet.
  void setReportType(int) override {}
  // The public code of the service environment's transport facility's
  // proxy type (toPublicProxyType); 0 without an environment or facility.
  int publicProxyType() override;
  std::unique_ptr<IEngineCallContext> createCallContext(RtcContext& context) override;
  // The text getZorvaSdkErrorDescription gives the code.
  std::string errorDescription(int code) override;
  commons::IDiagSvr* diagService() override;
};

// The process's one, made on first use.
ConnectionEngineEnvironment& connectionEngineEnvironment();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_CONNECTION_ENGINE_ENVIRONMENT_H
