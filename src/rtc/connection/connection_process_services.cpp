#include "rtc/connection/connection_process_services.h"

#include <atomic>
#include <mutex>

#include "ap/access_point_manager.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/service_environment.h"
#include "ap/user_account_client.h"
#include "base/address.h"
#include "base/log/log.h"
#include "base/log/log_service.h"
#include "service/globals/rtc_globals.h"
#include "service/zorva_service_impl.h"
#include "transport/transport_facility.h"

namespace zorva::rtc {

namespace {

// Guards the report stand-in's state, which any thread may read.
std::mutex gProcessServicesMutex;
ReportDebugServer gDebugServer;
int gReportedJoinStarts = 0;

class DefaultConnectionProcessServices final : public IConnectionProcessServices {
 public:
  void setUseSuaV3Protocol(bool v3) override {
    service::ZorvaService* svc = service::ZorvaService::instance();
    if (svc == nullptr) return;
    if (ap::UserAccountClient* client = svc->getUserAccountClient()) client->SetUseSuaV3Protocol(v3);
  }
  void setReportSocketSwitch(bool on) override {
    if (IRtcReportService* reports = RtcGlobals::instance().reportService()) {
      reports->setSharedSocket(on);
    }
  }
  void setLocalIpForBinding(const std::string& ip) override {
    if (transport::TransportFacility* f = facility()) f->SetLocalIpForBinding(ip);
  }
  void setLocalNetworkInterfaceForBinding(const std::string& name) override {
    if (transport::TransportFacility* f = facility()) f->SetLocalNetworkInterfaceForBinding(name);
  }
  void setIpMaskingEnabled(bool enabled) override { ::ip::setIpMaskingEnabled(enabled); }
  void setMultipathSwitch(bool on) override { multipath_.store(on); }
  void setIpstackPreference(int preference) override {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    if (env != nullptr && env->ipstackSelector() != nullptr) {
      env->ipstackSelector()->setPreference(preference);
    }
  }
  void applyApLinkType(int configured, int effective) override {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    if (env == nullptr) return;
    env->setApLinkType(configured);
    if (env->apManager() != nullptr) env->apManager()->SetLinkType(effective);
  }
  void onJoinStart() override {
    {
      std::lock_guard<std::mutex> lock(gProcessServicesMutex);
      ++gReportedJoinStarts;
    }
    if (IRtcReportService* reports = RtcGlobals::instance().reportService()) {
      reports->flushDelayedReport();
    }
  }
  // The id out stays as the caller set it: the report service gives no id
  // for a ready payload.
  int sendReportMessage(const void* data, size_t length, int qos, int kind, int64_t*,
                        int last) override {
    IRtcReportService* reports = RtcGlobals::instance().reportService();
    if (reports == nullptr) return -7;
    return reports->sendReportPayload(data, length, qos, kind, last);
  }
  void setReportDebugServer(const std::string& host, int port) override {
    if (host.empty()) {
      base::log(base::kLogWarning, "%s: debug server ip is empty", "[RS]");
      return;
    }
    if (IRtcReportService* reports = RtcGlobals::instance().reportService()) {
      if (!reports->setDebugServer(host, port)) return;
    }
    std::lock_guard<std::mutex> lock(gProcessServicesMutex);
    gDebugServer = ReportDebugServer{host, port};
  }
  void setIgnoreCertificate(bool ignore) override { ignoreCertificate_.store(ignore); }
  void setLogFile(const std::string& path, uint32_t sizeBytes) override {
    base::setLogFile(path, sizeBytes);
  }
  void setLogFilter(uint32_t filter) override {
    if (service::ZorvaService* svc = service::ZorvaService::instance()) {
      svc->setLogFilter(filter, 0);
    }
  }
  void setLogFileSize(uint32_t sizeBytes) override {
    base::withLogService([sizeBytes](base::LogService& s) { s.SetLogSize(sizeBytes); });
  }

 private:
  static transport::TransportFacility* facility() {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    return env != nullptr ? env->transportFacility() : nullptr;
  }

  std::atomic<bool> multipath_{false};
  std::atomic<bool> ignoreCertificate_{false};
};

std::atomic<IConnectionProcessServices*> gInstalledServices{nullptr};

}  // namespace

IConnectionProcessServices& connectionProcessServices() {
  static DefaultConnectionProcessServices defaults;
  IConnectionProcessServices* installed = gInstalledServices.load();
  return installed != nullptr ? *installed : defaults;
}

void setConnectionProcessServices(IConnectionProcessServices* services) {
  gInstalledServices.store(services);
}

ReportDebugServer reportDebugServer() {
  std::lock_guard<std::mutex> lock(gProcessServicesMutex);
  return gDebugServer;
}

int reportedJoinStarts() {
  std::lock_guard<std::mutex> lock(gProcessServicesMutex);
  return gReportedJoinStarts;
}

}  // namespace zorva::rtc
