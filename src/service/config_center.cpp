#include "service/config_center.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "ap/local_ap_manager.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::service {
namespace {

constexpr char kConfigCenterTag[] = "[CONFCENTER]";

const char* orEmpty(const char* text) { return text ? text : ""; }

// The given entries of a borrowed array, nulls skipped.
template <typename Fn>
void forEachText(const char** list, int32_t size, Fn&& fn) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < size; ++i) {
    if (list[i] != nullptr) fn(std::string(list[i]));
  }
}

}  // namespace

ap::LocalApConfig toLocalApConfig(const rtc::LocalAccessPointConfiguration& config) {
  ap::LocalApConfig out;
  forEachText(config.domainList, config.domainListSize,
              [&](std::string domain) { out.serverConfig.domains.insert(std::move(domain)); });
  forEachText(config.ipList, config.ipListSize, [&](std::string ip) {
    if (std::find(out.ipList.begin(), out.ipList.end(), ip) == out.ipList.end()) {
      out.ipList.push_back(std::move(ip));
    }
  });
  out.serverConfig.localOnly = config.mode == 1 ? 1 : 0;
  if (config.verifyDomainName) out.serverConfig.verifyDomain = config.verifyDomainName;

  const auto& upload = config.advancedConfig;
  commons::JsonValue path;
  path.setArray();
  path.appendString(orEmpty(upload.serverDomain));
  path.appendString(orEmpty(upload.serverPath));
  path.appendInt(upload.serverPort);
  out.advancedConfig.setObject();
  out.advancedConfig.setValue("rtc.auto_upload_server_path", path);
  out.advancedConfig.setBool("rtc.auto_upload_server_config", upload.serverHttps);
  return out;
}

int ConfigCenter::SetLocalAccessPoint(const rtc::LocalAccessPointConfiguration& config) {
  auto record = std::make_shared<ap::LocalApConfig>(toLocalApConfig(config));
  const auto& upload = config.advancedConfig;
  base::log(base::kLogInfo,
            "%s[local-ap] LogUploadServerInfo, advancedConfig, serverDomain[%s], serverPath[%s], "
            "serverPort[%d], serverHttps[%d]",
            kConfigCenterTag, orEmpty(upload.serverDomain), orEmpty(upload.serverPath),
            upload.serverPort, upload.serverHttps ? 1 : 0);
  // The environment is looked up when the task runs: it may have gone by
  // then, and the record is dropped.
  const int rc =
      base::runOnQueue(xpal_mpq_main(), 0, "SetLocalAccessPoint", [record](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        ap::ServiceEnvironment* env = ap::getServiceEnvironment();
        if (env != nullptr && env->localApManager() != nullptr) {
          env->localApManager()->setLocalApConfig(*record);
        }
      });
  return rc == 0 ? 0 : -1;
}

}  // namespace zorva::service
