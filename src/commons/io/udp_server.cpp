/*
 * Hands out local ports from two kinds of pool and runs a UDP socket that can talk directly or
 * through a relay. Binding takes a port, opens the descriptor, registers it with the calling queue
 * and then records the local address, from which close() later learns the port to give back.
 * Received datagrams are counted, checked, stripped of the relay header if a relay is set, and
 * passed to onReceive. Sends mirror this by adding the header and addressing the relay. The pools
 * lock a mutex; the server itself takes no lock and relies on running on one queue.
 */
#include "commons/io/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log/log.h"
#include "base/packer.h"
#include "base/packet.h"
#include "commons/clock.h"
#include "commons/helpers.h"
#include "commons/io/io_engine.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {

using base::kLogDebug;
using base::kLogError;
using base::kLogWarning;
using base::log;

namespace {

// IPv4 and UDP headers, added to every traffic report.
constexpr uint64_t kUdpServerHeaderBytes = 28;
// Registration size: room above the largest datagram taken, so that one a
// little over it is still seen (and counted) whole.
constexpr uint32_t kRegisteredDatagram = 1536;
// Negative, whereas handleEvent() turns other socket errors into positive numbers, so onError can
// tell a hang-up apart.
constexpr int kHangUpError = -5;
constexpr int kDeviceBindTries = 3;

}  // namespace

// ---- port pools -------------------------------------------------------------------

PortRangePool::PortRangePool(uint16_t first, uint16_t last)
    : first_(first), used_(static_cast<size_t>(std::max(first, last) - first) + 1, false) {}

// Starts at a random slot and walks once around the ring, so a free port is found if there is one.
// With first port 5000, 4 slots and start 3, it tries 5003, 5000, 5001, 5002. When all are taken
// it returns false and leaves `port` unchanged.
bool PortRangePool::acquirePort(uint16_t& port) {
  std::lock_guard<std::mutex> lk(mu_);
  // At least 1 even when `last` is below `first`, as the constructor then keeps `first` alone; the
  // modulo below cannot divide by zero.
  const size_t count = used_.size();
  const size_t start = static_cast<size_t>(randomInRange(1, count));
  for (size_t i = 0; i < count; ++i) {
    const size_t pos = (start + i) % count;
    if (!used_[pos]) {
      used_[pos] = true;
      port = static_cast<uint16_t>(first_ + pos);
      return true;
    }
  }
  return false;
}

bool PortRangePool::releasePort(uint16_t port) {
  std::lock_guard<std::mutex> lk(mu_);
  // Rejects ports outside the range before they become an index. Releasing a port that is already
  // free succeeds and changes nothing.
  if (port < first_ || static_cast<size_t>(port - first_) >= used_.size()) return false;
  used_[port - first_] = false;
  return true;
}

PortSetPool::PortSetPool(const std::set<uint16_t>& ports)
    : ports_(ports.begin(), ports.end()), used_(ports.size(), 0) {}

bool PortSetPool::acquirePort(uint16_t& port) {
  std::lock_guard<std::mutex> lk(mu_);
  const size_t count = ports_.size();
  // An empty set is possible here, and the modulo below needs a count above zero.
  if (count == 0) return false;
  const size_t start = static_cast<size_t>(randomInRange(1, count));
  for (size_t i = 0; i < count; ++i) {
    const size_t pos = (start + i) % count;
    if (!used_[pos]) {
      used_[pos] = 1;
      port = ports_[pos];
      return true;
    }
  }
  return false;
}

bool PortSetPool::releasePort(uint16_t port) {
  std::lock_guard<std::mutex> lk(mu_);
  // The binary search works because ports_ was filled from a std::set and is therefore sorted and
  // free of duplicates. The position found is also the index into used_.
  auto it = std::lower_bound(ports_.begin(), ports_.end(), port);
  if (it == ports_.end() || *it != port) return false;
  used_[static_cast<size_t>(it - ports_.begin())] = 0;
  return true;
}

// ---- udp_server -----------------------------------------------------------------------

udp_server::udp_server(IoEngine& engine, const UdpServerCallbacks& callbacks)
    : engine_(&engine), callbacks_(std::make_shared<const UdpServerCallbacks>(callbacks)) {}

udp_server::~udp_server() {
  // Has to run while ports_ is still held, because it returns the port to that allocator.
  close();
  ports_.reset();
}

void udp_server::setPortAllocator(std::shared_ptr<PortAllocator> allocator) {
  ports_ = std::move(allocator);
}

void udp_server::setCallbacks(const UdpServerCallbacks& callbacks) {
  callbacks_ = std::make_shared<const UdpServerCallbacks>(callbacks);
}

