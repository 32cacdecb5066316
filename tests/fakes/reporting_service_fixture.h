// A fixture for suites that start the engine service with its report
// service sending to a loopback fake report server: no DNS, no remote
// configuration, access points on a port nothing answers, reports over UDP
// to the fake server only. The engine runs on the virtual clock; suites add
// their own globals around the steps below.
#ifndef ZP_TESTS_FAKES_REPORTING_SERVICE_FIXTURE_H
#define ZP_TESTS_FAKES_REPORTING_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/fake_report_server.h"
#include "fakes/service_start.h"
#include "report/report_environment.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/zorva_service.h"

namespace zorva::testing {

class ReportingServiceFixture : public ::testing::Test {
 protected:
  // The virtual clock from `tick` (wall time `wallMs`), the main queue held,
  // no environment host or service globals left from an earlier suite, and
  // the report service factory registered as the shared library does when
  // it loads.
  static void enterEngine(uint64_t tick, int64_t wallMs) {
    xpal_vclock_enable(tick, wallMs);
    ASSERT_GT(xpal_main_get(), 0);
    rtc::RtcGlobals::setEnvironmentHostInstaller(nullptr);
    service::setServiceGlobals(nullptr);
    report::registerReportServiceFactory();
  }
  // Every use of the service released and its deletions on the main queue
  // run; the environment host installer cleared.
  static void stopServices() {
    while (service::ZorvaService::useCountForTest() > 0) service::ZorvaService::releaseService();
    service::waitForMainQueueDeletions();
    rtc::RtcGlobals::setEnvironmentHostInstaller(nullptr);
  }
  // The queues run dry, the main queue let go and the real clock back.
  static void leaveEngine() {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Starts the engine service reporting to the fake server; `extraSettings`
  // are further members of the global parameters, each after a comma. Null,
  // with the failure recorded, when it does not start.
  service::ZorvaService* startReportingService(const std::string& extraSettings = {}) {
    auto* svc = static_cast<service::ZorvaService*>(createZorvaService());
    if (svc == nullptr) {
      ADD_FAILURE() << "no engine service";
      return nullptr;
    }
    const std::string reports =
        !reportSettings_.empty()
            ? reportSettings_
            : R"("rtc.report.link_type":0, "rtc.report.specific_servers":["127.0.0.1:)" +
                  std::to_string(server_.udpPort()) + "\"]";
    const std::string settings =
        R"({"rtc.enable_dns":false, "rtc.ap_list":["127.0.0.1"], "rtc.ap_port":)" +
        std::to_string(apPort_) + ", " + reports + extraSettings + "}";
    const int initialized = start_.initialize(svc, settings);
    EXPECT_EQ(0, initialized);
    return initialized == 0 ? svc : nullptr;
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  FakeReportServer server_;
  ServiceStart start_;
  // The access points' port; by default one nothing answers.
  uint16_t apPort_ = 9;
  // Members of the global parameters that name the report servers and link
  // type in place of plain UDP links to server_ (set before the start).
  std::string reportSettings_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_REPORTING_SERVICE_FIXTURE_H
