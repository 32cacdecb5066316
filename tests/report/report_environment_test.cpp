// The registered factory: a service that an application starts has a report
// service in its environment, and the call layer's report service reaches
// that one until the service ends.
#include "report/report_environment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/service_start.h"
#include "report/report_service.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"

namespace zorva::report {
namespace {

class ReportServiceEnvironment : public ::testing::Test {
 protected:
  // Real time, as an application starts a service.
  void SetUp() override {
    rtc::RtcGlobals::setEnvironmentHostInstaller(nullptr);
    service::setServiceGlobals(nullptr);
  }
  void TearDown() override {
    while (service::ZorvaService::useCountForTest() > 0) service::ZorvaService::releaseService();
    service::waitForMainQueueDeletions();
    rtc::RtcGlobals::setEnvironmentHostInstaller(nullptr);
  }
  IZorvaService* startService() {
    IZorvaService* svc = createZorvaService();
    if (svc == nullptr) return nullptr;
    // No resolution of the built-in domains, and no access-point traffic
    // leaves the machine.
    EXPECT_EQ(0, start_.initialize(svc, R"({"rtc.enable_dns":false, "rtc.ap_list":["127.0.0.1"], "rtc.ap_port":9})"));
    return svc;
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  zorva::testing::ServiceStart start_;
};

TEST_F(ReportServiceEnvironment, AStartedServiceHasTheReportService) {
  registerReportServiceFactory();
  ASSERT_NE(nullptr, startService());
  onMain([&] {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    ASSERT_NE(nullptr, env);
    report::ReportService* service = environmentReportService(env);
    ASSERT_NE(nullptr, service);
    rtc::IRtcReportService* calls = rtc::RtcGlobals::instance().reportService();
    ASSERT_NE(nullptr, calls);
    EXPECT_EQ(calls->dnsParsedTimeMs(), -1);
    // The call layer's delayed task runs on this service.
    bool ran = false;
    calls->setPendingStatsTask([&](rtc::IRtcReportService& s) { ran = s.dnsParsedTimeMs() == -1; },
                               5000);
    service->flushDelayedReport();
    EXPECT_TRUE(ran);
    ReportLinkStats::Counts counts;
    EXPECT_EQ(calls->getStats(0).has_value(), service->getDeliveryStats(0, counts));
  });
}

TEST_F(ReportServiceEnvironment, WithoutRegistrationThereIsNone) {
  ASSERT_NE(nullptr, startService());
  onMain([&] {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    ASSERT_NE(nullptr, env);
    EXPECT_EQ(nullptr, env->getReportService());
  });
}

}  // namespace
}  // namespace zorva::report