void udp_server::close() {
  const uint16_t port = ip::addressPort(local_);
  // The registration marks a live binding: once it is gone, a second close() does not release the
  // port again, which another user may have acquired meanwhile.
  if (ports_ && port != 0 && registration_) ports_->releasePort(port);
  registration_.reset();
}

bool udp_server::registerSocket() {
  const int qid = xpal_mpq_this();
  // The caller is not on a queue's thread, so there is nothing to register with. The descriptor is
  // closed here because no DatagramSocket has taken it yet.
  if (qid <= 0) {
    IoEngine::closeSocket(fd_);
    fd_ = -1;
    return false;
  }
  // From here the DatagramSocket owns the descriptor and fd_ is a plain copy used for sending and
  // options. Its handlers hold a bare pointer to this server, which works because the server owns
  // the registration.
  registration_ = std::make_unique<DatagramSocket>(
      fd_, kRegisteredDatagram,
      [this](const uint8_t* data, size_t length, const ip::sockaddr_t& source) {
        handleReceive(data, length, source);
      },
      [this](int fd, int code) { handleEvent(fd, code); }, qid);
  return true;
}

void udp_server::setLocalAddress(int family, const std::string& ip, uint16_t port) {
  local_ = ip::parseAddress(ip, port);
  if (local_.sa.sa_family != family) {
    // The wildcard address parses to nothing: keep the family and the port.
    local_.sa.sa_family = static_cast<sa_family_t>(family);
    // Without the port, close() would read 0 for a wildcard binding and never return it to the
    // pool.
    if (family == AF_INET) local_.v4.sin_port = htons(port);
    if (family == AF_INET6) local_.v6.sin6_port = htons(port);
  }
}

bool udp_server::bind(int family, const std::string& ip, uint16_t port, uint32_t attempts) {
  bool from_pool = false;
  if (port == 0 && ports_) {
    if (!ports_->acquirePort(port)) return false;
    from_pool = true;
  }
  // bindUdpSocket() overwrites its address and port arguments, so it gets copies; `port` keeps the
  // number acquired from the pool for the release on failure.
  std::string bound_ip = ip;
  uint16_t bound_port = port;
  fd_ = IoEngine::bindUdpSocket(family, bound_ip, bound_port, attempts, nullptr);
  if (fd_ < 0 || !registerSocket()) {
    // The pool port was never used: give it back.
    if (from_pool) ports_->releasePort(port);
    return false;
  }
  setLocalAddress(family, bound_ip, bound_port);
  return true;
}

bool udp_server::bindToDevice(const std::string& device, int family, uint32_t attempts) {
  if (device.empty()) return false;
  std::string bound_ip;
  uint16_t bound_port = 0;
  int fd = -1;
  for (int i = 0; i < kDeviceBindTries && fd < 0; ++i) {
    // Each try starts again from the wildcard address and port 0. The allocator is not consulted
    // for device bindings.
    bound_ip.clear();
    bound_port = 0;
    fd = IoEngine::bindUdpSocket(family, bound_ip, bound_port, attempts, device.c_str());
  }
  if (fd < 0) return false;
  fd_ = fd;
  if (!registerSocket()) return false;
  setLocalAddress(family, bound_ip, bound_port);
  return true;
}

void udp_server::handleReceive(const uint8_t* data, size_t length, const ip::sockaddr_t& source) {
  IoEngine* engine = engine_;
  // Counted before the checks, so dismissed datagrams are part of the traffic too; 100 bytes are
  // reported as 128.
  engine->onBytesReceived(length + kUdpServerHeaderBytes, counted_ != 0);
  if (length > kUdpMaxDatagram) {
    log(kLogWarning, "udp_server receive %lu packet > MTU, dismiss",
        static_cast<unsigned long>(length));
    return;
  }
  ip::sockaddr_t from = source;
  if (relay_) {
    // Only the relay speaks for the far ends; anyone else could forge its
    // header.
    if (!ip::isSameSocketAddress(source, relay_->server)) {
      log(kLogDebug, "udp_server proxy recv from %s, not the relay, dismiss",
          ip::addressToLogString(source).c_str());
      return;
    }
    // At least one byte must follow the header; a bare header is dismissed.
    if (length < kRelayHeaderSize + 1) {
      log(kLogWarning, "udp_server proxy recv data failed: len=%lu, dismiss",
          static_cast<unsigned long>(length));
      return;
    }
    uint32_t address = 0;
    uint16_t port = 0;
    std::memcpy(&address, data + 4, 4);
    std::memcpy(&port, data + 8, 2);
    // The address stays in network order as it came off the wire, while the port is converted to
    // host order.
    from = ip::makeIpv4SocketAddress(address, ntohs(port));
    data += kRelayHeaderSize;
    length -= kRelayHeaderSize;
  }
  std::shared_ptr<const UdpServerCallbacks> callbacks = callbacks_;
  // A false result from the callback counts the datagram as refused. The engine and the callbacks
  // are locals because the callback may destroy this server.
  if (callbacks->onReceive && !callbacks->onReceive(this, from, data, length)) {
    engine->countRefusedDatagram();
  }
}

