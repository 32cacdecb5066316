#include "ap/ap_records.h"

namespace zorva::ap {

void ApRequestDetail::writeJson(commons::JsonValue& out) const {
  if (!out.isObject()) out.setObject();
  out.setString("device", device.c_str());
  out.setString("system", system.c_str());
  out.setString("version", version.c_str());
  out.setString("detail", detail.c_str());
  out.setString("install_id", installId.c_str());
  out.setString("session_id", sessionId.c_str());
  out.setString("arguments_supported", argumentsSupported ? "true" : "false");
}

ApServerConfig::ApServerConfig() {
  domains.max_load_factor(1.0f);
  secondSet.max_load_factor(1.0f);
}

void ApServerConfig::rebuildAddressList(ApServerConfig& config) {
  config.entryList.clear();
  std::unordered_set<std::string> resolved;
  resolved.max_load_factor(1.0f);
  for (const std::string& address : config.secondSet) resolved.insert(address);
  config.entryList.assign(resolved.begin(), resolved.end());
  for (const std::string& address : config.domains) {
    if (resolved.count(address) == 0) config.entryList.push_back(address);
  }
}

}  // namespace zorva::ap
