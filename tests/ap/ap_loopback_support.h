// Shared pieces of the access-point users' loopback tests: a platform shim on
// the I/O engine, the shared fake access point, and a fixture that owns a
// real access-point manager whose transports reach that fake over loopback.
//
// Network I/O runs in real time; timers run on the virtual clock. Every call
// into the library runs on the main queue (onMain).
#ifndef ZP_TESTS_AP_AP_LOOPBACK_SUPPORT_H
#define ZP_TESTS_AP_AP_LOOPBACK_SUPPORT_H

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/access_point_client.h"
#include "ap/access_point_manager.h"
#include "ap/ap_transport_creator.h"
#include "ap/transport_facility_view.h"
#include "ap_client_fakes.h"
#include "ap_test_support.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "fakes/fake_access_point.h"
#include "fakes/packet_server.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap::testing {

// The shared fake access point, under the names these tests use.
inline const std::string& kLoopbackWanIp = zorva::testing::kFakeApLoopbackWanIp;
using LoopbackApAnswer = zorva::testing::FakeApAnswer;
using LoopbackAccessPoint = zorva::testing::FakeAccessPoint;

// Timers and sockets of the I/O engine on the main queue; nothing else.
class LoopbackApShim : public transport::PlatformShim {
 public:
  explicit LoopbackApShim(commons::IoEngine& engine,
                          std::shared_ptr<transport::PlatformLogger> logger =
                              std::make_shared<transport::PlatformLogger>())
      : engine_(engine), logger_(std::move(logger)) {}

  transport::PlatformTimerPtr CreateTimer(std::function<void()> callback, uint32_t intervalMs,
                                          bool repeat) override {
    return std::make_unique<transport::EngineTimer>(static_cast<int>(engine_.queueId()),
                                                    std::move(callback), intervalMs, repeat);
  }
  std::unique_ptr<transport::PlatformUdpSocket> CreateUdpSocket(
      transport::UdpSocketCallbacks callbacks) override {
    return std::make_unique<transport::EngineUdpSocket>(engine_, this, std::move(callbacks));
  }
  std::unique_ptr<transport::PlatformTcpConnection> CreateTcpConnection(
      const std::string& ipText, uint16_t port,
      transport::TcpConnectionCallbacks callbacks) override {
    const ip::sockaddr_t remote = ip::parseAddress(ipText, port);
    if (ip::socketAddressLength(remote) == 0) return nullptr;
    return std::make_unique<transport::EngineTcpConnection>(engine_, remote, std::move(callbacks));
  }
  std::shared_ptr<transport::ShimServerAddress> CreateServerAddress(const std::string& ipText,
                                                                    uint16_t port) override {
    return std::make_shared<transport::EngineUdpProxyEndpoint>(ipText, port);
  }
  std::shared_ptr<transport::PlatformLogger> GetLogger() override { return logger_; }
  DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return "test"; }
  std::string GetAppId() override { return "identity-b"; }
  std::string GetInstallId() override { return "identity-a"; }
  std::string GetAreaName() override { return "GLOBAL"; }
  int GetLastErrno() override { return errno; }
  bool IsCryptoEnabled() override { return true; }
  bool IsDomainLimited() override { return false; }
  bool BindSocketToDevice(int, const std::string&) override { return true; }
  bool AcceptPacket(const ip::sockaddr_t&, const uint8_t*, size_t) override { return true; }
  std::string GetCachedServerCerts() override { return {}; }
  void SetCachedServerCerts(const std::string&) override {}
  bool IsCertificateIgnored() override { return false; }
  std::string GenerateUuid() override { return "00000000000040008000000000000000"; }
  bool DestroyAp(IAccessPointClient*) override { return false; }
  void SetApConfig(IAccessPointClient*, const transport::ShimApConfig&) override {}
  void InitializeApList(IAccessPointClient*, bool) override {}
  IAccessPointClient* CreateAp() override { return nullptr; }
  std::unique_ptr<transport::ShimDnsQuery> CreateDnsResolver() override { return nullptr; }

 private:
  commons::IoEngine& engine_;
  std::shared_ptr<transport::PlatformLogger> logger_;
};

