// The engine side of the connection tests: an environment whose
// connections' directories come from the manager and whose calls are
// recording doubles (the last one kept), and a connection whose references
// the test owns.
#ifndef ZP_TESTS_RTC_CONNECTION_ENGINE_DOUBLES_H
#define ZP_TESTS_RTC_CONNECTION_ENGINE_DOUBLES_H

#include <memory>
#include <string>

#include "connection_doubles.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/engine_environment.h"

namespace zorva::testing {

class ServicesEnvironment : public rtc::IEngineEnvironment {
 public:
  explicit ServicesEnvironment(ConnectionCallLog& log) : log_(log) {}
  std::shared_ptr<rtc::ParameterVfsId> getVfsId(uint32_t id) override {
    return rtc::connection::parameterVfsIdManager().getVfsId(static_cast<int>(id));
  }
  std::string workingDirectory() override { return {}; }
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return nullptr; }
  void setReportType(int) override {}
  int publicProxyType() override { return 0; }
  std::unique_ptr<rtc::IEngineCallContext> createCallContext(rtc::RtcContext&) override {
    auto call = std::make_unique<RecordingCallContext>(log_);
    lastCall = call.get();
    return call;
  }
  std::string errorDescription(int) override { return {}; }
  commons::IDiagSvr* diagService() override { return nullptr; }
  RecordingCallContext* lastCall = nullptr;

 private:
  ConnectionCallLog& log_;
};

// Owned directly by the test rather than counted.
class ServicesConnection final : public rtc::RtcConnectionImpl {
 public:
  using rtc::RtcConnectionImpl::RtcConnectionImpl;
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CONNECTION_ENGINE_DOUBLES_H
