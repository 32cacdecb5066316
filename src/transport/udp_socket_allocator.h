// The socket provider of the facility's UDP transports: creates and binds
// platform UDP sockets and lets several transports share one bound socket,
// routing datagrams by the sender's address and offering datagrams of
// unknown peers to listeners. Log tag "[udp-alloc]".
//
// Threading: every operation and socket callback on the platform's task
// queue. Receivers may release their socket from inside OnReceive,
// OnNewPeer and OnSocketClosed.
#ifndef ZP_TRANSPORT_UDP_SOCKET_ALLOCATOR_H
#define ZP_TRANSPORT_UDP_SOCKET_ALLOCATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/platform_shim.h"

namespace transport {

// Implemented by the UDP transports.
class IUdpReceiver {
 public:
  virtual ~IUdpReceiver();
  // A datagram from this receiver's remote; false when it was not taken.
  virtual bool OnReceive(const ip::sockaddr_t& from, const uint8_t* data, size_t length) = 0;
  // A datagram from a peer no receiver knows (listeners only): the receiver
  // for that peer's datagrams, or null to refuse it.
  virtual IUdpReceiver* OnNewPeer(const ip::sockaddr_t& from, const uint8_t* data,
                                  size_t length) = 0;
  // The socket failed; the receiver still holds it until it releases it.
  virtual void OnSocketClosed() = 0;
};

// Told of every datagram received on an allocated socket.
class IUdpReceiveObserver {
 public:
  virtual ~IUdpReceiveObserver();
  virtual void OnDatagramReceived() = 0;
};

// Told of the local ports of the allocated sockets.
class ILocalPortObserver {
 public:
  virtual ~ILocalPortObserver();
  virtual void OnLocalPortsAdded(const std::vector<uint16_t>& ports) = 0;
  virtual void OnLocalPortRemoved(uint16_t port) = 0;
};

// What a UDP transport asks of its socket provider.
class IUdpSocketProvider {
 public:
  virtual ~IUdpSocketProvider();
  // Stores the policy and retires every socket.
  virtual void SetLocalPortPolicy(std::shared_ptr<PortPolicy> policy) = 0;
  // The default UDP proxy endpoint; retires every socket made for another.
  virtual void SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint) = 0;
  // A socket for `receiver`'s datagrams from `remote`, bound to `local`'s IP
  // (with `reuse`, possibly one already in use for other remotes); null when
  // no socket could be bound. The socket stays owned by the provider until
  // Release.
  virtual PlatformUdpSocket* Acquire(IUdpReceiver* receiver, const ip::sockaddr_t& remote,
                                     const ip::sockaddr_t& local, bool reuse) = 0;
  virtual PlatformUdpSocket* AcquireWithEndpoint(IUdpReceiver* receiver,
                                                 const ip::sockaddr_t& remote,
                                                 const ip::sockaddr_t& local,
                                                 std::shared_ptr<UdpProxyEndpoint> endpoint,
                                                 bool reuse) = 0;
  // The socket is never handed out again and drops further datagrams.
  virtual void MarkSocketUnusable(PlatformUdpSocket* socket) = 0;
  // Offers `receiver` the datagrams of unknown peers on `socket`; the
  // socket's local port, 0 when the socket is unknown or the receiver null.
  virtual uint16_t RegisterListener(IUdpReceiver* receiver, PlatformUdpSocket* socket) = 0;
  // Removes the receiver's entries; frees the socket when nobody is left.
  virtual void Release(PlatformUdpSocket* socket, IUdpReceiver* receiver) = 0;
  virtual bool HasUdpProxy() const = 0;
  virtual std::shared_ptr<PortPolicy> GetLocalPortPolicy() const = 0;
  virtual void SetReceiveObserver(IUdpReceiveObserver* observer) = 0;
  virtual void SetLocalPortObserver(ILocalPortObserver* observer) = 0;
  virtual void SetLocalIp(const std::string& ip) = 0;
  virtual void SetLocalInterface(const std::string& name) = 0;
  virtual void SetTosPriority(bool on) = 0;
  virtual void NotifyReceived() = 0;
  // Retires every socket (a network change).
  virtual void RetireAll() = 0;
  // The default endpoint's text; empty without one.
  virtual std::string GetProxyInfo() const = 0;
};

