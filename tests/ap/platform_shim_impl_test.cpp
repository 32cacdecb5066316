#include "ap/platform_shim_impl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ap/access_point_manager.h"
#include "ap/access_point_server_address.h"
#include "ap/ap_defaults.h"
#include "ap/service_environment.h"
#include "ap_client_fakes.h"
#include "ap_test_support.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/kv_store.h"
#include "fakes/scratch_dir.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

// A configured environment (fake transports, no resolver) and its shim.
class PlatformShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    xpal_kobj_rm(0, "/uw/pyx");
    dir_ = scratch_.path();
    store_ = std::make_shared<commons::KeyValueStore>();
    ASSERT_TRUE(store_->open(dir_ + "/cache.db"));
    setDefaultApAddresses({"127.0.0.1", "127.0.0.2"});
    setDefaultApSniDomain("ap.zorva.test");

    ServiceEnvironmentHost host;
    host.cacheStorage = [this] { return std::shared_ptr<commons::IKeyValueStore>(store_); };
    host.networkCollector = [](base::NetworkInfo& info) {
      info.ipv4Address = "127.0.0.1";
      info.networkType = 2;
      return true;
    };
    host.createPlatformShim = makePlatformShimFactory(
        PlatformShimImpl::Host{nullptr, [] { return std::string("9.9.9"); }, nullptr});
    host.createApTransportCreator = [](ServiceEnvironment&) -> std::unique_ptr<ApTransportCreator> {
      return std::make_unique<testing::FakeTransportCreator>();
    };
    env_ = std::make_unique<ServiceEnvironment>(std::move(host));
    const std::string appId = "app.test";
    ZorvaServiceConfigEx config;
    config.appId = appId.c_str();
    config.dataDirectory = dir_.c_str();
    onMain([&] {
      env_->prepare(config);
      env_->configure(config);
    });
    shim_ = dynamic_cast<PlatformShimImpl*>(env_->getPlatformShim().get());
    ASSERT_NE(shim_, nullptr);
  }

  void TearDown() override {
    onMain([&] {
      env_->cleanup();
      env_.reset();
    });
    commons::setConfigStoreEnvironment(nullptr);
    xpal_vclock_run_until_idle();
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    store_->close();
    store_.reset();
    setDefaultApAddresses({});
    setDefaultApSniDomain("");
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  zorva::testing::ScratchDir scratch_;  // removed with the fixture
  std::string dir_;
  std::shared_ptr<commons::KeyValueStore> store_;
  std::unique_ptr<ServiceEnvironment> env_;
  PlatformShimImpl* shim_ = nullptr;
};

TEST_F(PlatformShimTest, OneShotTimerFiresOnceAndRestartRearmsIt) {
  int fired = 0;
  transport::PlatformTimerPtr timer;
  onMain([&] { timer = shim_->CreateTimer([&] { ++fired; }, 300, false); });
  xpal_vclock_advance(299);
  EXPECT_EQ(fired, 0);
  xpal_vclock_advance(1);
  EXPECT_EQ(fired, 1);
  xpal_vclock_advance(1000);
  EXPECT_EQ(fired, 1);
  onMain([&] { timer->Restart(500); });
  xpal_vclock_advance(499);
  EXPECT_EQ(fired, 1);
  xpal_vclock_advance(1);
  EXPECT_EQ(fired, 2);
  onMain([&] { timer.reset(); });
}

TEST_F(PlatformShimTest, CancelledRepeatingTimerStartsAgain) {
  int fired = 0;
  transport::PlatformTimerPtr timer;
  onMain([&] { timer = shim_->CreateTimer([&] { ++fired; }, 100, true); });
  xpal_vclock_advance(250);
  EXPECT_EQ(fired, 2);
  onMain([&] { timer->Cancel(); });
  xpal_vclock_advance(1000);
  EXPECT_EQ(fired, 2);
  onMain([&] { timer->Start(); });
  xpal_vclock_advance(100);
  EXPECT_EQ(fired, 3);
  onMain([&] { timer.reset(); });
  xpal_vclock_advance(500);
  EXPECT_EQ(fired, 3);
}

