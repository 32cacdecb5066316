// The configuration service's view of the service environment and of the
// access-point machinery: cache storage, predefined lists, the configured
// access-point list, the network monitor's change signal and the event bus,
// and an access-point manager of its own whose clients and server-list
// source are the real ones.
//
// Main queue only, like the service it serves.
#ifndef ZP_AP_CONFIG_SERVICE_HOST_IMPL_H
#define ZP_AP_CONFIG_SERVICE_HOST_IMPL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "base/signal.h"
#include "commons/config/config_service_host.h"

namespace zorva::commons {
class ConfigService;
}

namespace transport {
class INetworkTransport;
}

namespace zorva::ap {

class ServiceEnvironment;
struct AccessPointGenericResponse;

// An access-point answer in the form the configuration service reads: the
// link type and remote address of `transport` (`linkType` without one) and
// the answer's fields with its whole code.
void makeConfigApAnswer(::transport::INetworkTransport* transport, int linkType,
                        const AccessPointGenericResponse& response, commons::ConfigApLink& link,
                        commons::ConfigApResponse& answer);

class ConfigServiceHostImpl : public commons::IConfigServiceHost, public base::SignalReceiver {
 public:
  // `environment` is borrowed and outlives the host; `eventBus` may be null.
  ConfigServiceHostImpl(ServiceEnvironment& environment, base::EventBus* eventBus);
  ~ConfigServiceHostImpl() override;
  ConfigServiceHostImpl(const ConfigServiceHostImpl&) = delete;
  ConfigServiceHostImpl& operator=(const ConfigServiceHostImpl&) = delete;

  // IConfigServiceHost
  std::string cacheSectionName() const override;
  std::shared_ptr<commons::IKeyValueStore> keyValueStore() const override;
  std::string realWanIp() const override;
  std::string sniDomain() const override;
  bool perManagerFlag() const override { return false; }
  std::string predefinedDomain(int type) const override;
  std::vector<std::string> predefinedIpList(int type) const override;
  commons::ConfigApServerRecord defaultServerRecord() const override;
  void readConfiguredApList(std::vector<std::string>& addresses, uint16_t& port) const override;
  std::unique_ptr<commons::IConfigApManager> createApManager() override;
  base::Signal<int, int>* networkChangeSignal() override;
  base::EventBus* eventBus() override { return eventBus_; }
  void reportApEvent(const commons::ConfigApEvent& event) override;

 private:
  ServiceEnvironment& environment_;
  base::EventBus* const eventBus_;
  // The monitor's (flag, old, new) change, as (old, new).
  base::Signal<int, int> networkChanged_;
  bool forwarding_ = false;
};

// The factory ServiceEnvironmentHost::createConfigService takes: a service
// over a host of its own, freed together with it. The vendor text is the
// environment's cache-section name.
std::function<std::shared_ptr<commons::ConfigService>(ServiceEnvironment&, const ApRequestDetail&,
                                                      bool)>
makeConfigServiceFactory(std::function<base::EventBus*()> eventBus);

}  // namespace zorva::ap

#endif  // ZP_AP_CONFIG_SERVICE_HOST_IMPL_H
