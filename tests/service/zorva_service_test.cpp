// The service object: users, initialisation and its undoing, parameters,
// audio options, audio session guard and the connection registry.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/log/log_encryption.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/parameter_accessor.h"
#include "commons/json_value.h"
#include "fakes/scratch_dir.h"
#include "service/globals/rtc_globals.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"

namespace zorva::service {
namespace {

using zorva::testing::ScratchDir;

class FakeConnection : public IServiceConnection {
 public:
  FakeConnection(uint32_t id, bool flag) : id_(id), flag_(flag) {}
  void AddRef() const override { ++count_; }
  bool Release() const override {
    if (--count_ == 0) {
      if (auto* s = ZorvaService::instance()) s->unregisterConnection(id_, this);
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return count_ == 1; }
  uint32_t getConnId() const override { return id_; }
  bool enableAudioRecordingOrPlayout() const override { return flag_; }

 private:
  uint32_t id_;
  bool flag_;
  mutable std::atomic<int> count_{0};
};

class FakeMediaEngine : public rtc::IMediaEngineManager {
 public:
  int start(const MediaEngineStartRecord& r) override {
    record = r;
    ++starts;
    if (onStart) onStart();
    return result;
  }
  void uninitialize() override {}
  MediaEngineStartRecord record;
  int starts = 0;
  int result = 0;
  std::function<void()> onStart;
};

// The default globals (a real environment) with doubles for what is not
// built: readiness override, media engine, connections and their stores.
class TestGlobals : public ServiceGlobals {
 public:
  bool initService() override {
    ++inits;
    // The real environment resolves the built-in access-point domains; tests
    // stay off the network.
    commons::setGlobalParameters("{\"rtc.enable_dns\":false}", commons::kLocalParameterPriority);
    if (!startParameters.empty()) {
      commons::setGlobalParameters(startParameters.c_str(), commons::kLocalParameterPriority);
    }
    return defaultServiceGlobals().initService();
  }
  void cleanupService() override {
    ++cleanups;
    defaultServiceGlobals().cleanupService();
  }
  bool environmentReady() override { return ready && defaultServiceGlobals().environmentReady(); }
  void startMeteringCollector() override {
    ++meteringStarts;
    defaultServiceGlobals().startMeteringCollector();
  }
  rtc::IMediaEngineManager* mediaEngine() override { return &engine; }
  IAudioSessionManager* audioSessionManager() override { return nullptr; }
  void forEachConnectionStore(const std::function<void(int64_t)>& fn) override {
    for (int64_t h : stores) fn(h);
  }
  IServiceConnection* createConnection(uint32_t id, const ConnectionConfiguration& c,
                                       const ap::ZorvaServiceConfigEx&) override {
    return new FakeConnection(id, c.enableAudioRecordingOrPlayout);
  }
  bool ready = true;
  // Parameters in place when the service starts (as a stored document's).
  std::string startParameters;
  int inits = 0;
  int cleanups = 0;
  int meteringStarts = 0;
  FakeMediaEngine engine;
  std::vector<int64_t> stores;
};

class ZorvaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { setServiceGlobals(&globals_); }
  void TearDown() override {
    while (ZorvaService::useCountForTest() > 0) ZorvaService::releaseService();
    setServiceGlobals(nullptr);
  }
  ap::ZorvaServiceConfigEx config() {
    ap::ZorvaServiceConfigEx c;
    dataDir_ = dir_.path();
    c.dataDirectory = dataDir_.c_str();
    path_ = dataDir_ + "/";
    c.logConfig.filePath = path_.c_str();
    c.appId = "0123456789abcdef0123456789abcdef";
    c.enableRemoteConfig = false;
    return c;
  }
  static bool nodeExists(const char* path) {
    const int64_t h = xpal_kobj_open(0, path, 0);
    if (h <= 0) return false;
    xpal_kobj_close(h);
    return true;
  }
  static void* qid() {
    const int64_t h = xpal_kobj_open(0, "/uw/pyx/event", 0);
    if (h <= 0) return nullptr;
    void* v = nullptr;
    xpal_value_get_pointer(h, "qid", &v);
    xpal_kobj_close(h);
    return v;
  }

