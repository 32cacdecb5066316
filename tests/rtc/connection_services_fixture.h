// A connection made and initialised on the main queue with a recording call
// double, on the virtual clock: the fixture of the connection's send,
// user and parameter services.
#ifndef ZP_TESTS_RTC_CONNECTION_SERVICES_FIXTURE_H
#define ZP_TESTS_RTC_CONNECTION_SERVICES_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "connection_doubles.h"
#include "connection_engine_doubles.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/engine_environment.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {

struct ServicesFixtureOptions {
  int connectionId = 7200;
  int role = 1;  // broadcaster
};

class ConnectionServicesFixture : public ::testing::Test {
 protected:
  explicit ConnectionServicesFixture(ServicesFixtureOptions options = {}) : options_(options) {}

  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    service_ = service::ZorvaService::acquire();
    ASSERT_NE(service_, nullptr);
    rtc::setEngineEnvironment(&env_);
    onMain([this] {
      conn_ = std::make_unique<ServicesConnection>(options_.connectionId, options_.role);
      service_->registerConnection(static_cast<uint32_t>(options_.connectionId), conn_.get());
      conn_->initializeEx(serviceConfig_, rtc::RtcConnectionConfigurationEx{});
    });
    ASSERT_NE(env_.lastCall, nullptr);
    call_ = env_.lastCall;
  }
  void TearDown() override {
    onMain([this] { conn_.reset(); });
    rtc::setEngineEnvironment(nullptr);
    service::ZorvaService::releaseService();
    xpal_vclock_disable();
  }
  template <typename Fn>
  void onMain(Fn fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  void setState(rtc::CONNECTION_STATE_TYPE state) {
    onMain([this, state] { conn_->setConnectionState(state); });
  }
  // Connected and in a call.
  void joinCall() {
    setState(rtc::CONNECTION_STATE_TYPE(3));
    call_->inCallState = true;
  }
  // Runs the posted work and gives the value the reference was completed
  // with (-999 when it never was).
  static int64_t settle(const base::XpalAres& ares) {
    xpal_vclock_run_until_idle();
    int64_t result = -999;
    xpal_ares_wait(ares.id(), 0, &result);
    return result;
  }
  void advanceMs(uint64_t ms) { xpal_vclock_advance(ms); }

  ServicesFixtureOptions options_;
  ConnectionCallLog log_;
  ServicesEnvironment env_{log_};
  service::ZorvaService* service_ = nullptr;
  ap::ZorvaServiceConfiguration serviceConfig_;
  std::unique_ptr<ServicesConnection> conn_;
  RecordingCallContext* call_ = nullptr;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CONNECTION_SERVICES_FIXTURE_H
