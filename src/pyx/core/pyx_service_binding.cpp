/*
 * Serves the messaging client's engine interface from the process's service object and its
 * environment. Members that act on the service use the pointer taken by acquire, while the others
 * look the environment up afresh on each call and don't check that pointer. When a needed part is
 * absent, a call does nothing or returns a neutral value such as null, an empty string, false, 0
 * or -1. The end of the file holds the interface's fallback bodies and the process-wide pointer to
 * the replaceable client parts.
 */
#include "pyx/core/pyx_service_binding.h"

#include <atomic>

#include "ap/ap_records.h"
#include "ap/local_ap_manager.h"
#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "commons/cache_manager.h"
#include "base/network_monitor.h"
#include "pyx/core/pyx_result_uploader.h"
#include "report/report_environment.h"
#include "report/report_service.h"
#include "service/service_seams.h"
#include "service/stream_connection.h"
#include "service/zorva_service_impl.h"
#include "transport/transport_facility.h"
#include "transport/upload/result_uploader.h"
#include "zorva/pyx_config.h"

namespace zorva::pyx {
namespace {

class DefaultServiceBinding final : public IPyxServiceBinding {
 public:
  // Gives back a use that is still held; after an explicit release the pointer is null and this
  // does nothing.
  ~DefaultServiceBinding() override { release(); }

  // ---- IPyxServiceBinding ----
  bool acquire() override {
    // A repeated acquire keeps the use already held, so a single release balances any number of
    // calls.
    if (!service_) service_ = service::ZorvaService::acquire();
    return service_ != nullptr;
  }
  int initializeForPyx(const PyxConfig& config) override {
    // Also the answer after release, since that clears the pointer.
    if (!service_) return -1;
    ap::ZorvaServiceConfiguration c;
    c.enableAudioProcessor = false;
    c.enableAudioDevice = false;
    c.appId = config.appId;
    c.areaCode = config.areaCode;
    c.context = config.context;
    c.useStringUid = config.useStringUserId;
    c.logConfig.filePath = config.logConfig.filePath;
    c.logConfig.fileSizeInKB = config.logConfig.fileSizeInKB;
    c.logConfig.level = static_cast<uint32_t>(config.logConfig.level);
    return service_->initializeForMessaging(c);
  }
  void setPyxClientActive(bool active) override {
    if (service_) service_->setInitializedForMessaging(active);
  }
  void release() override {
    if (service_) service_->release();
    // Cleared so that a second release can't give back a use twice, and later calls take their
    // branches for no service.
    service_ = nullptr;
  }
  void setLogFilter(uint32_t filter) override {
    if (service_) service_->setLogFilterInternal(filter);
  }
  std::string installId() override {
    auto* env = ap::getServiceEnvironment();
    // Both the environment and its id cache must exist; otherwise the id is empty.
    return env && env->idCache() ? env->idCache()->installId() : std::string();
  }
  std::string predefinedDomain(int kind) override {
    auto* env = ap::getServiceEnvironment();
    return env ? env->getPredefinedDomain(kind, -1) : std::string();
  }
  std::vector<std::string> predefinedIpList(int kind) override {
    auto* env = ap::getServiceEnvironment();
    return env ? env->getPredefinedIpList(kind, -1) : std::vector<std::string>();
  }
  void applyProxyConfig(const ::transport::ProxyConfig& config) override {
    auto* env = ap::getServiceEnvironment();
    // Without a transport facility the settings are dropped; nothing here keeps them for a later
    // call.
    if (env && env->transportFacility()) env->transportFacility()->SetProxyConfig(config);
  }
  void applyLocalApConfig(const ap::LocalApConfig& config) override {
    auto* env = ap::getServiceEnvironment();
    if (env && env->localApManager()) env->localApManager()->setLocalApConfig(config);
  }
  std::shared_ptr<IResultUploader> makeLogResultUploader() override {
    auto* env = ap::getServiceEnvironment();
    if (env == nullptr || env->transportFacility() == nullptr) return nullptr;
    ::transport::HttpRequestEnvironment http;
    http.facility = env->transportFacility();
    http.monitor = env->networkMonitor();
    // Two layers: the inner uploader takes over the filled HTTP environment, and the outer one
    // adapts it to the messaging interface.
    return std::make_shared<PyxResultUploader>(
        std::make_shared<diag::ResultUploader>(env->cacheStorage(), std::move(http)));
  }
  std::unique_ptr<service::IStreamConnection> createStreamConnection(
      const service::ConnectionConfiguration& config) override {
    if (!service_) return nullptr;
    return service::adaptStreamConnection(service_->createRtcConnection(config));
  }
  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override {
    if (!service_) return {};
    return service_->createLocalDataChannel(config);
  }
  bool hasReportService() override {
    return report::environmentReportService(ap::getServiceEnvironment()) != nullptr;
  }
  int32_t sendReportPayload(std::string body, int32_t level, int32_t kind, uint32_t vendorId,
                            uint32_t cid) override {
    report::ReportService* reports = report::environmentReportService(ap::getServiceEnvironment());
    // Checked again here because the lookup is made per call, so an earlier hasReportService
    // answer doesn't bind this one.
    if (reports == nullptr) return -1;
    return reports->sendReportPayload(std::move(body), level, kind,
                                      report::ReportService::ItemIds{vendorId, cid}, -1);
  }
  uint32_t reportVendorId() override {
    auto* env = ap::getServiceEnvironment();
    if (env == nullptr) return 0;
    if (env->idCache()) {
      const int32_t vid = env->idCache()->getVid();
      // A cached id of 0 counts as unknown: with 0 cached and a service default of 7 the result is
      // 7, while a cached 12 is returned without asking the report service.
      if (vid != 0) return static_cast<uint32_t>(vid);
    }
    report::ReportService* reports = report::environmentReportService(env);
    return reports ? reports->getVendorId() : 0;
  }
  bool reportNetworkInfo(PyxReportNetworkInfo& out) override {
    auto* env = ap::getServiceEnvironment();
    if (env == nullptr || !env->networkMonitor()) return false;
    // Only a reference to the monitor's data; the fields are copied one by one into the caller's
    // record.
    const base::NetworkInfo& info = env->networkMonitor()->networkInfo();
    out.networkType = info.networkType;
    out.subtype = info.subtype;
    out.rssi = info.rssi;
    out.ssid = info.ssid;
    out.bssid = info.bssid;
    out.localAddress = info.preferredLocalAddress();
    return true;
  }
  std::string reportDeviceText() override {
    auto* env = ap::getServiceEnvironment();
    return env ? env->osDescription() : std::string();
  }