  TestGlobals globals_;
  ScratchDir dir_;
  std::string dataDir_;
  std::string path_;
};

TEST_F(ZorvaServiceTest, CreateCountsUsersAndLastReleaseTearsDown) {
  IZorvaService* a = createZorvaService();
  ASSERT_NE(a, nullptr);
  IZorvaService* b = createZorvaService();
  EXPECT_EQ(a, b);
  EXPECT_EQ(ZorvaService::useCountForTest(), 2);
  const std::string first = ZorvaService::instance()->instanceId();
  EXPECT_EQ(b->release(), -1);
  EXPECT_NE(ZorvaService::instance(), nullptr);
  EXPECT_EQ(a->release(), 0);
  EXPECT_EQ(ZorvaService::instance(), nullptr);
  EXPECT_EQ(ZorvaService::releaseService(), -1);
  EXPECT_EQ(xpal_mpq_main(), 0) << "the main loop hold was given back";

  IZorvaService* again = createZorvaService();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(ZorvaService::instance()->instanceId(), first);
  EXPECT_EQ(again->release(), 0);
}

TEST_F(ZorvaServiceTest, MainLoopHoldStaysBalancedWhenTakingOneFails) {
  // Another user holds the loop; the service's own hold is counted apart.
  ASSERT_GT(xpal_main_get(), 0);
  IZorvaService* s = createZorvaService();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->release(), 0);
  EXPECT_GT(xpal_mpq_main(), 0) << "the other user's hold survives";
  EXPECT_EQ(xpal_main_put(), 0);
}

TEST_F(ZorvaServiceTest, InitializeBuildsTreeQueueAndLog) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  const auto c = config();
  ASSERT_EQ(s->initializeEx(c), 0);
  EXPECT_TRUE(s->initialized());
  for (const char* p : {"/uw/pyx", "/uw/pyx/config", "/uw/pyx/config/global",
                        "/uw/pyx/config/serverAp", "/uw/pyx/event"}) {
    EXPECT_TRUE(nodeExists(p)) << p;
  }
  ASSERT_GT(s->eventQueueId(), 0);
  EXPECT_EQ(reinterpret_cast<intptr_t>(qid()), s->eventQueueId());
  const int queue = s->eventQueueId();
  EXPECT_EQ(s->initializeEx(c), 0);
  EXPECT_EQ(s->eventQueueId(), queue) << "no second queue";
  EXPECT_EQ(globals_.engine.starts, 1);
  EXPECT_EQ(globals_.meteringStarts, 1);
  base::flushLogWriters();
  ASSERT_TRUE(dir_.exists("zorvapyxsdk.log"));
  // The file may be encrypted: the banner is read back through the decoder.
  ASSERT_EQ(base::decodeLogFile(dir_.file("zorvapyxsdk.log"), dir_.file("decoded.txt")), 0);
  int build = 0;
  const std::string version = getZorvaSdkVersion(&build);
  const std::string decoded = dir_.readFile("decoded.txt");
  EXPECT_NE(decoded.find("Zorva SDK ver " + version + " build " + std::to_string(build)),
            std::string::npos)
      << decoded.substr(0, 2000);
  EXPECT_NE(decoded.find("Zorva SDK git ver: and branch:"), std::string::npos);
  EXPECT_EQ(s->release(), 0);
  EXPECT_FALSE(nodeExists("/uw/pyx/event"));
  EXPECT_EQ(ap::getServiceEnvironment(), nullptr);
}

TEST_F(ZorvaServiceTest, ReentryWhileInitialisingReturnsMinus3) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  int inner = 0;
  const auto c = config();
  // The media engine start runs inside the initialisation; an entry from
  // there is refused.
  globals_.engine.onStart = [&] { inner = s->initializeInternal(c); };
  EXPECT_EQ(s->initializeEx(c), 0);
  EXPECT_EQ(inner, -3);
  s->release();
}

