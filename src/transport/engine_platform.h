// The platform objects over the common services' I/O engine: timers on the
// engine's queue, UDP sockets over its udp_server, TCP connections over its
// tcp_client, and the UDP proxy endpoint record. A platform shim hands these
// out; each belongs to the engine's queue.
#ifndef ZP_TRANSPORT_ENGINE_PLATFORM_H
#define ZP_TRANSPORT_ENGINE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/platform_shim.h"

namespace zorva::base {
class XpalTimer;
}
namespace zorva::commons {
class IoEngine;
class tcp_client;
class udp_server;
}  // namespace zorva::commons

namespace transport {

// A timer on one queue, started at construction.
class EngineTimer final : public ShimTimer {
 public:
  EngineTimer(int queueId, std::function<void()> callback, uint32_t intervalMs, bool repeat);
  ~EngineTimer() override;

  // ShimTimer
  void Start() override;
  void Cancel() override;
  void Restart(uint32_t intervalMs) override;

 private:
  const int queue_;
  const bool repeat_;
  uint32_t interval_;
  // Shared so that a callback that drops its timer outlives its own run.
  std::shared_ptr<std::function<void()>> callback_;
  std::unique_ptr<zorva::base::XpalTimer> timer_;
};

// A UDP proxy server's record.
class EngineUdpProxyEndpoint final : public UdpProxyEndpoint {
 public:
  EngineUdpProxyEndpoint(const std::string& ip, uint16_t port);
  ~EngineUdpProxyEndpoint() override;

  // ShimServerAddress
  std::string GetText() const override { return text_; }
  void SetText(const std::string& text) override { text_ = text; }
  uint32_t GetConnectionId() const override;
  void SetConnectionId(uint32_t id) override;
  void MarkControl() override;
  void ClearControl() override;
  std::string AddressText() const override;
  uint16_t Port() const override;
  bool IsIdleFor(uint64_t ms) const override;
  zorva::commons::UdpRelayRecord* RawRecord() override { return record_.get(); }

 private:
  std::string text_;
  std::unique_ptr<zorva::commons::UdpRelayRecord> record_;
};

// A UDP socket over the engine's udp_server.
class EngineUdpSocket final : public PlatformUdpSocket {
 public:
  // `shim` (not owned, outlives the socket) binds to network interfaces.
  EngineUdpSocket(zorva::commons::IoEngine& engine, PlatformShim* shim,
                  UdpSocketCallbacks callbacks);
  ~EngineUdpSocket() override;

  // PlatformUdpSocket
  bool BindAny(int family) override;
  bool BindIp(int family, const std::string& ip) override;
  bool BindInterface(const std::string& name, int family) override;
  bool IsBound() const override;
  std::string LocalIp() const override;
  uint16_t LocalPort() const override;
  int SetBufferSize(int bytes) override;
  void SetTosPriority(bool on) override;
  void SetPortPolicy(std::shared_ptr<PortPolicy> policy) override;
  void SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint) override;
  int SendTo(const ip::sockaddr_t& to, const void* data, size_t length) override;
  int NativeHandle() const override;
  void FlagTrafficStats() override;

 private:
  PlatformShim* shim_;
  std::shared_ptr<UdpProxyEndpoint> endpoint_;
  std::unique_ptr<zorva::commons::udp_server> server_;
};

// A TCP connection over the engine's tcp_client. Keeps the bytes its
// consumer left unconsumed (at most kMaxHeldBytes; beyond that the
// connection fails).
class EngineTcpConnection final : public PlatformTcpConnection {
 public:
  static constexpr size_t kMaxHeldBytes = 16 * 1024 * 1024;

  EngineTcpConnection(zorva::commons::IoEngine& engine, const ip::sockaddr_t& remote,
                      TcpConnectionCallbacks callbacks);
  ~EngineTcpConnection() override;

  // PlatformTcpConnection
  void Connect() override;
  bool IsConnected() const override;
  int Send(const void* data, size_t length) override;
  bool LastSendWouldBlock() const override;
  void SetInactivityTimeout(int seconds) override;
  void FlagTrafficStats() override;

 private:
  void HandleConnect(bool ok);
  void HandleData(const uint8_t* data, size_t length);
  void HandleClose();
  void Fail();

  zorva::commons::IoEngine* engine_;
  TcpConnectionCallbacks callbacks_;
  std::unique_ptr<zorva::commons::tcp_client> client_;
  std::vector<uint8_t> held_;
  bool connecting_ = false;
  bool failed_ = false;
  // Cleared by the destructor: handlers learn that a callback destroyed the
  // connection.
  std::shared_ptr<bool> alive_;
  std::unique_ptr<zorva::base::XpalTimer> failTimer_;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_ENGINE_PLATFORM_H
