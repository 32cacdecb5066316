#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/local_ap_manager.h"
#include "ap/preallocation_manager.h"
#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/diag_svr.h"
#include "commons/dump/xdump_handler.h"
#include "commons/io/io_engine.h"
#include "commons/kv_store.h"
#include "service/extension_provider_registry.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "service/service_seams.h"
#include "tracer/feature_usage_collector.h"
#include "tracer/tracer_records.h"
#include "transport/platform_shim.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/zorva_service.h"

namespace zorva::rtc {
namespace {

using Journal = std::vector<std::string>;

// Stand-ins of the members other subsystems build; each writes what is done
// to it into the journal.
class Member : public IRtcGlobalMember {
 public:
  Member(Journal* j, std::string name) : j_(j), name_(std::move(name)) {}
  ~Member() override { j_->push_back("~" + name_); }

 private:
  Journal* j_;
  std::string name_;
};

// The video filter manager: a member the feature collector samples.
class GlobalsResources : public Member, public tracer::IFeatureUsageSource {
 public:
  GlobalsResources(Journal* j, std::vector<int32_t>* kinds) : Member(j, "resources"), kinds_(kinds) {}
  tracer::ExtensionStateInfo sampleFeatureUsage(int32_t kind) override {
    if (kinds_ != nullptr) kinds_->push_back(kind);
    return {};
  }

 private:
  std::vector<int32_t>* kinds_;
};

class EngineManager : public IMediaEngineManager {
 public:
  explicit EngineManager(Journal* j) : j_(j) {}
  int start(const service::MediaEngineStartRecord&) override { return 0; }
  void uninitialize() override { j_->push_back("engine.uninitialize"); }

 private:
  Journal* j_;
};

class Stats : public IRtcStatsCollector {
 public:
  explicit Stats(Journal* j) : j_(j) {}
  ~Stats() override { j_->push_back("~stats"); }
  void start() override { j_->push_back("stats.start"); }
  void stop() override { j_->push_back("stats.stop"); }

 private:
  Journal* j_;
};

class Hook : public IMediaObjectHook {
 public:
  explicit Hook(Journal* j) : j_(j) {}
  void onServiceInit() override { j_->push_back("hook.init"); }
  void onServiceCleanup() override { j_->push_back("hook.cleanup"); }

 private:
  Journal* j_;
};

class ApiReporter : public tracer::ITracerReporter {
 public:
  explicit ApiReporter(Journal* j, std::string name = "api") : j_(j), name_(std::move(name)) {}
  ~ApiReporter() override { j_->push_back("~" + name_); }
  void addRecord(const tracer::ApiTraceRecord&) override {}
  void setEnabled(int32_t, int32_t) override {}
  void flush() override {}
  void updateContext(const tracer::MetadataContext&) override {}
  void reset() override {}
  void setLimit(int32_t, int32_t) override {}

 private:
  Journal* j_;
  std::string name_;
};

RtcGlobalsHooks journalHooks(Journal* j, std::vector<int32_t>* sampledKinds = nullptr) {
  RtcGlobalsHooks h;
  h.createMediaEngineManager = [j] {
    j->push_back("engine");
    return std::make_shared<EngineManager>(j);
  };
  h.createStatsCollector = [j] { return std::make_unique<Stats>(j); };
  h.createApiReporter = [j] { return std::make_unique<ApiReporter>(j); };
  const auto member = [j](const std::string& name) {
    return [j, name] {
      j->push_back(name);
      return std::make_unique<Member>(j, name);
    };
  };
  h.createFeatureReporter = [j] {
    j->push_back("feature");
    return std::make_unique<ApiReporter>(j, "feature");
  };
  h.createConnectionRegistry = member("connections");
  h.createMeteringCollector = member("metering");
  h.createMediaEngineLogSink = member("logSink");
  h.createMediaNodeFactory = [j] { return std::make_shared<Member>(j, "nodeFactory"); };
  h.createResourceManager = [j, sampledKinds] {
    return std::make_shared<GlobalsResources>(j, sampledKinds);
  };
  return h;
}

class RtcGlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    std::string pattern = (std::filesystem::temp_directory_path() / "zpglobXXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    ASSERT_NE(nullptr, ::mkdtemp(buf.data()));
    dir_ = buf.data();
  }