void udp_server::handleEvent(int fd, int code) {
  if (code >= 0) return;
  int error = 0;
  if (code == XPAL_SOCK_EV_HUP) {
    log(kLogError, "HUP on UDP socket %d @ %p", fd, static_cast<void*>(this));
    error = kHangUpError;
  } else {
    error = -code;
    log(kLogWarning, "failed to receive data on udp %p, err=%d '%s'. socket closed",
        static_cast<void*>(this), error, std::strerror(error));
  }
  std::shared_ptr<const UdpServerCallbacks> callbacks = callbacks_;
  // With onError set, closing is left to that callback; the server closes itself when there is
  // none.
  if (callbacks->onError) {
    callbacks->onError(this, error);
  } else {
    close();
  }
}

// Returns 0 or a negative error number. With a relay, the datagram is rebuilt as connection id,
// far address, far port and payload, and goes to the relay instead of `to`.
int udp_server::send(const ip::sockaddr_t& to, const void* data, size_t length) {
  const void* out = data;
  size_t out_length = length;
  const ip::sockaddr_t* destination = &to;
  if (relay_) {
    if (relay_->control == 0) relay_->lastUseMs = tickNowMs();
    // Subtracting on the constant side avoids the overflow that adding the header to a huge length
    // could cause.
    if (length > kRelayBufferSize - kRelayHeaderSize) return -EMSGSIZE;
    // The header has room for an IPv4 far end only.
    if (to.sa.sa_family != AF_INET) return -EAFNOSUPPORT;
    if (!relay_buffer_) relay_buffer_ = std::make_unique<uint8_t[]>(kRelayBufferSize);
    uint8_t* buf = relay_buffer_.get();
    const uint32_t id = htonl(relay_->connectionId);
    std::memcpy(buf, &id, 4);
    // Address and port are already in network order inside the sockaddr, so they are copied as
    // they are; the id above needed htonl.
    std::memcpy(buf + 4, &to.v4.sin_addr.s_addr, 4);
    std::memcpy(buf + 8, &to.v4.sin_port, 2);
    if (length > 0) std::memcpy(buf + kRelayHeaderSize, data, length);
    out = buf;
    out_length = length + kRelayHeaderSize;
    destination = &relay_->server;
  }
  const ssize_t n = IoEngine::sendDatagram(fd_, *destination, out, out_length);
  if (n > 0) {
    engine_->onBytesSent(static_cast<uint64_t>(n) + kUdpServerHeaderBytes, counted_ != 0);
    return 0;
  }
  if (n == 0) return 0;
  // Results from -4095 to -1 pass through as error numbers; anything lower becomes -EINVAL.
  return n < 0 && n >= -4095 ? static_cast<int>(n) : -EINVAL;
}

int udp_server::sendPacket(const ip::sockaddr_t& to, const ::commons::packet& message) {
  uint32_t size = 0;
  return sendPacket(to, message, size);
}

int udp_server::sendPacket(const ip::sockaddr_t& to, const ::commons::packet& message,
                           uint32_t& packed_size) {
  if (!packer_) packer_ = std::make_unique<::commons::packer>();
  packer_->reset();
  message.pack(*packer_);
  // Set before the size check and the send, so the caller learns the packed size even if sending
  // fails. It excludes any relay header.
  packed_size = packer_->length();
  if (packed_size == 0) return -EMSGSIZE;
  return send(to, packer_->message(), packed_size);
}

int udp_server::setBufferSize(int bytes) {
  if (xpal_setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
    // Saved first, since logging may overwrite errno. If the send buffer fails below, the receive
    // buffer keeps its new size.
    const int err = errno;
    log(kLogError, "set_socket_buffer_size error: setsockopt rx buffer to %d, err=%d '%s'", bytes,
        err, std::strerror(err));
    return -err;
  }
  if (xpal_setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) {
    const int err = errno;
    log(kLogError, "set_socket_buffer_size error: setsockopt tx buffer to %d, err=%d '%s'", bytes,
        err, std::strerror(err));
    return -err;
  }
  return 0;
}

int udp_server::setTos(bool on) {
  const int tos = on ? 160 : 0;
  if (xpal_setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) {
    const int err = errno;
    log(kLogError, "set_ip_tos error: setsockopt ip tos to %d, err=%d '%s'", tos, err,
        std::strerror(err));
    return -err;
  }
  return 0;
}

}  // namespace zorva::commons
