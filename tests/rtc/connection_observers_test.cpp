#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "connection_doubles.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/engine_environment.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

using testing::ConnectionCallLog;
using testing::RecordingCallContext;

class ObserversEnvironment : public IEngineEnvironment {
 public:
  explicit ObserversEnvironment(ConnectionCallLog& log) : log_(log) {}
  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t id) override {
    return connection::parameterVfsIdManager().getVfsId(static_cast<int>(id));
  }
  std::string workingDirectory() override { return {}; }
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return nullptr; }
  void setReportType(int) override {}
  int publicProxyType() override { return 0; }
  std::unique_ptr<IEngineCallContext> createCallContext(RtcContext&) override {
    auto call = std::make_unique<RecordingCallContext>(log_);
    lastCall = call.get();
    return call;
  }
  RecordingCallContext* lastCall = nullptr;
  std::string errorDescription(int) override { return {}; }
  commons::IDiagSvr* diagService() override { return nullptr; }

 private:
  ConnectionCallLog& log_;
};

class ObservedConnection final : public RtcConnectionImpl {
 public:
  using RtcConnectionImpl::RtcConnectionImpl;
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

struct RecordingNetworkObserver : INetworkObserver {
  std::vector<int> uplinks;
  std::vector<std::string> downlinks;
  void onUplinkInfoChanged(const UplinkNetworkInfo& info) override { uplinks.push_back(info.value); }
  void onDownlinkInfoChanged(const DownlinkNetworkInfo& info) override {
    std::string text = std::to_string(info.a) + "," + std::to_string(info.peerCount);
    for (int i = 0; i < info.peerCount; ++i) text += std::string(",") + info.peers[i].userId;
    downlinks.push_back(text);
  }
};

int gFirstDeleterCalls = 0;
int gSecondDeleterCalls = 0;
void firstDeleter(INetworkObserver*) { ++gFirstDeleterCalls; }
void secondDeleter(INetworkObserver*) { ++gSecondDeleterCalls; }

// A deleter that unregisters another observer from inside its call.
RtcConnectionImpl* gReentrantConnection = nullptr;
INetworkObserver* gReentrantOther = nullptr;
void reentrantDeleter(INetworkObserver*) {
  gReentrantConnection->unregisterNetworkObserverInternal(gReentrantOther);
}

class RtcConnectionObservers : public ::testing::Test {
 protected:
  static constexpr int kId = 6400;

  void SetUp() override {
    gFirstDeleterCalls = 0;
    gSecondDeleterCalls = 0;
    xpal_vclock_enable(5000, 1700000000000);
    service_ = service::ZorvaService::acquire();
    ASSERT_NE(service_, nullptr);
    setEngineEnvironment(&env_);
    onMain([this] {
      conn_ = std::make_unique<ObservedConnection>(kId, 1);
      service_->registerConnection(kId, conn_.get());
      conn_->initializeEx(serviceConfig_, RtcConnectionConfigurationEx{});
    });
  }
  void TearDown() override {
    onMain([this] { conn_.reset(); });
    setEngineEnvironment(nullptr);
    service::ZorvaService::releaseService();
    xpal_vclock_disable();
  }
  template <typename Fn>
  void onMain(Fn fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }

