// The host services through which the transports, the proxies and the
// access-point clients reach the engine: timers, UDP sockets and TCP
// connections on the task queue, the logger, name resolution, a few texts and
// settings of the service environment, access-point clients, and notices of
// network changes. The service environment owns the one real shim and shares
// it with the transport facility; tests plug in their own.
//
// Threading: every object made here belongs to the shim's task queue (the
// xpal main queue); its callbacks run there and may destroy the object that
// called them.
#ifndef ZP_TRANSPORT_PLATFORM_SHIM_H
#define ZP_TRANSPORT_PLATFORM_SHIM_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/signal.h"

namespace zorva::commons {
class PortAllocator;
struct UdpRelayRecord;
}  // namespace zorva::commons

namespace zorva::ap {
class DomainChecker;
class IAccessPointClient;
}  // namespace zorva::ap

namespace transport {

class TransportFacility;

// The port picker a UDP socket asks for a local port when it binds without
// one; thread-safe.
using PortPolicy = zorva::commons::PortAllocator;

// ---- timers ----------------------------------------------------------------------------

// A started timer; dropping the handle cancels it (also inside its own
// callback).
class ShimTimer {
 public:
  virtual ~ShimTimer();
  // Arms the timer with its interval; re-arms a cancelled or running one
  // (a one-shot then expires `interval` ms from now).
  virtual void Start() = 0;
  // Disarms until the next Start or Restart; the timer object stays.
  virtual void Cancel() = 0;
  // Cancels, keeps `intervalMs` as the new interval and starts again.
  virtual void Restart(uint32_t intervalMs) = 0;
};
using PlatformTimerPtr = std::unique_ptr<ShimTimer>;

// ---- server address (the UDP proxy endpoint) -------------------------------------------

// One UDP proxy server: its address, a host text, a connection id (the
// user value), a control mark (the user flag) and the time of its last use.
// Shared by the proxy strategy and the sockets that send through it.
class UdpProxyEndpoint {
 public:
  virtual ~UdpProxyEndpoint();
  virtual std::string GetText() const = 0;
  virtual void SetText(const std::string& text) = 0;
  // Starts at 1.
  virtual uint32_t GetConnectionId() const = 0;
  virtual void SetConnectionId(uint32_t id) = 0;
  virtual void MarkControl() = 0;
  virtual void ClearControl() = 0;
  // The proxy server's IP text (no port) and port (host order).
  virtual std::string AddressText() const = 0;
  virtual uint16_t Port() const = 0;
  // True when more than `ms` milliseconds passed since the last use.
  virtual bool IsIdleFor(uint64_t ms) const = 0;
  // The record the UDP socket reads and writes; owned by the endpoint.
  virtual zorva::commons::UdpRelayRecord* RawRecord() = 0;
};

// ---- UDP socket ------------------------------------------------------------------------

struct UdpSocketCallbacks {
  // A datagram; `data` is valid during the call only.
  std::function<void(const ip::sockaddr_t& from, const uint8_t* data, size_t length)> onDatagram;
  // The socket failed; no datagram follows.
  std::function<void()> onError;
};

class PlatformUdpSocket {
 public:
  virtual ~PlatformUdpSocket();
  // Binds the wildcard address of `family` (AF_INET or AF_INET6).
  virtual bool BindAny(int family) = 0;
  // Binds `ip` (the wildcard address when empty).
  virtual bool BindIp(int family, const std::string& ip) = 0;
  // Binds to the network interface `name`.
  virtual bool BindInterface(const std::string& name, int family) = 0;
  virtual bool IsBound() const = 0;
  // Empty for an unset address.
  virtual std::string LocalIp() const = 0;
  virtual uint16_t LocalPort() const = 0;
  // Receive and send buffer: 0 or a negative system error (-105: no buffer
  // space).
  virtual int SetBufferSize(int bytes) = 0;
  // Type of service 160 (on) or 0.
  virtual void SetTosPriority(bool on) = 0;
  virtual void SetPortPolicy(std::shared_ptr<PortPolicy> policy) = 0;
  // Datagrams go through that proxy from now on; empty: directly.
  virtual void SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint) = 0;
  // Bytes sent, or negative.
  virtual int SendTo(const ip::sockaddr_t& to, const void* data, size_t length) = 0;
  // -1 when not bound.
  virtual int NativeHandle() const = 0;
  // Counts the socket's bytes in the I/O engine's flagged totals as well.
  virtual void FlagTrafficStats() = 0;
};

