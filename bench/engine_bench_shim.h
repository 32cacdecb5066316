// A transport platform for the benchmarks on the engine's own I/O: engine
// timers, UDP sockets and TCP connections, a plain logger, and neutral
// answers for everything the benchmarks never reach (access points, DNS,
// certificates, domain checks).
#ifndef ZP_BENCH_ENGINE_BENCH_SHIM_H
#define ZP_BENCH_ENGINE_BENCH_SHIM_H

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "commons/io/io_engine.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"

namespace zorva::bench {

// Gives the transport its timers and sockets from one borrowed engine. The remaining answers are
// constants that keep no state, so the logger is the only object the shim owns.
class EngineBenchShim : public ::transport::PlatformShim {
 public:
  explicit EngineBenchShim(zorva::commons::IoEngine& engine) : engine_(engine) {}
  ::transport::PlatformTimerPtr CreateTimer(std::function<void()> cb, uint32_t ms,
                                          bool repeat) override {
    // The timer is given only the engine's queue id, narrowed to int, while the sockets below take
    // the engine itself.
    return std::make_unique<::transport::EngineTimer>(static_cast<int>(engine_.queueId()),
                                                    std::move(cb), ms, repeat);
  }
  std::unique_ptr<::transport::PlatformUdpSocket> CreateUdpSocket(
      ::transport::UdpSocketCallbacks cb) override {
    // The socket also receives a pointer to this shim, so the shim must stay alive as long as the
    // socket may call back through it.
    return std::make_unique<::transport::EngineUdpSocket>(engine_, this, std::move(cb));
  }
  std::unique_ptr<::transport::PlatformTcpConnection> CreateTcpConnection(
      const std::string& ipText, uint16_t port, ::transport::TcpConnectionCallbacks cb) override {
    // The address is parsed here, before the connection exists; the UDP socket above is created
    // without one.
    return std::make_unique<::transport::EngineTcpConnection>(engine_, ::ip::parseAddress(ipText, port),
                                                            std::move(cb));
  }
  std::shared_ptr<::transport::ShimServerAddress> CreateServerAddress(const std::string& ipText,
                                                                    uint16_t port) override {
    return std::make_shared<::transport::EngineUdpProxyEndpoint>(ipText, port);
  }
  // Each call returns the same logger with shared ownership, so a caller may keep it after the
  // shim is gone.
  std::shared_ptr<::transport::PlatformLogger> GetLogger() override { return logger_; }
  zorva::ap::DomainChecker* GetDomainChecker() override { return nullptr; }
  std::string GetSdkVersion() override { return {}; }
  std::string GetAppId() override { return {}; }
  std::string GetInstallId() override { return {}; }
  std::string GetAreaName() override { return {}; }
  // errno belongs to the calling thread and later library calls may overwrite it, so ask on the
  // thread that failed and before doing anything else.
  int GetLastErrno() override { return errno; }
  bool IsCryptoEnabled() override { return true; }
  bool IsDomainLimited() override { return false; }
  // Reports success without touching the socket: no device is bound.
  bool BindSocketToDevice(int, const std::string&) override { return true; }
  // Neither the sender's address nor the bytes are looked at, so no packet is filtered out here.
  bool AcceptPacket(const ::ip::sockaddr_t&, const uint8_t*, size_t) override { return true; }
  std::string GetCachedServerCerts() override { return {}; }
  // The certificates are dropped, so the getter above still returns an empty string after a store.
  void SetCachedServerCerts(const std::string&) override {}
  bool IsCertificateIgnored() override { return false; }
  std::string GenerateUuid() override { return {}; }
  // CreateAp hands out null, so there is no client to destroy.
  bool DestroyAp(zorva::ap::IAccessPointClient*) override { return false; }
  void SetApConfig(zorva::ap::IAccessPointClient*, const ::transport::ShimApConfig&) override {}
  void InitializeApList(zorva::ap::IAccessPointClient*, bool) override {}
  zorva::ap::IAccessPointClient* CreateAp() override { return nullptr; }
  std::unique_ptr<::transport::ShimDnsQuery> CreateDnsResolver() override { return nullptr; }

 private:
  // Borrowed, not owned: the engine must outlive the shim.
  zorva::commons::IoEngine& engine_;
  std::shared_ptr<::transport::PlatformLogger> logger_ =
      std::make_shared<::transport::PlatformLogger>();
};

}  // namespace zorva::bench

#endif  // ZP_BENCH_ENGINE_BENCH_SHIM_H
