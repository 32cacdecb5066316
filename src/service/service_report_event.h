// The engine service's start event (event 502), packed as the `Service`
// message: who started the engine, on what, with which crash-dump handling
// and on which network. Raised once per service start by the service object.
#ifndef ZP_SERVICE_SERVICE_REPORT_EVENT_H
#define ZP_SERVICE_SERVICE_REPORT_EVENT_H

#include <cstdint>
#include <string>

#include "commons/report_event.h"

namespace zorva::report {

// The platform code of this build in report messages.
inline constexpr int32_t kReportPlatformCode = 6;

#define ZP_RE_Service(X)                                                                      \
  X(int32_t, os, 0) X(std::string, deviceId, {}) X(std::string, installId, {})                \
  X(std::string, sdkVer, {}) X(uint8_t, enableXdump, 0) X(uint8_t, enableXdumpFile, 0)        \
  X(uint8_t, enableXdumpUpload, 0) X(uint8_t, configVideo, 0) X(std::string, appId, {})       \
  X(std::string, serviceId, {}) X(int32_t, sdkBuildNumber, 0) X(std::string, cheVer, {})      \
  X(int32_t, cheBuildNumber, 0) X(std::string, configServiceVersion, {})                      \
  X(int32_t, networkType, 0) X(int32_t, subNetworkType, 0) X(int32_t, rssi, 0)                \
  X(int32_t, siglevel, 0)
ZP_REPORT_EVENT(Service, 502, ZP_RE_Service)

}  // namespace zorva::report

#endif  // ZP_SERVICE_SERVICE_REPORT_EVENT_H