class UdpSocketAllocator final : public IUdpSocketProvider {
 public:
  static constexpr int kBindAttempts = 100;
  static constexpr int kDefaultBufferSize = 2 * 1024 * 1024;
  static constexpr int kMinBufferSize = 512 * 1024;
  static constexpr int kNoBufferSpace = -105;

  explicit UdpSocketAllocator(std::shared_ptr<PlatformShim> shim);
  ~UdpSocketAllocator() override;
  UdpSocketAllocator(const UdpSocketAllocator&) = delete;
  UdpSocketAllocator& operator=(const UdpSocketAllocator&) = delete;

  // IUdpSocketProvider
  void SetLocalPortPolicy(std::shared_ptr<PortPolicy> policy) override;
  void SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint) override;
  PlatformUdpSocket* Acquire(IUdpReceiver* receiver, const ip::sockaddr_t& remote,
                             const ip::sockaddr_t& local, bool reuse) override;
  PlatformUdpSocket* AcquireWithEndpoint(IUdpReceiver* receiver, const ip::sockaddr_t& remote,
                                         const ip::sockaddr_t& local,
                                         std::shared_ptr<UdpProxyEndpoint> endpoint,
                                         bool reuse) override;
  void MarkSocketUnusable(PlatformUdpSocket* socket) override;
  uint16_t RegisterListener(IUdpReceiver* receiver, PlatformUdpSocket* socket) override;
  void Release(PlatformUdpSocket* socket, IUdpReceiver* receiver) override;
  bool HasUdpProxy() const override { return endpoint_ != nullptr; }
  std::shared_ptr<PortPolicy> GetLocalPortPolicy() const override { return policy_; }
  void SetReceiveObserver(IUdpReceiveObserver* observer) override { receiveObserver_ = observer; }
  void SetLocalPortObserver(ILocalPortObserver* observer) override;
  void SetLocalIp(const std::string& ip) override;
  void SetLocalInterface(const std::string& name) override;
  void SetTosPriority(bool on) override;
  void NotifyReceived() override;
  void RetireAll() override;
  std::string GetProxyInfo() const override;

  size_t socketCountForTest() const { return records_.size(); }

 private:
  struct Record;
  std::shared_ptr<Record> FindRecord(const PlatformUdpSocket* socket) const;
  std::shared_ptr<Record> NewSocket(int family, const ip::sockaddr_t& local,
                                    std::shared_ptr<UdpProxyEndpoint> endpoint);
  bool BindToIp(PlatformUdpSocket& socket, int family, const std::string& ip);
  bool BindToInterface(PlatformUdpSocket& socket, int family);
  bool BindToAny(PlatformUdpSocket& socket, int family);
  void OnDatagram(const std::weak_ptr<Record>& weak, const ip::sockaddr_t& from,
                  const uint8_t* data, size_t length);
  void OnSocketError(const std::weak_ptr<Record>& weak);
  // Removes the entries deactivated during a dispatch.
  static void Purge(Record& record);
  // Drops the record and its socket (after the platform's callback when one
  // of the socket's callbacks is running).
  void Free(const std::shared_ptr<Record>& record);
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  std::shared_ptr<PlatformShim> shim_;
  std::vector<std::shared_ptr<Record>> records_;
  std::shared_ptr<PortPolicy> policy_;
  bool tosPriority_ = false;
  std::shared_ptr<UdpProxyEndpoint> endpoint_;
  std::string localIp_;
  std::string localInterface_;
  IUdpReceiveObserver* receiveObserver_ = nullptr;
  ILocalPortObserver* portObserver_ = nullptr;
  // Sockets freed from inside their own callbacks, destroyed on the next
  // turn of the queue.
  std::vector<std::unique_ptr<PlatformUdpSocket>> graveyard_;
  PlatformTimerPtr graveyardTimer_;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_UDP_SOCKET_ALLOCATOR_H