TEST_F(PlatformShimTest, EachAccessPointHasItsOwnManagerUntilDestroyed) {
  IAccessPointClient* a = nullptr;
  IAccessPointClient* b = nullptr;
  onMain([&] {
    a = shim_->CreateAp();
    b = shim_->CreateAp();
  });
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(shim_->apCountForTest(), 2u);
  AccessPointManager* ma = shim_->apManagerForTest(a);
  ASSERT_NE(ma, nullptr);
  EXPECT_NE(ma, shim_->apManagerForTest(b));
  EXPECT_EQ(ma->GetSniDomain(), getApSniDomain());

  onMain([&] {
    transport::ShimApConfig config;
    config.ips = {"127.0.0.5"};
    config.defaultPorts = {9000};
    shim_->SetApConfig(a, config);
    shim_->InitializeApList(a, true);
  });
  // The configured address reached that manager's lists only.
  const auto& lists = *ma->serverLists();
  ASSERT_TRUE(lists.count(kApFamilyIpv4));
  bool found = false;
  for (const auto& [kind, list] : lists.at(kApFamilyIpv4)) {
    for (const auto& e : list->selectionForTest()) {
      found =
          found || (kind == kApServerDefault && ip::addressToString(e.address) == "127.0.0.5:9000");
    }
  }
  EXPECT_TRUE(found);

  bool destroyed = false;
  bool again = true;
  onMain([&] {
    destroyed = shim_->DestroyAp(a);
    again = shim_->DestroyAp(a);
    a->Release();
  });
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(again);
  EXPECT_EQ(shim_->apCountForTest(), 1u);
  EXPECT_NE(shim_->apManagerForTest(b), nullptr);
  onMain([&] {
    shim_->DestroyAp(b);
    b->Release();
  });
}

TEST_F(PlatformShimTest, SettingsAndTextsComeFromTheEnvironment) {
  EXPECT_EQ(shim_->GetSdkVersion(), "9.9.9");
  EXPECT_EQ(shim_->GetAppId(), "app.test");
  EXPECT_FALSE(shim_->GetInstallId().empty());
  EXPECT_TRUE(shim_->IsCryptoEnabled());
  EXPECT_FALSE(shim_->IsCertificateIgnored());
  EXPECT_TRUE(shim_->BindSocketToDevice(-1, "eth0"));
  onMain([&] { shim_->SetCachedServerCerts("certs"); });
  EXPECT_EQ(shim_->GetCachedServerCerts(), "certs");
  EXPECT_NE(shim_->GenerateUuid(), shim_->GenerateUuid());
  // No I/O engine: no sockets.
  EXPECT_EQ(shim_->CreateUdpSocket({}), nullptr);
  EXPECT_EQ(shim_->CreateServerAddress("not an address", 1), nullptr);
  auto endpoint = shim_->CreateServerAddress("127.0.0.1", 4000);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->Port(), 4000);
  EXPECT_EQ(endpoint->GetConnectionId(), 1u);
}

TEST_F(PlatformShimTest, NetworkNoticesReachTheTransportSide) {
  int typeChanges = 0;
  int notices = 0;
  base::SignalReceiver receiver;
  shim_->networkChanged.connect(&receiver, [&](bool, int, int) { ++typeChanges; });
  shim_->networkNotice.connect(&receiver, [&] { ++notices; });
  onMain([&] {
    env_->networkMonitor()->networkTypeChanged.emit(false, 2, 1);
    env_->networkMonitor()->networkChanged.emit();
  });
  EXPECT_EQ(typeChanges, 1);
  EXPECT_GE(notices, 1);
}

}  // namespace
}  // namespace zorva::ap