  ConnectionCallLog log_;
  ObserversEnvironment env_{log_};
  service::ZorvaService* service_ = nullptr;
  ap::ZorvaServiceConfiguration serviceConfig_;
  std::unique_ptr<ObservedConnection> conn_;
};

TEST_F(RtcConnectionObservers, RegistrationKeepsTheFirstDeleterAndUnknownRemovalCallsNone) {
  RecordingNetworkObserver a;
  RecordingNetworkObserver never;
  EXPECT_EQ(conn_->registerNetworkObserver(nullptr, nullptr, 0), -2);
  EXPECT_EQ(conn_->unregisterNetworkObserver(nullptr), -2);
  base::XpalAres ares;
  EXPECT_EQ(conn_->registerNetworkObserver(&a, &firstDeleter, ares.id()), 0);
  xpal_vclock_run_until_idle();
  int64_t count = 0;
  EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(conn_->registerNetworkObserver(&a, &secondDeleter, 0), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(conn_->unregisterNetworkObserver(&never), 1);
  EXPECT_EQ(gFirstDeleterCalls + gSecondDeleterCalls, 0);
  EXPECT_EQ(conn_->unregisterNetworkObserver(&a), 0);
  EXPECT_EQ(gFirstDeleterCalls, 1);
  EXPECT_EQ(gSecondDeleterCalls, 0);
}

TEST_F(RtcConnectionObservers, DestroyingTheConnectionCallsEveryDeleter) {
  RecordingNetworkObserver a;
  onMain([&] { conn_->registerNetworkObserverInternal(&a, &firstDeleter); });
  onMain([this] { conn_.reset(); });
  EXPECT_EQ(gFirstDeleterCalls, 1);
}

TEST_F(RtcConnectionObservers, DeleterUnregisteringInsideItsCallIsSafe) {
  RecordingNetworkObserver a;
  RecordingNetworkObserver b;
  gReentrantConnection = conn_.get();
  gReentrantOther = &b;
  onMain([&] {
    conn_->registerNetworkObserverInternal(&a, &reentrantDeleter);
    conn_->registerNetworkObserverInternal(&b, &secondDeleter);
    EXPECT_EQ(conn_->unregisterNetworkObserverInternal(&a), 1);
  });
  EXPECT_EQ(gSecondDeleterCalls, 1);
  onMain([&] { EXPECT_EQ(conn_->unregisterNetworkObserverInternal(&b), 0); });
}

TEST_F(RtcConnectionObservers, SameAllocationValueNotifiesOnce) {
  RecordingNetworkObserver a;
  onMain([&] {
    conn_->registerNetworkObserverInternal(&a, nullptr);
    unsigned int v = 300;
    conn_->onAllocationValue(v);
    conn_->onAllocationValue(v);
    unsigned int w = 400;
    conn_->onAllocationValue(w);
    int direct = 7;
    conn_->onNetworkValue(direct);
  });
  EXPECT_EQ(a.uplinks, (std::vector<int>{300, 400, 7}));
  onMain([&] { conn_->unregisterNetworkObserverInternal(&a); });
}

TEST_F(RtcConnectionObservers, AllocationLimitsAndConnectedState) {
  conn_->OnAllocationLimitedUpdated(500000, 100000);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(conn_->lowerBandwidthLimitForTest(), 130000);
  EXPECT_EQ(conn_->upperBandwidthLimitForTest(), 650000);
  EXPECT_EQ(log_.calls.back(), "emitBandwidthLimit(130000,650000)");
  log_.calls.clear();
  onMain([&] { conn_->setConnectionState(kConnectionStateConnected); });
  EXPECT_EQ(log_.calls, std::vector<std::string>{"emitBandwidthLimit(130000,650000)"});
  EXPECT_EQ(conn_->firstConnectedTickForTest(), 5000u);
  EXPECT_TRUE(conn_->isConnected());
}

TEST_F(RtcConnectionObservers, DownlinkRecordIsCopiedAndBadCountsGiveNoEntries) {
  RecordingNetworkObserver a;
  std::string id = "user-1";
  PeerDownlinkInfo peers[2] = {{id.c_str(), 1, 2, 3}, {nullptr, 4, 5, 6}};
  onMain([&] {
    conn_->registerNetworkObserverInternal(&a, nullptr);
    conn_->notifyDownlinkInfo(DownlinkNetworkInfo{9, 0, 0, peers, 2});
    conn_->notifyDownlinkInfo(DownlinkNetworkInfo{8, 0, 0, peers, -3});
    conn_->notifyDownlinkInfo(DownlinkNetworkInfo{7, 0, 0, nullptr, 5});
  });
  EXPECT_EQ(a.downlinks, (std::vector<std::string>{"9,2,user-1,", "8,0", "7,0"}));
  // The copy owns its texts.
  DownlinkInfoCopy copy(DownlinkNetworkInfo{1, 0, 0, peers, 1});
  id.assign("changed");
  EXPECT_STREQ(copy.record().peers[0].userId, "user-1");
  onMain([&] { conn_->unregisterNetworkObserverInternal(&a); });
}

TEST_F(RtcConnectionObservers, OwnStreamStatePassesOnlyWithItsFlag) {
  ASSERT_NE(env_.lastCall, nullptr);
  env_.lastCall->accounts[77] = "me";
  env_.lastCall->localAccount = "me";
  std::vector<std::string> seen;
  ReceivePacketHandler handler;
  handler.onStreamState = [&seen](const RemoteStreamStateRecord& r) {
    seen.push_back(std::to_string(r.uid) + (r.flag ? "+" : "-"));
  };
  conn_->subscribeReceivePacketHandler(std::move(handler));
  xpal_vclock_run_until_idle();
  onMain([&] {
    conn_->onRemoteStreamState({77, false});
    conn_->onRemoteStreamState({77, true});
    conn_->onRemoteStreamState({78, false});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"77+", "78-"}));
  // Once the call knows the local uid it is cached and compared directly.
  env_.lastCall->localUid = 5;
  onMain([&] {
    EXPECT_TRUE(conn_->isOwnUid(5));
    EXPECT_FALSE(conn_->isOwnUid(6));
  });
}

// A replacement during media: the listeners see the old handler until the
// swap runs on the main queue, and the old one is deleted there.
TEST_F(RtcConnectionObservers, HandlerIsSwappedOnTheMainQueue) {
  std::vector<std::string> seen;
  auto oldAlive = std::make_shared<int>(0);
  std::weak_ptr<int> watchOld = oldAlive;
  ReceivePacketHandler first;
  first.onVideoInfo = [&seen, keep = std::move(oldAlive)](uint32_t, int, int, int, int) {
    seen.push_back("old");
  };
  conn_->subscribeReceivePacketHandler(std::move(first));
  xpal_vclock_run_until_idle();
  onMain([&] {
    ReceivePacketHandler second;
    second.onVideoInfo = [&seen](uint32_t, int, int, int, int) { seen.push_back("new"); };
    conn_->subscribeReceivePacketHandler(std::move(second));
    conn_->onRemoteVideo(1, 0, 0, 0, 0);
    EXPECT_FALSE(watchOld.expired());
  });
  EXPECT_TRUE(watchOld.expired());
  onMain([&] { conn_->onRemoteVideo(1, 0, 0, 0, 0); });
  conn_->unsubscribeReceivePacketHandler();
  xpal_vclock_run_until_idle();
  onMain([&] { conn_->onRemoteVideo(1, 0, 0, 0, 0); });
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "new"}));
}

