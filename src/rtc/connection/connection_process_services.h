// The process-wide services that a connection's parameter directory reaches
// when one of its watched keys changes: the user-account client, the report
// service, the transport facility, the address masking, the service
// environment's switches and access-point link type, the ip-stack selector
// and the log service. The default implementation calls the real services;
// tests install a recording double.
//
// Threading: every operation on the main queue.
#ifndef ZP_RTC_CONNECTION_CONNECTION_PROCESS_SERVICES_H
#define ZP_RTC_CONNECTION_CONNECTION_PROCESS_SERVICES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorva::rtc {

class IConnectionProcessServices {
 public:
  virtual ~IConnectionProcessServices() = default;

  // The service object's user-account client (made on first use).
  virtual void setUseSuaV3Protocol(bool v3) = 0;
  // The socket switch the report service hands its link transports.
  virtual void setReportSocketSwitch(bool on) = 0;
  virtual void setLocalIpForBinding(const std::string& ip) = 0;
  virtual void setLocalNetworkInterfaceForBinding(const std::string& name) = 0;
  virtual void setIpMaskingEnabled(bool enabled) = 0;
  // The service environment's copy of the multipath edge-client switch.
  virtual void setMultipathSwitch(bool on) = 0;
  virtual void setIpstackPreference(int preference) = 0;
  // The service environment's configured access-point link type (already
  // filtered: at most 5) and the effective one the access-point manager uses.
  virtual void applyApLinkType(int configured, int effective) = 0;
  // The report service: a join starts.
  virtual void onJoinStart() = 0;
  // The report service: one ready report payload (data, length, qos, kind,
  // an id out left as it is, the report id: -1 sets none). The service's
  // result; -7 and nothing sent while the process has no report service.
  virtual int sendReportMessage(const void* data, size_t length, int first, int second, int64_t* id,
                                int last) = 0;
  // An empty host changes nothing (see the report service).
  virtual void setReportDebugServer(const std::string& host, int port) = 0;
  // The service environment's ignore-certificate switch.
  virtual void setIgnoreCertificate(bool ignore) = 0;
  // The log service: file (path and size in bytes), filter, size in bytes.
  virtual void setLogFile(const std::string& path, uint32_t sizeBytes) = 0;
  virtual void setLogFilter(uint32_t filter) = 0;
  virtual void setLogFileSize(uint32_t sizeBytes) = 0;
};

// The installed services: the default ones until replaced. `services` null
// restores the default; the caller keeps its object alive while installed.
IConnectionProcessServices& connectionProcessServices();
void setConnectionProcessServices(IConnectionProcessServices* services);

// The last debug server the report service accepted (or that was asked
// while there was none): an empty host is logged and ignored.
struct ReportDebugServer {
  std::string host;
  int port = 0;
};
// The last accepted debug server of the default services.
ReportDebugServer reportDebugServer();
// Joins the default services reported to the report service.
int reportedJoinStarts();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_CONNECTION_PROCESS_SERVICES_H
