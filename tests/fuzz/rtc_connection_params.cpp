// Arbitrary texts written to the watched keys of a connection's parameter
// directory (the first byte picks the key): nothing crashes, and whatever
// reaches the call keeps the forms' contracts: ports are real ports, proxy
// hosts are not empty, pairs come whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/connection_process_services.h"
#include "rtc/connection_doubles.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr int kFuzzConnectionId = 7301;

// The recording doubles of the connection tests, with the forms' contracts
// checked on the way.
class FuzzParamCall : public zorva::testing::RecordingCallContext {
 public:
  using RecordingCallContext::RecordingCallContext;
  void setUdpPortList(const std::vector<uint16_t>& ports) override {
    for (uint16_t p : ports) {
      if (p == 0) std::abort();
    }
  }
  void setProxyServer(int, const std::string& host, int) override {
    if (host.empty()) std::abort();
  }
};

class FuzzParamProcess : public zorva::testing::RecordingProcessServices {
 public:
  using RecordingProcessServices::RecordingProcessServices;
  void applyApLinkType(int configured, int effective) override {
    if (configured > 5 || (effective != configured && effective != 4 && effective != 0)) {
      std::abort();
    }
  }
};

const char* const kFuzzParamKeys[] = {
    "che.audio.enabled", "che.audio.mute_me", "che.audio.options", "che.audio.use_media_volume_in_solo",
    "rtc.udp_port_range", "rtc.udp_port_list", "rtc.proxy_server", "rtc.fallback_option",
    "rtc.local_ap_list", "rtc.multipathCellularPreference", "rtc.ap_link_type",
    "rtc.enable_crypto_access", "rtc.report_server", "rtc.log_size", "che.audio.fec",
    "rtc.debug.command",
};

// Nothing reads the log; it is emptied after every input.
zorva::testing::ConnectionCallLog& fuzzParamLog() {
  static zorva::testing::ConnectionCallLog log;
  return log;
}

int64_t fuzzParamDirectory() {
  static const int64_t handle = [] {
    xpal_vclock_enable(1000, 1700000000000);
    zorva::testing::ConnectionCallLog& log = fuzzParamLog();
    static FuzzParamProcess process(log);
    zorva::rtc::setConnectionProcessServices(&process);
    static FuzzParamCall call(log);
    static zorva::testing::CallOnlyServiceConnection connection(kFuzzConnectionId, &call);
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
  fuzzParamLog().calls.clear();
  return 0;
}
