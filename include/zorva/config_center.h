// The configuration centre the service hands out (IZorvaService::
// getConfigCenter): where an application gives the engine access points of
// its own.
#ifndef ZORVA_CONFIG_CENTER_H
#define ZORVA_CONFIG_CENTER_H

#include <cstdint>

#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

// An application's own access points. Arrays are borrowed for the call; a
// null array, a size below 1 or a null entry counts as nothing given.
struct LocalAccessPointConfiguration {
  const char** ipList = nullptr;
  int32_t ipListSize = 0;
  const char** domainList = nullptr;
  int32_t domainListSize = 0;
  // The name the access point's certificate is checked against; null: none.
  const char* verifyDomainName = nullptr;
  // 1: use the local access point only.
  int32_t mode = 0;
  // The log upload server; null texts count as empty.
  struct AdvancedConfig {
    const char* serverDomain = nullptr;
    const char* serverPath = nullptr;
    int32_t serverPort = 0;
    bool serverHttps = false;
  } advancedConfig;
};

class IConfigCenter : public RefCountInterface {
 public:
  // Hands the configuration to the engine's local access-point manager on the
  // main queue, without waiting. 0 when that was queued, -1 otherwise. Any
  // thread.
  virtual int SetLocalAccessPoint(const LocalAccessPointConfiguration& config) = 0;

 protected:
  ~IConfigCenter() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_CONFIG_CENTER_H