 private:
  // Non-null from a successful acquire until release; not owned through a smart pointer, so
  // release must be called to give the use back.
  service::ZorvaService* service_ = nullptr;
};

// Not owned; null selects the defaults.
std::atomic<const PyxClientSeams*> g_seams{nullptr};

}  // namespace

// Fallback for bindings that don't override it. Defined here because the header only
// forward-declares the connection type, which the returned unique_ptr needs complete to destroy.
std::unique_ptr<service::IStreamConnection> IPyxServiceBinding::createStreamConnection(
    const service::ConnectionConfiguration&) {
  return nullptr;
}

zorva_refptr<rtc::ILocalDataChannel> IPyxServiceBinding::createLocalDataChannel(
    const rtc::DataChannelConfig&) {
  return {};
}

// Returns the same -1 that the default binding gives when there is no report service.
int32_t IPyxServiceBinding::sendReportPayload(std::string, int32_t, int32_t, uint32_t, uint32_t) {
  return -1;
}

std::unique_ptr<IPyxServiceBinding> makeDefaultPyxServiceBinding() {
  return std::make_unique<DefaultServiceBinding>();
}

// Stores the address only, so the object must stay alive while it is installed or a reference to
// it is in use.
void setPyxClientSeamsForTest(const PyxClientSeams* seams) { g_seams.store(seams); }

const PyxClientSeams& pyxClientSeams() {
  static const PyxClientSeams kDefaults;
  // Loaded once, so the null test and the dereference see the same pointer even if another is
  // stored in between.
  const PyxClientSeams* s = g_seams.load();
  return s ? *s : kDefaults;
}

}  // namespace zorva::pyx
