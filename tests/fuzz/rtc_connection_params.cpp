// Arbitrary texts written to the watched keys of a connection's parameter
// directory (the first byte picks the key): nothing crashes, and whatever
// reaches the call keeps the forms' contracts: ports are real ports, proxy
// hosts are not empty, pairs come whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commons/json_value.h"
#include "rtc/connection/connection_process_services.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/params/call_switch_keys.h"
#include "service/call_context_operations.h"
#include "service/engine_call_context.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr int kFuzzConnectionId = 7301;

class FuzzParamCall : public zorva::rtc::IEngineCallContext,
                      public zorva::rtc::ICallContextOperations {
 public:
  zorva::rtc::CallContextSignals& signals() override { return signals_; }
  std::string callId() const override { return {}; }
  std::string channelName() const override { return {}; }
  bool connected() const override { return false; }
  bool usesLocalApProxy() const override { return false; }
  int elapsedSinceJoin() const override { return 0; }
  zorva::rtc::uid_t getLocalUid() const override { return 0; }
  std::string getLocalUserAccount() const override { return {}; }
  std::string getUserAccountByUid(zorva::rtc::uid_t) const override { return {}; }
  zorva::rtc::ICallStats* getCallStats() override { return nullptr; }
  void notifyErrorObservers(int, const std::string&) override {}
  int fillCallStatistics(zorva::rtc::RtcStats&) override { return -1; }
  void loadConfigFile(const std::string&) override {}
  zorva::rtc::ICallContextOperations* operations() override { return this; }

  void setUdpPortList(const std::vector<uint16_t>& ports) override {
    for (uint16_t p : ports) {
      if (p == 0) std::abort();
    }
  }
  void setProxyServer(int, const std::string& host, int) override {
    if (host.empty()) std::abort();
  }
  void emitAudioOptions(const zorva::commons::JsonValue& v) override {
    if (!v.isValid()) std::abort();
  }

 private:
  zorva::rtc::CallContextSignals signals_;
};

// Process-wide effects are swallowed: the log service and the environment
// are not the subject here.
class FuzzParamProcess : public zorva::rtc::IConnectionProcessServices {
 public:
  void setUseSuaV3Protocol(bool) override {}
  void setReportSocketSwitch(bool) override {}
  void setLocalIpForBinding(const std::string&) override {}
  void setLocalNetworkInterfaceForBinding(const std::string&) override {}
  void setIpMaskingEnabled(bool) override {}
  void setMultipathSwitch(bool) override {}
  void setIpstackPreference(int) override {}
  void applyApLinkType(int configured, int effective) override {
    if (configured > 5 || (effective != configured && effective != 4 && effective != 0)) {
      std::abort();
    }
  }
  void setReportDebugServer(const std::string&, int) override {}
  void setIgnoreCertificate(bool) override {}
  void setLogFile(const std::string&, uint32_t) override {}
  void setLogFilter(uint32_t) override {}
  void setLogFileSize(uint32_t) override {}
};

class FuzzParamConnection : public zorva::service::IServiceConnection {
 public:
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return false; }
  uint32_t getConnId() const override { return kFuzzConnectionId; }
  bool enableAudioRecordingOrPlayout() const override { return false; }
  zorva::rtc::IEngineCallContext* getCallContext() override { return &call; }
  FuzzParamCall call;
};

const char* const kFuzzParamKeys[] = {
    "che.audio.enabled", "che.audio.mute_me", "che.audio.options", "che.audio.use_media_volume_in_solo",
    "rtc.udp_port_range", "rtc.udp_port_list", "rtc.proxy_server", "rtc.fallback_option",
    "rtc.local_ap_list", "rtc.multipathCellularPreference", "rtc.ap_link_type",
    "rtc.enable_crypto_access", "rtc.report_server", "rtc.log_size", "che.audio.fec",
    "rtc.debug.command",
};

int64_t fuzzParamDirectory() {
  static const int64_t handle = [] {
    xpal_vclock_enable(1000, 1700000000000);
    static FuzzParamProcess process;
    zorva::rtc::setConnectionProcessServices(&process);
    static FuzzParamConnection connection;
    zorva::service::ZorvaService* service = zorva::service::ZorvaService::acquire();
    if (service == nullptr) std::abort();
    service->registerConnection(kFuzzConnectionId, &connection);
    static std::shared_ptr<zorva::rtc::connection::VfsId> id =
        zorva::rtc::connection::parameterVfsIdManager().createVfsId(kFuzzConnectionId);
    if (!id) std::abort();
    return id->id;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t handle = fuzzParamDirectory();
  const char* key = kFuzzParamKeys[data[0] % (sizeof(kFuzzParamKeys) / sizeof(kFuzzParamKeys[0]))];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  xpal_value_set_string(handle, key, 0, text.c_str());
  xpal_vclock_run_until_idle();
  return 0;
}