int gConnectionDeleterCalls = 0;
void connectionDeleter(IRtcConnectionObserver*) { ++gConnectionDeleterCalls; }

struct QualityObserver : IRtcConnectionObserver {
  std::vector<int> qualities;
  void onLastmileQuality(int quality) override { qualities.push_back(quality); }
};

TEST_F(RtcConnectionObservers, ConnectionObserversLiveInTheEventProxy) {
  gConnectionDeleterCalls = 0;
  QualityObserver o;
  EXPECT_EQ(conn_->registerObserver(nullptr, nullptr, 0), -2);
  EXPECT_EQ(conn_->unregisterObserver(nullptr), -2);
  base::XpalAres ares;
  EXPECT_EQ(conn_->registerObserver(&o, &connectionDeleter, ares.id()), 0);
  EXPECT_EQ(conn_->registerObserver(&o, nullptr, 0), 0);
  xpal_vclock_run_until_idle();
  int64_t result = -1;
  EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &result));
  EXPECT_EQ(result, 0);
  // One entry, with the first deleter.
  EXPECT_EQ(conn_->unregisterObserver(&o), 0);
  EXPECT_EQ(gConnectionDeleterCalls, 1);
  EXPECT_EQ(conn_->unregisterObserver(&o), 0);
  EXPECT_EQ(gConnectionDeleterCalls, 1);
}

}  // namespace
}  // namespace zorva::rtc