  void TearDown() override {
    onMain([&] { globals_.reset(); });
    xpal_vclock_run_until_idle();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  RtcGlobals& make(RtcGlobalsOptions options = {}) {
    if (options.cacheDirectory.empty()) options.cacheDirectory = dir_;
    if (!options.openFileLimit.get) {
      options.openFileLimit.get = [](uint64_t* s, uint64_t* h) {
        *s = 8192;
        *h = 8192;
        return 0;
      };
    }
    onMain([&] { globals_ = std::make_unique<RtcGlobals>(std::move(options)); });
    return *globals_;
  }

  std::string dir_;
  // Outlives the globals, whose members write into it as they go.
  Journal journal_;
  std::unique_ptr<RtcGlobals> globals_;
};

TEST_F(RtcGlobalsTest, ConstructionInstallsTheProcessWideObjects) {
  Journal& j = journal_;
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  RtcGlobalsOptions o;
  o.hooks = journalHooks(&j);
  o.openFileLimit.get = [](uint64_t* s, uint64_t* h) {
    *s = 1024;
    *h = 65536;
    return 0;
  };
  o.openFileLimit.set = [&writes](uint64_t s, uint64_t h) {
    writes.emplace_back(s, h);
    return 0;
  };
  RtcGlobals& g = make(std::move(o));

  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(4096u, writes[0].first);
  EXPECT_NE(nullptr, g.nameResolver());
  EXPECT_NE(nullptr, g.mediaObjectRegistry());
  EXPECT_NE(nullptr, g.mediaEngineLogSink());
  EXPECT_EQ(g.extensionRegistry(), ExtensionProviderRegistry::instance());
  EXPECT_EQ(nullptr, g.serviceEnvironment());
  EXPECT_EQ(nullptr, g.serviceDeviceRecord());
  // The dispatchers live as long as the globals, services or not.
  EXPECT_NE(nullptr, g.eventReportDispatcher());
  EXPECT_NE(nullptr, g.metadataReportDispatcher());
  EXPECT_EQ(commons::kDiagNotSupported, g.diagSvr()->addConnection(nullptr));

  onMain([&] { globals_.reset(); });
  EXPECT_EQ(nullptr, ExtensionProviderRegistry::instance());
  EXPECT_EQ(nullptr, ap::getServiceEnvironment());
  EXPECT_EQ("~logSink", j.back());
}

TEST_F(RtcGlobalsTest, StartsAndStopsTwiceInOneProcess) {
  Journal& j = journal_;
  RtcGlobalsOptions o;
  o.hooks = journalHooks(&j);
  auto hook = std::make_shared<Hook>(&j);
  RtcGlobals& g = make(std::move(o));
  g.mediaObjectRegistry()->setHook(hook);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    j.clear();
    onMain([&] { g.initService(); });
    // The stopped collector of the first service is replaced by the second.
    if (round == 1) {
      ASSERT_FALSE(j.empty());
      EXPECT_EQ("~stats", j[1]);
      j.erase(j.begin() + 1);
    }
    EXPECT_EQ((Journal{"engine", "stats.start", "hook.init", "feature",
                       "connections", "metering"}),
              j);
    ASSERT_NE(nullptr, g.serviceEnvironment());
    EXPECT_EQ(g.serviceEnvironment(), ap::getServiceEnvironment());
    EXPECT_NE(nullptr, g.serviceDeviceRecord());
    EXPECT_NE(nullptr, g.leaveResender());
    EXPECT_NE(nullptr, g.eventReportDispatcher());
    EXPECT_NE(nullptr, g.apiReporter());
    EXPECT_NE(nullptr, g.mediaNodeFactory());
    EXPECT_NE(nullptr, g.resourceManager());
    // A live diagnostics service: a null connection is refused as an argument
    // error, not as "not supported".
    EXPECT_NE(commons::kDiagNotSupported, g.diagSvr()->addConnection(nullptr));

    auto store = g.getCacheStorage();
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(store, g.getCacheStorage()) << "opened once";
    ASSERT_TRUE(store->touchTable("t"));
    EXPECT_EQ(3u, store->write("t", "k", "abc", 3, 0));
    g.mediaObjectRegistry()->add(&j);

    j.clear();
    onMain([&] { g.cleanupService(); });
    EXPECT_EQ((Journal{"engine.uninitialize", "hook.cleanup", "stats.stop", "~resources", "~metering", "~connections", "~nodeFactory",
                       "~api", "~feature"}),
              j);
    EXPECT_EQ(nullptr, g.serviceEnvironment());
    EXPECT_EQ(nullptr, ap::getServiceEnvironment());
    EXPECT_EQ(nullptr, g.leaveResender());
    EXPECT_EQ(nullptr, g.apiReporter());
    EXPECT_NE(nullptr, g.eventReportDispatcher()) << "kept with the globals";
    EXPECT_NE(nullptr, g.metadataReportDispatcher());
    EXPECT_EQ(0u, g.mediaObjectRegistry()->size());
    EXPECT_EQ(commons::kDiagNotSupported, g.diagSvr()->addConnection(nullptr));
    // The database was closed and dropped; the next service reopens it and
    // finds what the first one stored.
    EXPECT_EQ(0u, store->read("t", "k", nullptr, 0, nullptr));
  }
  char buf[4] = {};
  auto store = g.getCacheStorage();
  EXPECT_EQ(3u, store->read("t", "k", buf, sizeof buf, nullptr));
  EXPECT_STREQ("abc", buf);

