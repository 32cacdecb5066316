#include "transport/platform_shim.h"

#include <cstdio>

#include "base/log/log.h"

namespace transport {

ShimTimer::~ShimTimer() = default;
UdpProxyEndpoint::~UdpProxyEndpoint() = default;
PlatformUdpSocket::~PlatformUdpSocket() = default;
PlatformTcpConnection::~PlatformTcpConnection() = default;
PlatformLogger::~PlatformLogger() = default;
ShimDnsQuery::~ShimDnsQuery() = default;
PlatformShim::~PlatformShim() = default;

void PlatformLogger::Log(int level, const char* format, ...) {
  if (enabled_ == 0 || format == nullptr) return;
  char text[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  Write(level, text);
}

void PlatformLogger::Write(int level, const char* text) {
  int mapped = zorva::base::kLogInfo;
  switch (level) {
    case 0:
      mapped = zorva::base::kLogDebug;
      break;
    case 2:
      mapped = zorva::base::kLogWarning;
      break;
    case 3:
      mapped = zorva::base::kLogError;
      break;
    default:
      break;
  }
  zorva::base::log(mapped, "%s", text);
}

}  // namespace transport
