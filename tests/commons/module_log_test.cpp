// The common services write their lines through the one log call: a line of
// each module reaches the log service.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "commons/cache_manager.h"
#include "commons/kv_store.h"
#include "commons/network_info.h"
#include "commons/time_sync.h"
#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"

namespace zorva::commons {
namespace {

TEST(CommonModuleLogTest, EachModuleLineReachesTheLogService) {
  zorva::testing::ServiceLogCapture capture;
  zorva::testing::ScratchDir dir;

  // Key-value store: a database path under a regular file cannot open.
  KeyValueStore store;
  EXPECT_FALSE(store.open(dir.path() + "/not-a-dir/../x/cache.db"));

  // Time sync: an unknown mode is refused with its line.
  TimeSync::instance().resetForTest();
  TimeSyncConfig config;
  config.mode = 7;
  EXPECT_NE(0, TimeSync::instance().initialize(config));

  // Cache manager: a cache file that is not one is refused at start-up.
  {
    std::ofstream(dir.path() + "/zorvapyxdns.dat") << "not a cache file at all";
    CacheManager cache(dir.path());
  }

  // Network info: an interface list that could not be read.
  NetworkInfo info;
  EXPECT_FALSE(fillNetworkInfo(info, nullptr, [](int, std::string&) { return 0; }));

  EXPECT_GT(capture.count("[db] sqlite3_open failed"), 0);
  EXPECT_GT(capture.count("[timeSync] initialize() failed"), 0);
  EXPECT_GT(capture.count("[CFM]: failed to check file header"), 0);
  EXPECT_GT(capture.count("get_interface_info failed"), 0);
}

}  // namespace
}  // namespace zorva::commons
