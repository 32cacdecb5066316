// The service's configuration centre: how an application configures its own
// access points at run time. Made by the service after a successful
// initialisation, in the counted form whose last release deletes on the main
// queue. Log tag "[CONFCENTER]".
#ifndef ZP_SERVICE_CONFIG_CENTER_H
#define ZP_SERVICE_CONFIG_CENTER_H

#include "ap/ap_records.h"
#include "service/service_media.h"

namespace zorva::service {

// The local access-point record of an application's configuration: the
// domains and addresses in order (addresses once each), local-only for mode
// 1, the verify name, and the log upload server as the advanced settings
// "rtc.auto_upload_server_path" ([domain, path, port]) and
// "rtc.auto_upload_server_config" (https).
ap::LocalApConfig toLocalApConfig(const rtc::LocalAccessPointConfiguration& config);

class ConfigCenter : public rtc::IConfigCenter {
 public:
  // ---- IConfigCenter ----
  int SetLocalAccessPoint(const rtc::LocalAccessPointConfiguration& config) override;
};

}  // namespace zorva::service

#endif  // ZP_SERVICE_CONFIG_CENTER_H