TEST_F(ZorvaServiceTest, FailedInitialisationUndoesEverythingAndRetryWorks) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  const auto c = config();
  globals_.ready = false;
  EXPECT_EQ(s->initializeEx(c), -3);
  EXPECT_FALSE(s->initialized());
  EXPECT_EQ(s->eventQueueId(), 0);
  EXPECT_EQ(qid(), nullptr);
  EXPECT_EQ(ap::getServiceEnvironment(), nullptr);
  EXPECT_EQ(globals_.cleanups, 1);
  EXPECT_EQ(globals_.meteringStarts, 0) << "metering starts only in a ready environment";

  globals_.engine.result = -77;
  globals_.ready = true;
  EXPECT_EQ(s->initializeEx(c), -77);
  EXPECT_EQ(ap::getServiceEnvironment(), nullptr);

  globals_.engine.result = 0;
  EXPECT_EQ(s->initializeEx(c), 0);
  EXPECT_GT(s->eventQueueId(), 0);
  EXPECT_EQ(globals_.meteringStarts, 2);  // the media engine's failure came after it
  EXPECT_EQ(s->release(), 0);
}

TEST_F(ZorvaServiceTest, ParametersLandInGlobalLayerAndExistingConnectionKeys) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->initializeEx(config()), 0);
  xpal_kobj_mkdir(0, "/test/conn/a");
  xpal_kobj_mkdir(0, "/test/conn/b");
  const int64_t a = xpal_kobj_open(0, "/test/conn/a", 0);
  const int64_t b = xpal_kobj_open(0, "/test/conn/b", 0);
  xpal_value_set_string(a, "rtc.log_filter", 0, "1");
  globals_.stores = {a, b};

  commons::ParameterAccessor* p = s->getZorvaParameter();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->setParameters("{\"rtc.log_filter\": 15}"), 0);
  EXPECT_EQ(commons::getConfigInt("rtc.log_filter"), 15);
  char* text = nullptr;
  ASSERT_EQ(xpal_value_get(a, "rtc.log_filter", XPAL_VALUE_STRING, &text), 0);
  EXPECT_STREQ(text, "15");
  xpal_free(text);
  EXPECT_LT(xpal_kobj_type(b, "rtc.log_filter"), 0) << "a store without the key stays without";
  int v = 0;
  EXPECT_EQ(p->getInt("rtc.log_filter", v), 0);
  EXPECT_EQ(v, 15);
  p->releaseRef();
  xpal_kobj_close(a);
  xpal_kobj_close(b);
  xpal_kobj_rm(0, "/test");
  globals_.stores.clear();
  s->release();
}

TEST_F(ZorvaServiceTest, ConfiguredLogFilterOverridesTheStartUpLevel) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  // Errors and worse only, in place when the service starts with level info.
  globals_.startParameters = "{\"rtc.log_filter\":12}";
  ASSERT_EQ(s->initializeEx(config()), 0);
  // The filter is applied by a task of the main queue: wait for it there.
  ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [](uint64_t, void*) {}));
  EXPECT_TRUE(base::isLogLevelEnabled(base::kLogError));
  EXPECT_FALSE(base::isLogLevelEnabled(base::kLogInfo));
  s->release();
}

TEST_F(ZorvaServiceTest, ParameterObjectHeldPastTheServiceFailsCleanly) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->initializeEx(config()), 0);
  commons::ParameterAccessor* p = s->getZorvaParameter();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->setInt("rtc.test_key", 1), 0);
  ASSERT_EQ(s->release(), 0);

  // The application still holds its reference; the service is gone.
  int v = 0;
  EXPECT_EQ(p->setInt("rtc.test_key", 2), -7);
  EXPECT_EQ(p->setParameters("{\"rtc.test_key\": 3}"), -7);
  EXPECT_EQ(p->getInt("rtc.test_key", v), -7);
  EXPECT_EQ(v, 0);
  p->releaseRef();
}

