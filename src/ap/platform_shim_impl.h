// The platform shim the service environment owns: timers on the main queue,
// sockets of the I/O engine, the logger, the environment's domain checker,
// DNS, identity texts and settings of the environment, and access-point
// clients each with their own manager and server list. It also installs the
// network libraries' log hook and relays the network monitor's notices to the
// observers the transport code registers. Log tag "[SHIM]".
//
// Main queue only; the environment outlives the shim.
#ifndef ZP_AP_PLATFORM_SHIM_IMPL_H
#define ZP_AP_PLATFORM_SHIM_IMPL_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/signal.h"
#include "transport/platform_shim.h"

namespace zorva::commons {
class IoEngine;
}

namespace zorva::ap {

class AccessPointManager;
class ApBase;
class ServiceEnvironment;

class PlatformShimImpl : public transport::PlatformShim, public base::SignalReceiver {
 public:
  // What the shim takes from the service object.
  struct Host {
    // Borrowed, outlives the shim; null: no sockets.
    commons::IoEngine* engine = nullptr;
    std::function<std::string()> sdkVersion;
    // Hands a socket to the host's audio session (fd, interface name);
    // unset when there is none.
    std::function<void(int fd, const std::string& name)> deviceBinder;
  };

  // `environment` is borrowed and outlives the shim.
  PlatformShimImpl(ServiceEnvironment& environment, Host host);
  ~PlatformShimImpl() override;

  // ---- transport::PlatformShim ----
  transport::PlatformTimerPtr CreateTimer(std::function<void()> callback, uint32_t intervalMs,
                                          bool repeat) override;
  std::unique_ptr<transport::PlatformUdpSocket> CreateUdpSocket(
      transport::UdpSocketCallbacks callbacks) override;
  std::unique_ptr<transport::PlatformTcpConnection> CreateTcpConnection(
      const std::string& ip, uint16_t port, transport::TcpConnectionCallbacks callbacks) override;
  std::shared_ptr<transport::ShimServerAddress> CreateServerAddress(const std::string& ip,
                                                                    uint16_t port) override;
  std::shared_ptr<transport::PlatformLogger> GetLogger() override { return logger_; }
  DomainChecker* GetDomainChecker() override;
  std::string GetSdkVersion() override;
  std::string GetAppId() override;
  std::string GetInstallId() override;
  std::string GetAreaName() override;
  int GetLastErrno() override;
  bool IsCryptoEnabled() override;
  bool IsDomainLimited() override;
  bool BindSocketToDevice(int fd, const std::string& interfaceName) override;
  bool AcceptPacket(const ip::sockaddr_t&, const uint8_t*, size_t) override { return true; }
  std::string GetCachedServerCerts() override;
  void SetCachedServerCerts(const std::string& bytes) override;
  bool IsCertificateIgnored() override;
  std::string GenerateUuid() override;
  bool DestroyAp(IAccessPointClient* client) override;
  void SetApConfig(IAccessPointClient* client, const transport::ShimApConfig& config) override;
  void InitializeApList(IAccessPointClient* client, bool force) override;
  IAccessPointClient* CreateAp() override;
  std::unique_ptr<transport::ShimDnsQuery> CreateDnsResolver() override;

  size_t apCountForTest() const { return aps_.size(); }
  AccessPointManager* apManagerForTest(IAccessPointClient* client) const;

 private:
  struct ApEntry {
    std::unique_ptr<AccessPointManager> manager;
    std::unique_ptr<ApBase> base;
    ~ApEntry();
    ApEntry();
    ApEntry(ApEntry&&) noexcept;
  };

  void OnNetworkTypeChanged(bool flag, int oldType, int newType);
  void OnNetworkChanged();
  void OnInterfacesChanged(int kind, const std::set<std::string>& names, int vpn);

  ServiceEnvironment& environment_;
  const Host host_;
  std::map<IAccessPointClient*, ApEntry> aps_;
  std::shared_ptr<transport::PlatformLogger> logger_;
};

// The environment host's factory of the shim.
std::function<std::shared_ptr<transport::PlatformShim>(ServiceEnvironment&)>
makePlatformShimFactory(PlatformShimImpl::Host host);

}  // namespace zorva::ap

#endif  // ZP_AP_PLATFORM_SHIM_IMPL_H