inline std::string packedText(const ::commons::packet& p) {
  const std::vector<uint8_t> bytes = packedBytes(p);
  return std::string(bytes.begin(), bytes.end());
}

// A real access-point manager on the main queue whose UDP base list holds
// the fake access point; request clients it makes send over UDP only.
class ApLoopbackFixture : public ::testing::Test {
 protected:
  ApLoopbackFixture() = default;
  // A long run passes options that keep the access point from recording
  // every request (record_limit 0).
  explicit ApLoopbackFixture(zorva::testing::PacketServer::Options apOptions) : ap_(std::move(apOptions)) {}

  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    onMain([&] {
      engine_ = std::make_unique<commons::IoEngine>();
      shim_ = std::make_shared<LoopbackApShim>(*engine_);
      facility_ = std::make_unique<transport::TransportFacility>(shim_);
      view_ = std::make_unique<TransportFacilityApView>(facility_.get());
      creator_ = std::make_unique<ApTransportCreatorImpl>(makeQueueTimerFactory(), view_.get(),
                                                          "server.test");
      manager_ = std::make_unique<AccessPointManager>(creator_.get(), ApManagerConfig{});
      manager_->SetLinkType(0);
      manager_->AddBase({ap_.server().host()}, {ap_.server().udpPort()}, kApServerDefault);
      ipstack_.stack = kIpStackV4;
    });
  }
  void TearDown() override {
    onMain([&] { releaseUsers(); });
    xpal_vclock_run_until_idle();
    onMain([&] {
      manager_.reset();
      creator_.reset();
      view_.reset();
      facility_.reset();
    });
    xpal_vclock_run_until_idle();
    onMain([&] {
      shim_.reset();
      engine_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Drops what the test built on the manager; runs on the main queue.
  virtual void releaseUsers() {}

  // A request client of the manager (rate-limiter key `limiterKey`) that
  // asks over UDP only.
  ApClientPtr createClient(IAccessPointVisitor* visitor, const std::string& sid,
                           uint16_t limiterKey = 0) {
    ApClientPtr client = manager_->CreateClient(visitor, &ipstack_, "app.test", sid, limiterKey);
    if (client) client->SetCustomRequestPolicy(100, 1, 0, 1, 0);
    return client;
  }

  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  static bool waitOnMain(const std::function<bool()>& pred) {
    return zorva::testing::waitFor([&] {
      bool result = false;
      onMain([&] { result = pred(); });
      return result;
    });
  }

  // Polls `pred` on the main queue, moving the virtual clock `stepMs` a
  // turn while loopback I/O runs in real time; false once `limitMs` of
  // virtual time passed without it.
  static bool pump(const std::function<bool()>& pred, uint64_t limitMs = 20000, uint64_t stepMs = 2) {
    for (uint64_t moved = 0;; moved += stepMs) {
      bool v = false;
      onMain([&] { v = pred(); });
      if (v) return true;
      if (moved >= limitMs) return false;
      zorva::testing::waitFor([] { return false; }, std::chrono::milliseconds(1));
      xpal_vclock_advance(stepMs);
    }
  }

  LibraryLogCapture logs_;
  LoopbackAccessPoint ap_;
  std::unique_ptr<commons::IoEngine> engine_;
  std::shared_ptr<LoopbackApShim> shim_;
  std::unique_ptr<transport::TransportFacility> facility_;
  std::unique_ptr<TransportFacilityApView> view_;
  std::unique_ptr<ApTransportCreatorImpl> creator_;
  std::unique_ptr<AccessPointManager> manager_;
  FakeIpstack ipstack_;
};

}  // namespace zorva::ap::testing

#endif  // ZP_TESTS_AP_AP_LOOPBACK_SUPPORT_H
