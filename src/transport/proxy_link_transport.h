// A transport tunnelled as one channel of the cloud TCP proxy client, in
// stream mode (a byte stream to one remote) or datagram mode (datagrams to
// one remote), and the two interfaces between channels and that client.
//
// Threading: the platform's task queue, like the proxy client.
#ifndef ZP_TRANSPORT_PROXY_LINK_TRANSPORT_H
#define ZP_TRANSPORT_PROXY_LINK_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/network_transport.h"

namespace transport {

// What the proxy client tells one channel user.
class ITcpProxyLinkUser {
 public:
  virtual ~ITcpProxyLinkUser();
  // The channel is linked under `linkId`.
  virtual void OnLinkReady(uint16_t linkId) = 0;
  virtual void OnLinkClosed() = 0;
  virtual void OnProxyLoggedIn() = 0;
  // The client lost its proxy server; the provider must not be used again.
  virtual void OnProxyDisconnected() = 0;
  // Bytes of the channel (valid during the call only); returns how many
  // were consumed.
  virtual int OnData(const char* data, size_t length) = 0;
  // The client is being destroyed; the provider must not be used again.
  virtual void OnProxyDestroyed() = 0;
};

// What the proxy client offers its channel users.
class ITcpProxyChannelProvider {
 public:
  enum Kind : uint32_t { kUdpChannel = 0, kTcpChannel = 1 };

  virtual ~ITcpProxyChannelProvider();
  // Asks for a channel of `kind` to `remote`; the answer arrives as
  // OnLinkReady or OnLinkClosed.
  virtual bool CreateChannel(ITcpProxyLinkUser* user, uint32_t kind,
                             const ip::sockaddr_t& remote) = 0;
  virtual bool RemoveUser(uint32_t kind, ITcpProxyLinkUser* user) = 0;
  virtual int SendUdp(uint16_t link, const ip::sockaddr_t& to, const char* data, size_t length) = 0;
  virtual int SendTcp(uint16_t link, const char* data, size_t length) = 0;
  virtual int GetTransportHandle() = 0;
  virtual uint64_t GetLastSendTime() = 0;
  virtual std::string GetJoinText() = 0;
};

// Link type 4 (stream) or 3 (datagram). Release deletes at once.
//
// Send: kSendNoProxyLink without provider or link; otherwise the provider's
// result.
class ProxyLinkTransport final : public INetworkTransport, public ITcpProxyLinkUser {
 public:
  // `provider` (not owned) stays valid until it reports OnProxyDisconnected
  // or OnProxyDestroyed.
  ProxyLinkTransport(INetworkTransportObserver* observer, ITcpProxyChannelProvider* provider,
                     int streamFlag);

  bool isStream() const { return stream_ != 0; }

  // INetworkTransport
  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) override;
  int ConnectWithEarlyData(const ip::sockaddr_t&, std::span<const uint8_t>) override { return 0; }
  void FlagTrafficStats() override {}
  int SendPacket(const commons::packet& p) override;
  int SendPacketOnStream(const commons::packet&) override { return 0; }
  int Send(const void* data, size_t length) override;
  bool HasEarlyData() const override { return false; }
  void SetIdleTimeout(int) override {}
  bool IsConnected() const override { return connected_ && provider_ != nullptr; }
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote_; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local_; }
  int GetLinkType() const override { return stream_ ? kLinkTcpTcpProxy : kLinkUdpTcpProxy; }
  int GetNativeHandle() const override;
  void Release() override { delete this; }
  void SetObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override;
  int GetCertVerifyResult() const override { return 0; }
  bool IsWritable() const override { return true; }
  void SetObfuscator(const ObfuscatorSettings&) override {}
  void SetFeatureIds(const std::vector<uint32_t>&) override {}

  // ITcpProxyLinkUser
  void OnLinkReady(uint16_t linkId) override;
  void OnLinkClosed() override;
  void OnProxyLoggedIn() override {}
  void OnProxyDisconnected() override;
  int OnData(const char* data, size_t length) override;
  void OnProxyDestroyed() override;

 private:
  ~ProxyLinkTransport() override;
  uint32_t kind() const;
  void Closed(int code);

  INetworkTransportObserver* observer_;
  ITcpProxyChannelProvider* provider_;
  const int stream_;
  ip::sockaddr_t remote_{};
  ip::sockaddr_t local_{};
  std::unique_ptr<commons::packer> packer_;
  bool connected_ = false;
  uint16_t linkId_ = 0;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_PROXY_LINK_TRANSPORT_H