// ---- TCP connection --------------------------------------------------------------------

struct TcpConnectionCallbacks {
  // The connect finished (true) or failed (false); reported once.
  std::function<void(bool ok)> onConnected;
  // Received bytes (valid during the call only); returns how many were
  // consumed. The connection keeps the rest and offers it again, with more
  // bytes, on the next read.
  std::function<size_t(const uint8_t* data, size_t length)> onData;
  // The established connection failed or the peer closed it.
  std::function<void()> onError;
  // A send refused because it would block can be retried.
  std::function<void()> onWritable;
};

class PlatformTcpConnection {
 public:
  virtual ~PlatformTcpConnection();
  // Starts connecting; the outcome arrives as onConnected, never inside this
  // call.
  virtual void Connect() = 0;
  virtual bool IsConnected() const = 0;
  // 0 when every byte was handed to the socket, -1 otherwise.
  virtual int Send(const void* data, size_t length) = 0;
  // The last refused send failed because it would block.
  virtual bool LastSendWouldBlock() const = 0;
  // The connection closes when idle for longer (seconds).
  virtual void SetInactivityTimeout(int seconds) = 0;
  virtual void FlagTrafficStats() = 0;
};

// ---- logger ----------------------------------------------------------------------------

// printf-style lines with the levels 0 debug, 1 info, 2 warning, 3 error.
class PlatformLogger {
 public:
  PlatformLogger() = default;
  virtual ~PlatformLogger();
  PlatformLogger(const PlatformLogger&) = delete;
  PlatformLogger& operator=(const PlatformLogger&) = delete;

  void SetEnabled(int enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_ != 0; }
  // Formats and writes the line while the logger is enabled. Lines longer
  // than 4095 bytes are cut.
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 protected:
  // Writes one formatted line. Default: the central log call (0 debug, 1
  // info, 2 warning, 3 error, anything else info).
  virtual void Write(int level, const char* text);

 private:
  int enabled_ = 1;
};

// The name the access-point side uses; the transport code forward-declares
// UdpProxyEndpoint.
using ShimServerAddress = UdpProxyEndpoint;

// ---- name resolution -------------------------------------------------------------------

struct ResolveRequest {
  std::string host;
  // Passed through to the environment's resolution; its meaning is the
  // resolver's.
  int option = 0;
  // Runs on the task queue: error 0 and the IP texts on success, a non-zero
  // error or no address on failure.
  std::function<void(int error, const std::vector<std::string>& addresses)> callback;
};

// One name query at a time: a second Resolve cancels the first. Destroying
// the query abandons a pending request without a callback.
class ShimDnsQuery {
 public:
  virtual ~ShimDnsQuery();
  // Returns at once; a request the configuration forbids never calls back.
  virtual void Resolve(ResolveRequest request) = 0;
};

// ---- access points ---------------------------------------------------------------------

// Server lists handed to PlatformShim::SetApConfig. Empty port lists keep
// the access-point defaults.
struct ShimApConfig {
  std::vector<std::string> ips;
  std::vector<std::string> tlsIps;
  std::vector<std::string> domains;
  std::vector<std::string> tlsDomains;
  std::vector<std::string> ipv6Domains;
  std::vector<uint16_t> defaultPorts;
  std::vector<uint16_t> nytPorts;
  std::vector<uint16_t> tlsPorts;
  // While not empty, requests go to these addresses with `dnsPort`.
  std::vector<std::string> dnsAddresses;
  uint16_t dnsPort = 0;
};

