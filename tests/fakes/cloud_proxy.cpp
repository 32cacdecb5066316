#include "fakes/cloud_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/packer.h"

namespace zorva::testing {
namespace {

constexpr size_t kHeader = 10;
constexpr size_t kMaxDatagram = 65536;
constexpr uint32_t kLoopback = 0x7f000001;  // host order

int openLoopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(kLoopback);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Key of a client: address and port in network order.
using ClientKey = std::pair<uint32_t, uint16_t>;

}  // namespace

struct CloudUdpProxy::State {
  ControlHandler handler;
  int fd = -1;
  uint16_t port = 0;
  int wake[2] = {-1, -1};
  std::thread thread;

  mutable std::mutex mu;  // guards what follows
  std::vector<Control> controls;
  std::vector<uint32_t> relayedIds;
  size_t relayedOut = 0;
  size_t relayedBack = 0;
  bool silent = false;
  sockaddr_in lastClient{};
  uint32_t lastConnectionId = 0;
  // Proxy thread only.
  std::map<ClientKey, int> relays;        // client -> relay socket
  std::map<int, sockaddr_in> relayOwner;  // relay socket -> client
  std::map<int, uint32_t> relayConnection;

  void sendToClient(const sockaddr_in& client, uint32_t connectionId, uint32_t farAddr,
                    uint16_t farPort, const uint8_t* data, size_t length) {
    Frame out(kHeader + length);
    const uint32_t id = htonl(connectionId);
    std::memcpy(out.data(), &id, 4);
    std::memcpy(out.data() + 4, &farAddr, 4);
    std::memcpy(out.data() + 8, &farPort, 2);
    if (length > 0) std::memcpy(out.data() + kHeader, data, length);
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&client),
             sizeof(client));
  }

  void onClientDatagram(const sockaddr_in& client, const uint8_t* data, size_t length) {
    if (length < kHeader) return;
    uint32_t id = 0;
    uint32_t farAddr = 0;
    uint16_t farPort = 0;
    std::memcpy(&id, data, 4);
    std::memcpy(&farAddr, data + 4, 4);
    std::memcpy(&farPort, data + 8, 2);
    id = ntohl(id);
    const uint8_t* payload = data + kHeader;
    const size_t payloadLength = length - kHeader;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (silent) return;
      lastClient = client;
      lastConnectionId = id;
    }
    if (ntohl(farAddr) == kLoopback && ntohs(farPort) == port) {
      Control control;
      control.connectionId = id;
      control.frame.assign(payload, payload + payloadLength);
      ::commons::unpacker up(payload, payloadLength);
      if (!up.readHeader(control.service, control.uri)) return;
      std::vector<Frame> replies = handler ? handler(id, control.frame) : std::vector<Frame>{};
      {
        std::lock_guard<std::mutex> lock(mu);
        controls.push_back(std::move(control));
      }
      for (const Frame& reply : replies) {
        sendToClient(client, id, htonl(kLoopback), htons(port), reply.data(), reply.size());
      }
      return;
    }
    const ClientKey key{client.sin_addr.s_addr, client.sin_port};
    auto it = relays.find(key);
    if (it == relays.end()) {
      const int relay = openLoopbackSocket();
      it = relays.emplace(key, relay).first;
      relayOwner[relay] = client;
    }
    relayConnection[it->second] = id;
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_addr.s_addr = farAddr;
    far.sin_port = farPort;
    // Counted before the datagram leaves: a test that sees its effect (the
    // server's reply reaching the client) must also see the count.
    {
      std::lock_guard<std::mutex> lock(mu);
      ++relayedOut;
      relayedIds.push_back(id);
    }
    ::sendto(it->second, payload, payloadLength, 0, reinterpret_cast<sockaddr*>(&far), sizeof(far));
  }

  void onRelayDatagram(int relay, const sockaddr_in& from, const uint8_t* data, size_t length) {
    const sockaddr_in client = relayOwner[relay];
    {
      std::lock_guard<std::mutex> lock(mu);
      ++relayedBack;
    }
    sendToClient(client, relayConnection[relay], from.sin_addr.s_addr, from.sin_port, data, length);
  }

  void run() {
    std::vector<uint8_t> buffer(kMaxDatagram);
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({fd, POLLIN, 0});
      for (const auto& [relay, owner] : relayOwner) fds.push_back({relay, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) < 0) continue;
      if (fds[0].revents != 0) return;
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof(from);
          const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (i == 1) {
            onClientDatagram(from, buffer.data(), static_cast<size_t>(n));
          } else {
            onRelayDatagram(fds[i].fd, from, buffer.data(), static_cast<size_t>(n));
          }
        }
      }
    }
  }
};

CloudUdpProxy::CloudUdpProxy(ControlHandler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->fd = openLoopbackSocket();
  state_->port = boundPort(state_->fd);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) std::abort();
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

CloudUdpProxy::~CloudUdpProxy() {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake[1], &byte, 1);
  state_->thread.join();
  for (const auto& [relay, owner] : state_->relayOwner) ::close(relay);
  ::close(state_->fd);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

uint16_t CloudUdpProxy::port() const { return state_->port; }

std::vector<CloudUdpProxy::Control> CloudUdpProxy::controls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->controls;
}

size_t CloudUdpProxy::controlCount(uint16_t uri) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t count = 0;
  for (const Control& c : state_->controls) count += c.uri == uri ? 1 : 0;
  return count;
}

size_t CloudUdpProxy::relayedOut() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->relayedOut;
}

size_t CloudUdpProxy::relayedBack() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->relayedBack;
}

std::vector<uint32_t> CloudUdpProxy::relayedIds() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->relayedIds;
}

void CloudUdpProxy::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->silent = silent;
}

void CloudUdpProxy::injectControl(const Frame& frame) {
  sockaddr_in client{};
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    client = state_->lastClient;
    id = state_->lastConnectionId;
  }
  if (client.sin_family != AF_INET) return;
  state_->sendToClient(client, id, htonl(kLoopback), htons(state_->port), frame.data(),
                       frame.size());
}

}  // namespace zorva::testing
