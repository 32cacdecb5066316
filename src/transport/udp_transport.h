// Datagrams to and from one remote address through a (possibly shared)
// socket of the socket provider, optionally obfuscated. A transport made with
// an accept listener also accepts new peers that send to its socket.
//
// Threading: the platform's task queue. Release deletes at once, also inside
// a callback.
#ifndef ZP_TRANSPORT_UDP_TRANSPORT_H
#define ZP_TRANSPORT_UDP_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "transport/network_transport.h"
#include "transport/transport_config.h"
#include "transport/udp_socket_allocator.h"

namespace transport {

class IBufferObfuscator;

// Implemented by the owner of a listening transport.
class IUdpAcceptListener {
 public:
  virtual ~IUdpAcceptListener();
  // The listening socket's local port, once connected.
  virtual void OnListening(uint16_t localPort) = 0;
  // A datagram from a new peer: the observer of the transport to make for
  // it, or null to refuse the peer.
  virtual INetworkTransportObserver* OnAccept(const ip::sockaddr_t& peer, const uint8_t* data,
                                              size_t length) = 0;
  // The new transport (take it by moving it out; a transport left in place
  // is released) and the peer's first datagram.
  virtual void OnAccepted(TransportPtr& transport, const std::vector<uint8_t>& firstDatagram) = 0;
};

// Link type 0, or 2 when the provider sends through a UDP proxy.
//
// Send: kSendNotConnected without socket; otherwise the socket's result
// (bytes sent, or negative).
class UdpTransport final : public INetworkTransport, public IUdpReceiver {
 public:
  UdpTransport(INetworkTransportObserver* observer, IUdpAcceptListener* listener,
               const TransportConfig& config);

  // Datagrams that could not be de-obfuscated and were dropped.
  uint64_t droppedDatagrams() const { return dropped_; }

  // INetworkTransport
  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) override;
  int ConnectWithEarlyData(const ip::sockaddr_t&, std::span<const uint8_t>) override { return 0; }
  void FlagTrafficStats() override;
  int SendPacket(const commons::packet& p) override;
  int SendPacketOnStream(const commons::packet&) override { return 0; }
  int Send(const void* data, size_t length) override;
  bool HasEarlyData() const override { return false; }
  void SetIdleTimeout(int) override {}
  bool IsConnected() const override { return socket_ != nullptr; }
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote_; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local_; }
  int GetLinkType() const override;
  int GetNativeHandle() const override;
  void Release() override { delete this; }
  void SetObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTosPriority(bool on) override;
  std::string GetProxyInfo() const override;
  int GetCertVerifyResult() const override { return 0; }
  bool IsWritable() const override { return true; }
  void SetObfuscator(const ObfuscatorSettings& settings) override;
  void SetFeatureIds(const std::vector<uint32_t>&) override {}

  // IUdpReceiver
  bool OnReceive(const ip::sockaddr_t& from, const uint8_t* data, size_t length) override;
  IUdpReceiver* OnNewPeer(const ip::sockaddr_t& from, const uint8_t* data, size_t length) override;
  void OnSocketClosed() override;

 private:
  struct PendingAccept {
    TransportPtr transport;
    std::vector<uint8_t> datagram;
  };

  ~UdpTransport() override;
  void StartConnectTimer();
  void DeliverAccepts();

  INetworkTransportObserver* observer_;
  IUdpAcceptListener* listener_;
  PlatformUdpSocket* socket_ = nullptr;
  ip::sockaddr_t remote_{};
  ip::sockaddr_t local_{};
  PlatformTimerPtr connectTimer_;
  PlatformTimerPtr acceptTimer_;
  std::deque<PendingAccept> accepts_;
  TransportConfig config_;
  std::unique_ptr<commons::packer> packer_;
  std::unique_ptr<IBufferObfuscator> obfuscator_;
  // Outgoing and incoming scratch for the obfuscator; reused per datagram.
  std::vector<uint8_t> txBuffer_;
  std::vector<uint8_t> rxBuffer_;
  uint64_t dropped_ = 0;
  // Cleared by the destructor: handlers learn that a callback released this
  // transport.
  std::shared_ptr<bool> alive_;
  // Set while a received datagram is with the observer (see OnReceive).
  bool* receiveGone_ = nullptr;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_UDP_TRANSPORT_H
