// The client of a cloud TCP proxy server: one TCP (optionally TLS)
// connection, a login on it, and any number of channels multiplexed over it,
// UDP channels (datagrams to any IPv4 address) and TCP channels (a byte
// stream to one remote). ProxyLinkTransport objects are its channel users.
//
// Threading: the xpal main queue; timers are the platform shim's. The
// observer may destroy the client inside OnClientLost / OnClientReady; a user
// may call RemoveUser inside any of its callbacks.
#ifndef ZP_TRANSPORT_PROXY_TCP_PROXY_CLIENT_H
#define ZP_TRANSPORT_PROXY_TCP_PROXY_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/signal.h"
#include "transport/network_transport.h"
#include "transport/platform_shim.h"
#include "transport/proxy_link_transport.h"
#include "transport/proxy_manager/proxy_interfaces.h"

namespace commons {
class packet;
class UriHandlerTable;
}  // namespace commons

namespace transport {
class TransportFacility;
}

namespace transport::proxy {

class TcpProxyClient : public INetworkTransportObserver,
                       public zorva::base::SignalReceiver,
                       public ITcpProxyChannelProvider,
                       public ITcpProxyClientLink {
 public:
  static constexpr uint32_t kConnectTimeoutMs = 5000;
  static constexpr uint32_t kPingIntervalMs = 1000;
  static constexpr uint64_t kPingEveryMs = 1500;
  static constexpr uint64_t kPongTimeoutMs = 5000;
  static constexpr uint32_t kConfigRetryMs = 1000;
  // Send results.
  static constexpr int kNotReady = -3;
  static constexpr int kBadArguments = -2;

  // `observer` (not owned) outlives the client or destroys it; `facility`
  // (not owned) outlives the client.
  TcpProxyClient(IProxyClientObserver* observer, TransportFacility* facility);
  ~TcpProxyClient() override;

  // Connects to `server` and logs in with the texts. `loginText` is a
  // secret and never logged. A zero `vid` takes the facility's.
  void Connect(const ip::sockaddr_t& server, bool tls, const std::string& sessionId,
               const std::string& identityText, const std::string& loginText,
               uint32_t vid) override;
  // The host name a TLS connection must present; empty (the default): the
  // server's IP text.
  void SetTlsVerifyName(const std::string& name) { tlsVerifyName_ = name; }
  // A transport, connected, logged in.
  bool IsReady() const;
  bool IsLoggedIn() const { return loggedIn_; }

  // ITcpProxyClientLink (Connect above)
  bool IsConnected() const override { return IsReady(); }
  uint64_t GetLastSendTime() const override { return lastSendTime_; }
  ITcpProxyChannelProvider* ChannelProvider() override { return this; }
  uint32_t ConfigSequenceForTest() const { return configSequence_; }

  // INetworkTransportObserver
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, int code) override;
  void OnPacket(INetworkTransport* transport, commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

  // ITcpProxyChannelProvider
  bool CreateChannel(ITcpProxyLinkUser* user, uint32_t kind, const ip::sockaddr_t& remote) override;
  bool RemoveUser(uint32_t kind, ITcpProxyLinkUser* user) override;
  int SendUdp(uint16_t link, const ip::sockaddr_t& to, const char* data, size_t length) override;
  int SendTcp(uint16_t link, const char* data, size_t length) override;
  int GetTransportHandle() override;
  uint64_t GetLastSendTime() override { return lastSendTime_; }
  std::string GetJoinText() override { return joinText_; }

 private:
  struct ChannelUser {
    ip::sockaddr_t remote{};
    ITcpProxyLinkUser* user = nullptr;
  };
  struct ChannelRecord {
    uint32_t kind = 0;
    uint32_t requestId = 0;
    uint16_t linkId = 0;
    bool requested = false;
    bool linked = false;
    bool closed = false;
    std::vector<ChannelUser> users;
  };
  using RecordPtr = std::shared_ptr<ChannelRecord>;

  void RegisterHandlers();
  void Disconnect();
  void Lost();
  bool Request(const RecordPtr& record);
  void ReleaseLink(uint16_t link);
  void SendVid();
  void SendSid();
  void OnPingTick();
  void OnJoinNotify();
  void OnJoin(const commons::packet& p);
  void OnCreateChannelResponse(const commons::packet& p);
  void OnLinkStatus(const commons::packet& p);
  void OnUdpData(const commons::packet& p);
  void OnTcpData(const commons::packet& p);
  void OnPong(const commons::packet& p);
  RecordPtr FindByLink(uint16_t link) const;
  bool HasUser(const ITcpProxyLinkUser* user) const;
  std::vector<ITcpProxyLinkUser*> AllUsers() const;
  int Send(const commons::packet& p);

  // Fixed after construction.
  std::shared_ptr<PlatformShim> shim_;
  IProxyClientObserver* observer_;
  TransportFacility* facility_;
  std::unique_ptr<commons::UriHandlerTable> handlers_;
  // Cleared by the destructor so that a callback on the stack stops.
  std::shared_ptr<bool> alive_;

  TransportPtr transport_;
  PlatformTimerPtr joinNotifyTask_;
  PlatformTimerPtr connectTimer_;
  PlatformTimerPtr pingTimer_;
  PlatformTimerPtr vidTimer_;
  PlatformTimerPtr sidTimer_;
  std::vector<ITcpProxyLinkUser*> joinNotify_;

  // Channel table.
  std::list<RecordPtr> udpRecords_;
  std::list<RecordPtr> tcpRecords_;
  std::map<uint32_t, RecordPtr> byRequest_;
  std::map<uint16_t, RecordPtr> byLink_;
  std::vector<RecordPtr> pending_;
  std::set<uint16_t> released_;

  ip::sockaddr_t server_{};
  bool tls_ = false;
  std::string tlsVerifyName_;
  std::string sessionId_;
  std::string sid_;
  std::string joinText_;
  std::string identityText_;
  std::string loginText_;  // secret
  uint32_t vid_ = 0;
  bool loggedIn_ = false;
  uint32_t nextRequestId_ = 1;
  uint64_t lastPingTime_ = 0;
  bool pongReceived_ = true;
  uint64_t lastSendTime_ = 0;
  uint32_t configSequence_ = 0;
};

}  // namespace transport::proxy

#endif  // ZP_TRANSPORT_PROXY_TCP_PROXY_CLIENT_H
