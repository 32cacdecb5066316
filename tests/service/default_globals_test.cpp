// The service object on the default globals: the process's RtcGlobals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/scratch_dir.h"
#include "service/globals/rtc_globals.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "transport/platform_shim.h"
#include "xpal/xpal.h"
#include "zorva/zorva_service.h"

namespace zorva::service {
namespace {

template <typename Fn>
void onMain(Fn fn) {
  ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
}

TEST(DefaultServiceGlobals, CreateAndInitializeRunTheProcessGlobals) {
  setServiceGlobals(nullptr);
  ASSERT_EQ(&defaultServiceGlobals(), &serviceGlobals());
  IZorvaService* created = createZorvaService();
  ASSERT_NE(nullptr, created);

  zorva::testing::ScratchDir dir;
  const std::string data = dir.path();
  const std::string logPath = data + "/";
  ap::ZorvaServiceConfigEx config;
  config.appId = "0123456789abcdef0123456789abcdef";
  config.dataDirectory = data.c_str();
  config.logConfig.filePath = logPath.c_str();
  config.enableRemoteConfig = false;
  // The environment resolves the built-in access-point domains at start;
  // the test stays off the network (the tree survives the service's start).
  ASSERT_EQ(0, commons::setGlobalParameters("{\"rtc.enable_dns\":false}",
                                            commons::kLocalParameterPriority));
  ASSERT_EQ(0, created->initializeEx(config));

  rtc::RtcGlobals& globals = rtc::RtcGlobals::instance();
  onMain([&] {
    ap::ServiceEnvironment* env = globals.serviceEnvironment();
    ASSERT_NE(nullptr, env);
    EXPECT_EQ(env, ap::getServiceEnvironment());
    EXPECT_TRUE(serviceGlobals().environmentReady());
    ASSERT_NE(nullptr, globals.ioEngine());
    ASSERT_NE(nullptr, env->getPlatformShim());
    EXPECT_EQ(std::string(kSdkVersion), env->getPlatformShim()->GetSdkVersion());
    EXPECT_NE(nullptr, env->localApManager());
    EXPECT_NE(nullptr, env->preAllocateApManager());
    EXPECT_NE(nullptr, env->dumpHandler());
    EXPECT_EQ(globals.mediaEngineManager().get(), serviceGlobals().mediaEngine());
  });
  // The cache database lives in the service's data directory, not wherever
  // the process happens to run.
  EXPECT_TRUE(std::filesystem::exists(data + "/" + rtc::RtcGlobals::kCacheFileName));

  while (ZorvaService::useCountForTest() > 0) ZorvaService::releaseService();
  EXPECT_EQ(nullptr, globals.serviceEnvironment());
  EXPECT_EQ(nullptr, ap::getServiceEnvironment());
  EXPECT_EQ(nullptr, globals.ioEngine());
  EXPECT_FALSE(defaultServiceGlobals().environmentReady());
}

}  // namespace
}  // namespace zorva::service
