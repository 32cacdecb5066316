// One messaging client logs in and out many times in one process, through
// the real service and a loopback edge: after the first cycles (caches and
// pools filling) neither its heap nor its descriptors nor its threads may
// keep growing. ZP_LOGIN_CYCLES sets the cycles (default 150, what CI runs);
// the heap, descriptor and thread counts are recorded as properties.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ap/ap_loopback_support.h"
#include "ap/ap_protocol.h"
#include "commons/cache_manager.h"
#include "fakes/fake_edge.h"
#include "fakes/heap_bytes.h"
#include "fakes/scratch_dir.h"
#include "pyx/core/pyx_client_impl.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "zorva/pyx_client.h"

namespace zorva::pyx::login_cycles {
namespace {

constexpr int kDefaultCycles = 150;
// Cycles run before the first reading.
constexpr int kWarmUpCycles = 50;
// Heap each later cycle may add, on average, before the test calls it
// growth: far below what one cycle allocates and frees.
constexpr size_t kHeapBytesPerCycle = 256;
constexpr size_t kHeapSlackBytes = 64 * 1024;
// Virtual time between cycles: the login limit takes 20 a second.
constexpr uint64_t kCyclePauseMs = 100;

int cycles() {
  const char* text = std::getenv("ZP_LOGIN_CYCLES");
  const int asked = text != nullptr ? std::atoi(text) : kDefaultCycles;
  return std::max(asked, kWarmUpCycles + 10);
}

// Entries of a /proc/self directory.
size_t entriesOf(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

class Results final : public IPyxEventHandler {
 public:
  void onLoginResult(uint64_t, int32_t code) override {
    lastLogin.store(code);
    logins++;
  }
  void onLogoutResult(uint64_t, int32_t code) override {
    lastLogout.store(code);
    logouts++;
  }
  std::atomic<int> logins{0};
  std::atomic<int> logouts{0};
  std::atomic<int32_t> lastLogin{1};
  std::atomic<int32_t> lastLogout{1};
};

zorva::testing::PacketServer::Options quietAccessPoint() {
  zorva::testing::PacketServer::Options options;
  options.record_limit = 0;
  return options;
}

class LoginLogoutCycles : public ap::testing::ApLoopbackFixture {
 protected:
  LoginLogoutCycles() : ApLoopbackFixture(quietAccessPoint()) {}
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    // The fakes keep nothing per login of their own (no frames or requests
    // recorded, no sync clients), so that what grows is the client's.
    ipstack_.record = false;
    zorva::testing::FakeEdge::Options edgeOptions;
    edgeOptions.recordLimit = 0;
    edgeOptions.sync = false;
    edge_ = std::make_unique<zorva::testing::FakeEdge>(edgeOptions);
    ap::UniLbsResponse lbs;
    lbs.ticket = "ap-ticket";
    lbs.servers = {{std::string("\x7f\x00\x00\x01", 4), 9000}};
    lbs.detail = {{9, "GLOBAL"}};
    ap::testing::LoopbackApAnswer answer;
    answer.serviceId = kPyxApServiceType;
    answer.innerUri = ap::kUniLbsResponseUri;
    answer.innerBody = ap::testing::packedText(lbs);
    ap_.script(ap::kUniLbsRequestUri, answer);
    // The real session, over the fixture's access-point stack; the rest of
    // the client and the service are the library's own.
    seams_.makeSession = [this](PyxContext& context, uint64_t id) -> std::unique_ptr<IPyxSession> {
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = facility_.get();
      services.apManager = manager_.get();
      services.apClient = createClient(nullptr, "");
      return std::make_unique<PyxSession>(context, id, std::move(services));
    };
    setPyxClientSeamsForTest(&seams_);
  }
  void TearDown() override {
    if (PyxClientImpl::current()) PyxClientImpl::current()->release();
    xpal_vclock_run_until_idle();
    setPyxClientSeamsForTest(nullptr);
    PyxQpsLimiter::destroyInstance();
    edge_.reset();
    ApLoopbackFixture::TearDown();
  }

  zorva::testing::ScratchDir dir_;
  PyxClientSeams seams_;
  std::unique_ptr<zorva::testing::FakeEdge> edge_;
};

TEST_F(LoginLogoutCycles, HeapDescriptorsAndThreadsLevelOff) {
  Results results;
  PyxConfig config;
  config.appId = "0123456789abcdef0123456789abcdef";
  config.userId = "cycler";
  config.useStringUserId = true;
  config.protocolType = kPyxProtocolTcp;
  config.heartbeatInterval = 300;
  config.eventHandler = &results;
  const std::string logFile = dir_.file("pyx.log");
  config.logConfig.filePath = logFile.c_str();
  int code = 1;
  IPyxClient* client = createZorvaPyxClient(&config, &code);
  ASSERT_EQ(0, code);
  ASSERT_NE(nullptr, client);
  const std::string params = R"({"pyx.link_envs":1,"pyx.link_encryption":false,)"
                             R"("pyx.link_address0":["127.0.0.1",)" +
                             std::to_string(edge_->port()) + "]}";
  ASSERT_EQ(0, client->setParameters(params.c_str()));

  const int total = cycles();
  size_t heapAfterWarmUp = 0;
  size_t fdsAfterWarmUp = 0;
  size_t threadsAfterWarmUp = 0;
  for (int i = 0; i < total; ++i) {
    uint64_t id = 0;
    client->login(nullptr, &id);
    ASSERT_TRUE(pump([&] { return results.logins.load() == i + 1; }, 60000, 20)) << "cycle " << i;
    ASSERT_EQ(0, results.lastLogin.load()) << "cycle " << i;
    client->logout(&id);
    ASSERT_TRUE(pump([&] { return results.logouts.load() == i + 1; }, 60000, 20)) << "cycle " << i;
    ASSERT_EQ(0, results.lastLogout.load()) << "cycle " << i;
    // Paced as an application may: within the client's login rate limit.
    xpal_vclock_advance(kCyclePauseMs);
    if (i + 1 == kWarmUpCycles) {
      // The service's periodic cache flush starts its file queue (a thread)
      // the first time it runs: let it run once before the readings.
      xpal_vclock_advance(zorva::commons::CacheManager::kFlushIntervalMs);
      xpal_vclock_run_until_idle();
      heapAfterWarmUp = zorva::testing::heapBytesInUse();
      fdsAfterWarmUp = entriesOf("/proc/self/fd");
      threadsAfterWarmUp = entriesOf("/proc/self/task");
    }
  }
  xpal_vclock_run_until_idle();
  const size_t heapAtEnd = zorva::testing::heapBytesInUse();
  const size_t fdsAtEnd = entriesOf("/proc/self/fd");
  const size_t threadsAtEnd = entriesOf("/proc/self/task");
  RecordProperty("cycles", std::to_string(total));
  RecordProperty("heap_kb_after_warm_up", std::to_string(heapAfterWarmUp / 1024));
  RecordProperty("heap_kb_at_end", std::to_string(heapAtEnd / 1024));
  RecordProperty("rss_kb_at_end", std::to_string(zorva::testing::residentBytes() / 1024));
  RecordProperty("fds", std::to_string(fdsAfterWarmUp) + " -> " + std::to_string(fdsAtEnd));
  RecordProperty("threads", std::to_string(threadsAfterWarmUp) + " -> " + std::to_string(threadsAtEnd));

  EXPECT_LE(fdsAtEnd, fdsAfterWarmUp);
  EXPECT_LE(threadsAtEnd, threadsAfterWarmUp);
  const double grown = static_cast<double>(heapAtEnd) - static_cast<double>(heapAfterWarmUp);
  EXPECT_LT(grown, static_cast<double>(kHeapBytesPerCycle * (total - kWarmUpCycles) + kHeapSlackBytes))
      << "heap after " << kWarmUpCycles << " cycles " << heapAfterWarmUp << " B, after " << total << ": "
      << heapAtEnd << " B";
  client->release();
  xpal_vclock_run_until_idle();
}

}  // namespace
}  // namespace zorva::pyx::login_cycles
