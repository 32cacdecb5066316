// What a connection's engine context and event forwarder need of the
// process: the per-connection parameter stores, the service environment's
// facts and services, the call context factory of the call management and
// the error texts. The service environment installs one implementation for
// its lifetime; tests install fakes.
//
// Threading: installed and used on the main queue.
#ifndef ZP_SERVICE_ENGINE_ENVIRONMENT_H
#define ZP_SERVICE_ENGINE_ENVIRONMENT_H

#include <cstdint>
#include <memory>
#include <string>

namespace zorva::base {
class NetworkMonitor;
}
namespace zorva::commons {
class IDiagSvr;
}

namespace zorva::rtc {

class IEngineCallContext;
class RtcContext;

// A connection's parameter store: its id (valid when > 0) is the object
// store handle through which the connection's parameters are read and
// written. Shared by the holders of the connection.
struct ParameterVfsId {
  int64_t id = 0;
};

class IEngineEnvironment {
 public:
  virtual ~IEngineEnvironment() = default;

  // The parameter store of a connection, or empty.
  virtual std::shared_ptr<ParameterVfsId> getVfsId(uint32_t connectionId) = 0;
  // The configured working directory, the current directory when not given.
  virtual std::string workingDirectory() = 0;
  // The environment's network monitor, or empty.
  virtual std::shared_ptr<base::NetworkMonitor> networkMonitor() = 0;
  // Hands the report type to the report service.
  virtual void setReportType(int type) = 0;
  // The transport facility's proxy type as the public code (0: no proxy).
  virtual int publicProxyType() = 0;
  // A new call context for `context`, or null.
  virtual std::unique_ptr<IEngineCallContext> createCallContext(RtcContext& context) = 0;
  // The text of an engine error code; empty when unknown.
  virtual std::string errorDescription(int code) = 0;
  // The connection diagnostics service, or null.
  virtual commons::IDiagSvr* diagService() = 0;
};

// Keys that remote data (parameter documents applied at priority 50 or
// above: remote configuration, the media server's commands) may not set.
// Installed by the connection subsystem; while none is installed every key
// passes. Any thread.
using RemoteParameterRefusal = bool (*)(const char* key);
void setRemoteParameterRefusal(RemoteParameterRefusal check);
RemoteParameterRefusal remoteParameterRefusal();

// The installed environment, or null.
IEngineEnvironment* getEngineEnvironment();
// Installs (or, with null, removes) the environment; the caller keeps it
// alive while installed.
void setEngineEnvironment(IEngineEnvironment* environment);

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_ENGINE_ENVIRONMENT_H