  // A second cleanup finds only the kept collector and the hook.
  j.clear();
  onMain([&] { g.cleanupService(); });
  EXPECT_EQ((Journal{"hook.cleanup", "stats.stop"}), j);
}

TEST_F(RtcGlobalsTest, SecondInitReplacesOnlyThePerServiceMembers) {
  Journal& j = journal_;
  RtcGlobalsOptions o;
  o.hooks = journalHooks(&j);
  RtcGlobals& g = make(std::move(o));

  onMain([&] { g.initService(); });
  const auto* resender = g.leaveResender();
  const auto* dispatcher = g.eventReportDispatcher();
  const auto* metadata = g.metadataReportDispatcher();
  const auto* api = g.apiReporter();
  const auto engine = g.mediaEngineManager();
  const auto resources = g.resourceManager();

  j.clear();
  onMain([&] { g.initService(); });
  // The replaced ones are new (the old stats collector goes; the resource
  // manager is kept and not handed over again).
  EXPECT_EQ((Journal{"~stats", "stats.start"}), j);
  EXPECT_NE(nullptr, g.serviceEnvironment());
  EXPECT_EQ(g.serviceEnvironment(), ap::getServiceEnvironment());
  EXPECT_EQ(resender, g.leaveResender());
  EXPECT_EQ(dispatcher, g.eventReportDispatcher());
  EXPECT_EQ(metadata, g.metadataReportDispatcher());
  EXPECT_EQ(api, g.apiReporter());
  EXPECT_EQ(engine, g.mediaEngineManager());
  EXPECT_EQ(resources, g.resourceManager());
}

// Each service gets a new feature collector with the video filter manager as
// its video source; the old one stops sampling, cleanup leaves none.
TEST_F(RtcGlobalsTest, FeatureCollectorPerServiceSamplesTheResourceManager) {
  Journal& j = journal_;
  std::vector<int32_t> kinds;
  RtcGlobalsOptions o;
  o.hooks = journalHooks(&j, &kinds);
  RtcGlobals& g = make(std::move(o));
  EXPECT_EQ(nullptr, g.featureUsageCollector());

  onMain([&] { g.initService(); });
  ASSERT_NE(nullptr, g.featureUsageCollector());
  xpal_vclock_advance(1999);
  EXPECT_TRUE(kinds.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ((std::vector<int32_t>{5, 6}), kinds);

  kinds.clear();
  onMain([&] { g.initService(); });
  ASSERT_NE(nullptr, g.featureUsageCollector());
  xpal_vclock_advance(2000);
  EXPECT_EQ((std::vector<int32_t>{5, 6}), kinds) << "one collector samples, not two";

  kinds.clear();
  onMain([&] { g.cleanupService(); });
  EXPECT_EQ(nullptr, g.featureUsageCollector());
  xpal_vclock_advance(4000);
  EXPECT_TRUE(kinds.empty());
}

// The environment the globals build is complete without any hook: a platform
// shim whose sockets come from the globals' event engine and which reports
// the SDK version, a facility over it, the local access-point manager, the
// pre-allocation manager and the dump handler.
TEST_F(RtcGlobalsTest, ServiceEnvironmentIsWiredToTheGlobalsEngineAndVersion) {
  RtcGlobals& g = make();
  EXPECT_EQ(nullptr, g.ioEngine()) << "made by the service, on the main queue";
  onMain([&] { g.initService(); });
  ASSERT_NE(nullptr, g.ioEngine());
  EXPECT_EQ(xpal_mpq_main(), g.ioEngine()->queueId());
  ap::ServiceEnvironment* env = g.serviceEnvironment();
  ASSERT_NE(nullptr, env);

  ap::ZorvaServiceConfigEx config;
  config.appId = "app.test";
  config.dataDirectory = dir_.c_str();
  config.enableRemoteConfig = false;
  onMain([&] {
    env->prepare(config);
    env->configure(config);
  });
  ASSERT_EQ(ap::kEnvironmentReady, env->state());
  const std::shared_ptr<transport::PlatformShim> shim = env->getPlatformShim();
  ASSERT_NE(nullptr, shim);
  EXPECT_EQ(std::string(getZorvaSdkVersion(nullptr)), shim->GetSdkVersion());
  onMain([&] { EXPECT_NE(nullptr, shim->CreateUdpSocket({})) << "the shim has the engine"; });
  EXPECT_NE(nullptr, env->transportFacility());
  EXPECT_NE(nullptr, env->localApManager());
  EXPECT_NE(nullptr, env->preAllocateApManager());
  ASSERT_NE(nullptr, env->dumpHandler());
  EXPECT_EQ(dir_ + "/" + commons::kCrashContextFileName, env->dumpHandler()->contextFilePath());

  onMain([&] { g.cleanupService(); });
  EXPECT_EQ(nullptr, g.ioEngine());
  // A second service gets a fresh engine.
  onMain([&] { g.initService(); });
  EXPECT_NE(nullptr, g.ioEngine());
  onMain([&] { g.cleanupService(); });
}

TEST_F(RtcGlobalsTest, UnopenableCachePathGivesTheNullStore) {
  const std::string blocker = dir_ + "/file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
  }
  RtcGlobalsOptions o;
  // A directory below a plain file cannot hold a database.
  o.cacheDirectory = blocker + "/sub";
  RtcGlobals& g = make(std::move(o));
  onMain([&] { g.initService(); });

  auto store = g.getCacheStorage();
  ASSERT_NE(nullptr, store);
  EXPECT_NE(nullptr, dynamic_cast<commons::NullKeyValueStore*>(store.get()));
  // The engine keeps working over it: writes succeed, nothing is kept.
  EXPECT_TRUE(store->touchTable("t"));
  EXPECT_EQ(2u, store->write("t", "k", "xy", 2, 0));
  EXPECT_EQ(store, g.getCacheStorage());

  // An explicit directory is only used while no store exists.
  onMain([&] { g.cleanupService(); });
  auto real = g.getCacheStorage(dir_);
  EXPECT_NE(nullptr, dynamic_cast<commons::KeyValueStore*>(real.get()));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + RtcGlobals::kCacheFileName));
}

}  // namespace
}  // namespace zorva::rtc