TEST_F(ZorvaServiceTest, AudioKeysFillTheStartRecord) {
  commons::setGlobalParameters(
      "{\"che.audio.scenario\": 3, \"che.audio.aec.enable\": true, "
      "\"che.audio.nsng.anasize\": 256, \"che.audio.nsng.fftsize\": 512, "
      "\"che.audio.force_use_media_volume\": true, \"che.audio.peripheral_policy\": \"p1\"}",
      50);
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  auto c = config();
  c.enableAudioProcessor = false;
  c.bitrateConstraints.max_bitrate_bps = 1000;
  ASSERT_EQ(s->initializeEx(c), 0);
  const MediaEngineStartRecord& r = globals_.engine.record;
  EXPECT_EQ(r.audio.values.at("scenario"), 3);
  EXPECT_EQ(r.audio.values.at("aec.enable"), 1);
  EXPECT_EQ(r.audio.values.at("nsng.anasize"), 512) << "the later key wins";
  EXPECT_EQ(r.audio.values.count("nsng.fftsize"), 0u);
  EXPECT_EQ(r.audio.values.at("force_use_media_volume"), 0) << "inverted";
  EXPECT_EQ(r.audio.values.count("agc.enable"), 0u);
  EXPECT_FALSE(r.audio.enableAudioProcessor);
  EXPECT_EQ(r.maxBitrateBps, 1000);
  EXPECT_EQ(r.peripheralPolicy, "p1");
  s->release();
}

TEST_F(ZorvaServiceTest, AudioSessionCallsBeforeInitialisationReturnMinus7) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  AudioSessionConfiguration out;
  EXPECT_EQ(s->setAudioSessionPresetInternal(8), -7);
  EXPECT_EQ(s->setAudioSessionConfigurationInternal(out), -7);
  EXPECT_EQ(s->getAudioSessionConfiguration(&out), -7);
  s->release();
}

TEST_F(ZorvaServiceTest, ConnectionsGetIdsAndRegistryEntries) {
  ZorvaService* s = static_cast<ZorvaService*>(createZorvaService());
  ASSERT_NE(s, nullptr);
  ConnectionConfiguration cc;
  cc.enableAudioRecordingOrPlayout = true;
  EXPECT_FALSE(s->createRtcConnection(cc)) << "not initialised";
  ASSERT_EQ(s->initializeEx(config()), 0);

  const uint32_t next = ZorvaService::nextConnectionIdForTest();
  auto c1 = s->createRtcConnection(cc);
  auto c2 = s->createRtcConnection(cc);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->getConnId(), next);
  EXPECT_EQ(c2->getConnId(), next + 1);
  EXPECT_EQ(s->getConnectionById(next), c1.get());
  EXPECT_TRUE(c1->enableAudioRecordingOrPlayout()) << "the configuration's switch is kept";
  EXPECT_NE(s->findServiceConnectionByRecordingFlag(true), nullptr);
  EXPECT_EQ(s->findServiceConnectionByRecordingFlag(false), nullptr);

  ConnectionConfiguration ex;
  ex.connectionId = 1000000;
  auto e1 = s->createRtcConnectionEx(ex);
  ASSERT_TRUE(e1);
  EXPECT_FALSE(e1->enableAudioRecordingOrPlayout());
  EXPECT_EQ(s->findServiceConnectionByRecordingFlag(false), e1.get());
  EXPECT_EQ(ZorvaService::nextConnectionIdForTest(), next + 2) << "explicit ids do not advance";
  auto e2 = s->createRtcConnectionEx(ex);
  EXPECT_FALSE(e2) << "an id in use is refused";
  EXPECT_EQ(s->getConnectionById(1000000), e1.get());

  EXPECT_EQ(s->registerConnection(5, nullptr), -2);
  c1 = nullptr;
  EXPECT_EQ(s->getConnectionById(next), nullptr) << "destruction leaves the registry";
  EXPECT_EQ(s->unregisterConnection(next), -1);
  e1 = nullptr;
  c2 = nullptr;
  s->release();
}

}  // namespace
}  // namespace zorva::service