// ---- the shim --------------------------------------------------------------------------

class PlatformShim {
 public:
  PlatformShim() = default;
  virtual ~PlatformShim();
  PlatformShim(const PlatformShim&) = delete;
  PlatformShim& operator=(const PlatformShim&) = delete;

  // A started timer on the task queue: with `repeat` the callback runs every
  // `intervalMs` until the handle is dropped, otherwise once after it; 0 runs
  // it at the next turn of the queue.
  virtual PlatformTimerPtr CreateTimer(std::function<void()> callback, uint32_t intervalMs,
                                       bool repeat) = 0;
  // An unbound UDP socket.
  virtual std::unique_ptr<PlatformUdpSocket> CreateUdpSocket(UdpSocketCallbacks callbacks) = 0;
  // A TCP connection to (`ip`, `port`), not yet connecting. Null when the
  // address does not parse.
  virtual std::unique_ptr<PlatformTcpConnection> CreateTcpConnection(
      const std::string& ip, uint16_t port, TcpConnectionCallbacks callbacks) = 0;
  // Null when the address does not parse.
  virtual std::shared_ptr<ShimServerAddress> CreateServerAddress(const std::string& ip,
                                                                 uint16_t port) = 0;
  virtual std::shared_ptr<PlatformLogger> GetLogger() = 0;
  // The environment's domain checker; null when it has none.
  virtual zorva::ap::DomainChecker* GetDomainChecker() = 0;
  virtual std::string GetSdkVersion() = 0;
  virtual std::string GetAppId() = 0;
  virtual std::string GetInstallId() = 0;
  virtual std::string GetAreaName() = 0;
  // The calling thread's errno.
  virtual int GetLastErrno() = 0;
  virtual bool IsCryptoEnabled() = 0;
  // The environment's domain-limit setting.
  virtual bool IsDomainLimited() = 0;
  // True; the socket is handed to the host's audio session when it has one.
  virtual bool BindSocketToDevice(int fd, const std::string& interfaceName) = 0;
  // Asked before every received datagram is delivered.
  virtual bool AcceptPacket(const ip::sockaddr_t& from, const uint8_t* data, size_t length) = 0;
  // The universal transport's cached server certificates.
  virtual std::string GetCachedServerCerts() = 0;
  virtual void SetCachedServerCerts(const std::string& bytes) = 0;
  // The environment's ignore-certificate setting.
  virtual bool IsCertificateIgnored() = 0;
  virtual std::string GenerateUuid() = 0;
  // Access-point clients: CreateAp makes one with its own access-point
  // manager and server list (null when that cannot be made); the caller
  // owns the client and releases it after DestroyAp, which drops the
  // manager and list kept for it (false for an unknown client).
  // The caller took a client of CreateAp into use; the shim keeps nothing
  // for it.
  virtual void RegisterAp(zorva::ap::IAccessPointClient* client) { (void)client; }
  virtual bool DestroyAp(zorva::ap::IAccessPointClient* client) = 0;
  virtual void SetApConfig(zorva::ap::IAccessPointClient* client, const ShimApConfig& config) = 0;
  virtual void InitializeApList(zorva::ap::IAccessPointClient* client, bool force) = 0;
  virtual zorva::ap::IAccessPointClient* CreateAp() = 0;
  // A query owned by the caller.
  virtual std::unique_ptr<ShimDnsQuery> CreateDnsResolver() = 0;

  // (IPv6-preference flag, old network type, new network type), emitted when
  // the host reports a network change.
  zorva::base::Signal<bool, int, int> networkChanged;
  // A second notice without arguments.
  zorva::base::Signal<> networkNotice;
  // (kind, interface names, VPN status) when the host's interfaces change.
  zorva::base::Signal<int, std::set<std::string>, int> interfacesChanged;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_PLATFORM_SHIM_H
