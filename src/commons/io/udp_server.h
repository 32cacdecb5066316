// A UDP socket bound to a local address, driven by xpal datagram callbacks on
// the engine's queue, optionally speaking through a UDP relay (the cloud UDP
// proxy), and the pools from which unbound servers take their local port.
#ifndef ZP_COMMONS_IO_UDP_SERVER_H
#define ZP_COMMONS_IO_UDP_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"

namespace commons {
class packer;
class packet;
}  // namespace commons

namespace zorva::commons {

class DatagramSocket;
class IoEngine;
class udp_server;

// The record of a UDP relay endpoint that a server speaks through. Owned by
// the endpoint object of the service environment, which outlives the
// server's use of it; read and written on the engine's queue.
struct UdpRelayRecord {
  // The relay server: the destination of every datagram, and the only source
  // accepted, while the relay is set.
  ip::sockaddr_t server{};
  uint32_t connectionId = 1;
  // Monotonic ms of the last send, written while `control` is 0.
  uint64_t lastUseMs = 0;
  uint8_t control = 0;
};

// Relay header, in front of every datagram exchanged with the relay:
//
//   | offset | size | field                                                |
//   |--------|------|------------------------------------------------------|
//   | 0      | 4    | connection id (network order) on send; ignored on    |
//   |        |      | receive                                              |
//   | 4      | 4    | IPv4 address of the far end, network order           |
//   | 8      | 2    | port of the far end, network order                   |
//   | 10     | n    | the datagram                                         |
inline constexpr size_t kRelayHeaderSize = 10;
inline constexpr size_t kRelayBufferSize = 2048;
// Largest datagram a server takes; larger ones are counted and dropped.
inline constexpr size_t kUdpMaxDatagram = 1500;

// The user's callables; each may be empty. They run on the engine's queue and
// may destroy the server (through its owner).
struct UdpServerCallbacks {
  // A datagram from `from` (`data` valid during the call only); false: not
  // taken, counted as refused by the engine.
  std::function<bool(udp_server* server, const ip::sockaddr_t& from, const uint8_t* data,
                     size_t length)>
      onReceive;
  // A socket error: the errno value, or -5 for a hang-up.
  std::function<void(udp_server* server, int code)> onError;
};

// A pool of local ports. Thread-safe: ports may be taken and given back from
// any thread.
class PortAllocator {
 public:
  virtual ~PortAllocator() = default;
  // Marks a free port in use, searching from a random position; false when
  // all are in use.
  virtual bool acquirePort(uint16_t& port) = 0;
  // False for a port outside the pool.
  virtual bool releasePort(uint16_t port) = 0;
};

// The ports first .. max(first, last).
class PortRangePool : public PortAllocator {
 public:
  PortRangePool(uint16_t first, uint16_t last);
  bool acquirePort(uint16_t& port) override;
  bool releasePort(uint16_t port) override;

 private:
  const uint16_t first_;
  std::mutex mu_;
  std::vector<bool> used_;  // guarded by mu_; index: port - first
};

// The ports of a set, in ascending order.
class PortSetPool : public PortAllocator {
 public:
  explicit PortSetPool(const std::set<uint16_t>& ports);
  bool acquirePort(uint16_t& port) override;
  bool releasePort(uint16_t port) override;

 private:
  const std::vector<uint16_t> ports_;
  std::mutex mu_;
  std::vector<uint8_t> used_;  // guarded by mu_
};

// Single-queue object: every call and callback on the engine's queue.
class udp_server {
 public:
  udp_server(IoEngine& engine, const UdpServerCallbacks& callbacks);
  // Closes (giving its port back to the pool).
  virtual ~udp_server();
  udp_server(const udp_server&) = delete;
  udp_server& operator=(const udp_server&) = delete;

  // Gives a pool port back and closes the socket. The descriptor value stays.
  virtual void close();
  virtual void setPortAllocator(std::shared_ptr<PortAllocator> allocator);
  // Speaks through `relay` from now on (null: directly). Not owned.
  virtual void setProxy(UdpRelayRecord* relay) { relay_ = relay; }
  virtual void setCallbacks(const UdpServerCallbacks& callbacks);
  // Binds to (`ip`, `port`) trying `attempts` ports upward; port 0 with a
  // pool takes a pool port; an empty `ip` is the wildcard address. Registers
  // the socket with the current queue.
  virtual bool bind(int family, const std::string& ip, uint16_t port, uint32_t attempts);
  // Binds an ephemeral port on the network interface `device`.
  virtual bool bindToDevice(const std::string& device, int family, uint32_t attempts);
  // Packs and sends `message`; `packed_size` receives the packed length.
  // Results as for send.
  virtual int sendPacket(const ip::sockaddr_t& to, const ::commons::packet& message);
  virtual int sendPacket(const ip::sockaddr_t& to, const ::commons::packet& message,
                         uint32_t& packed_size);
  // 0 when sent (or nothing was sent), else a negative errno value. Through a
  // relay: -EMSGSIZE for more than 2038 bytes, -EAFNOSUPPORT for a
  // destination that is not IPv4.
  virtual int send(const ip::sockaddr_t& to, const void* data, size_t length);
  virtual const ip::sockaddr_t& localAddress() const { return local_; }
  virtual bool isOpen() const { return registration_ != nullptr; }
  // Receive and send buffer sizes: 0 or a negative errno value.
  virtual int setBufferSize(int bytes);
  virtual int fd() const { return fd_; }
  virtual void enableCounting() { counted_ = 1; }
  // IP type of service 160 (on) or 0: 0 or a negative errno value.
  virtual int setTos(bool on);

 private:
  // Registers fd_ with the current queue; false (fd_ closed) when there is
  // none.
  bool registerSocket();
  void setLocalAddress(int family, const std::string& ip, uint16_t port);
  void handleReceive(const uint8_t* data, size_t length, const ip::sockaddr_t& source);
  void handleEvent(int fd, int code);

  // Fixed after construction.
  IoEngine* engine_;

  int fd_ = -1;
  std::unique_ptr<DatagramSocket> registration_;
  std::shared_ptr<const UdpServerCallbacks> callbacks_;
  ip::sockaddr_t local_{};
  uint8_t counted_ = 0;
  UdpRelayRecord* relay_ = nullptr;
  std::shared_ptr<PortAllocator> ports_;
  // Reused for every send: no allocation per datagram once warm.
  std::unique_ptr<::commons::packer> packer_;
  std::unique_ptr<uint8_t[]> relay_buffer_;  // kRelayBufferSize bytes
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_IO_UDP_SERVER_H
