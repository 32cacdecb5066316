#include "transport/udp_socket_allocator.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace transport {

IUdpReceiver::~IUdpReceiver() = default;
IUdpReceiveObserver::~IUdpReceiveObserver() = default;
ILocalPortObserver::~ILocalPortObserver() = default;
IUdpSocketProvider::~IUdpSocketProvider() = default;

namespace {

int familyOf(const ip::sockaddr_t& a) {
  return a.sa.sa_family == AF_INET || a.sa.sa_family == AF_INET6 ? a.sa.sa_family : 0;
}

}  // namespace

struct UdpSocketAllocator::Record {
  struct Receiver {
    ip::sockaddr_t remote;
    IUdpReceiver* receiver;
    bool active;
  };
  struct Listener {
    IUdpReceiver* receiver;
    bool active;
  };

  bool hasActiveUser() const {
    for (const auto& r : receivers) {
      if (r.active) return true;
    }
    for (const auto& l : listeners) {
      if (l.active) return true;
    }
    return false;
  }

  std::vector<Receiver> receivers;
  std::unique_ptr<PlatformUdpSocket> socket;
  std::vector<Listener> listeners;
  int family = 0;
  // Listener searches and close notices in progress.
  int depth = 0;
  // Platform callbacks of this socket in progress.
  int inPlatformCallback = 0;
  bool usable = true;
  ip::sockaddr_t local{};
  std::shared_ptr<UdpProxyEndpoint> endpoint;
  UdpSocketAllocator* allocator = nullptr;
};

UdpSocketAllocator::UdpSocketAllocator(std::shared_ptr<PlatformShim> shim)
    : shim_(std::move(shim)) {}

UdpSocketAllocator::~UdpSocketAllocator() {
  localIp_.clear();
  localInterface_.clear();
  endpoint_.reset();
  policy_.reset();
  records_.clear();
  graveyardTimer_.reset();
  graveyard_.clear();
}

void UdpSocketAllocator::Log(int level, const char* format, ...) {
  if (!shim_) return;
  std::shared_ptr<PlatformLogger> logger = shim_->GetLogger();
  if (!logger) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  logger->Log(level, "%s", text);
}

std::shared_ptr<UdpSocketAllocator::Record> UdpSocketAllocator::FindRecord(
    const PlatformUdpSocket* socket) const {
  if (socket == nullptr) return nullptr;
  for (const auto& r : records_) {
    if (r->socket.get() == socket) return r;
  }
  return nullptr;
}

void UdpSocketAllocator::SetLocalPortPolicy(std::shared_ptr<PortPolicy> policy) {
  policy_ = std::move(policy);
  RetireAll();
}

void UdpSocketAllocator::SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint) {
  endpoint_ = std::move(endpoint);
  for (auto& r : records_) {
    if (r->endpoint != endpoint_) r->usable = false;
  }
}

PlatformUdpSocket* UdpSocketAllocator::Acquire(IUdpReceiver* receiver, const ip::sockaddr_t& remote,
                                               const ip::sockaddr_t& local, bool reuse) {
  return AcquireWithEndpoint(receiver, remote, local, endpoint_, reuse);
}

PlatformUdpSocket* UdpSocketAllocator::AcquireWithEndpoint(
    IUdpReceiver* receiver, const ip::sockaddr_t& remote, const ip::sockaddr_t& local,
    std::shared_ptr<UdpProxyEndpoint> endpoint, bool reuse) {
  if (receiver == nullptr) return nullptr;
  int family = familyOf(remote);
  if (endpoint) family = familyOf(ip::parseAddress(endpoint->AddressText(), 0));
  std::shared_ptr<Record> record;
  if (reuse) {
    for (const auto& r : records_) {
      if (!r->usable || r->endpoint != endpoint || r->family != family ||
          !ip::isSameSocketAddress(r->local, local)) {
        continue;
      }
      const bool taken = std::any_of(r->receivers.begin(), r->receivers.end(), [&](const auto& e) {
        return e.active && ip::isSameSocketAddress(e.remote, remote);
      });
      if (!taken) {
        record = r;
        break;
      }
    }
  }
  if (!record) record = NewSocket(family, local, std::move(endpoint));
  if (!record) return nullptr;
  record->receivers.push_back({remote, receiver, true});
  return record->socket.get();
}

std::shared_ptr<UdpSocketAllocator::Record> UdpSocketAllocator::NewSocket(
    int family, const ip::sockaddr_t& local, std::shared_ptr<UdpProxyEndpoint> endpoint) {
  if (!shim_) return nullptr;
  auto record = std::make_shared<Record>();
  record->family = family;
  record->local = local;
  record->endpoint = std::move(endpoint);
  std::weak_ptr<Record> weak = record;
  UdpSocketCallbacks callbacks;
  callbacks.onDatagram = [this, weak](const ip::sockaddr_t& from, const uint8_t* data,
                                      size_t length) { OnDatagram(weak, from, data, length); };
  callbacks.onError = [this, weak] { OnSocketError(weak); };
  record->socket = shim_->CreateUdpSocket(std::move(callbacks));
  if (!record->socket) return nullptr;
  records_.push_back(record);
  PlatformUdpSocket& socket = *record->socket;
  socket.SetPortPolicy(policy_);
  socket.SetUdpProxyEndpoint(record->endpoint);
  const bool bound = !localInterface_.empty()
                         ? BindToInterface(socket, family)
                         : BindToIp(socket, family, ip::socketAddressToString(local));
  if (!bound) {
    records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
    return nullptr;
  }
  if (portObserver_) portObserver_->OnLocalPortsAdded({socket.LocalPort()});
  const int err = socket.SetBufferSize(kDefaultBufferSize);
  if (err != 0) {
    Log(2, "[udp-alloc] set default buffer size %d failed with %d", kDefaultBufferSize, err);
    if (err == kNoBufferSpace) {
      const int err2 = socket.SetBufferSize(kMinBufferSize);
      if (err2 != 0) {
        Log(2, "[udp-alloc] set min buffer size: %d failed with %d", kMinBufferSize, err2);
      }
    }
  }
  if (tosPriority_) socket.SetTosPriority(true);
  record->allocator = this;
  return record;
}

bool UdpSocketAllocator::BindToIp(PlatformUdpSocket& socket, int family, const std::string& ip) {
  int attempts = 0;
  while (attempts < kBindAttempts) {
    ++attempts;
    if (socket.BindIp(family, ip)) break;
  }
  if (!socket.IsBound()) {
    Log(2, "[udp-alloc] Failed to bind socket for ip[%s], err=%d, times: %zu",
        ip::addressToLogString(localIp_).c_str(), shim_->GetLastErrno(),
        static_cast<size_t>(attempts));
    if (ip.empty() || !BindToAny(socket, family)) return false;
  }
  const std::string actual = socket.LocalIp();
  if (actual != ip) {
    Log(2, "[udp-alloc] Failed to bind specific network: expected[%s], actual[%s]",
        ip::addressToLogString(ip).c_str(), ip::addressToLogString(actual).c_str());
  }
  return true;
}

bool UdpSocketAllocator::BindToInterface(PlatformUdpSocket& socket, int family) {
  int attempts = 0;
  while (attempts < kBindAttempts) {
    ++attempts;
    if (socket.BindInterface(localInterface_, family)) break;
  }
  if (socket.IsBound()) return true;
  Log(2, "[udp-alloc] Failed to bind interface for %s, err=%d, times: %zu", localInterface_.c_str(),
      shim_->GetLastErrno(), static_cast<size_t>(attempts));
  return BindToAny(socket, family);
}

bool UdpSocketAllocator::BindToAny(PlatformUdpSocket& socket, int family) {
  for (int i = 0; i < kBindAttempts && !socket.IsBound(); ++i) socket.BindAny(family);
  if (socket.IsBound()) return true;
  Log(2, "[udp-alloc] Failed to bind socket: no avaliable network links");
  return false;
}

void UdpSocketAllocator::OnDatagram(const std::weak_ptr<Record>& weak, const ip::sockaddr_t& from,
                                    const uint8_t* data, size_t length) {
  // Kept alive for the whole dispatch, even when its last user leaves.
  std::shared_ptr<Record> record = weak.lock();
  if (!record || length == 0 || !record->usable) return;
  record->inPlatformCallback++;
  auto it = std::find_if(record->receivers.begin(), record->receivers.end(), [&](const auto& e) {
    return e.active && ip::isSameSocketAddress(e.remote, from);
  });
  if (it != record->receivers.end()) {
    it->receiver->OnReceive(from, data, length);
  } else {
    record->depth++;
    // Listeners added during the search are not asked this time.
    const size_t count = record->listeners.size();
    for (size_t i = 0; i < count && i < record->listeners.size(); ++i) {
      if (!record->listeners[i].active) continue;
      IUdpReceiver* peer = record->listeners[i].receiver->OnNewPeer(from, data, length);
      if (peer) {
        record->receivers.push_back({from, peer, true});
        break;
      }
    }
    if (--record->depth == 0) Purge(*record);
  }
  record->inPlatformCallback--;
  // The allocator of a record that was dropped may be gone.
  if (record->allocator) record->allocator->NotifyReceived();
}

void UdpSocketAllocator::OnSocketError(const std::weak_ptr<Record>& weak) {
  std::shared_ptr<Record> record = weak.lock();
  if (!record) return;
  record->inPlatformCallback++;
  record->depth++;
  record->usable = false;
  for (size_t i = 0; i < record->receivers.size(); ++i) {
    if (record->receivers[i].active) record->receivers[i].receiver->OnSocketClosed();
  }
  if (--record->depth == 0) Purge(*record);
  record->inPlatformCallback--;
}

void UdpSocketAllocator::Purge(Record& record) {
  record.receivers.erase(std::remove_if(record.receivers.begin(), record.receivers.end(),
                                        [](const auto& e) { return !e.active; }),
                         record.receivers.end());
  record.listeners.erase(std::remove_if(record.listeners.begin(), record.listeners.end(),
                                        [](const auto& e) { return !e.active; }),
                         record.listeners.end());
}

void UdpSocketAllocator::MarkSocketUnusable(PlatformUdpSocket* socket) {
  if (auto record = FindRecord(socket)) record->usable = false;
}

uint16_t UdpSocketAllocator::RegisterListener(IUdpReceiver* receiver, PlatformUdpSocket* socket) {
  std::shared_ptr<Record> record = FindRecord(socket);
  if (!record || receiver == nullptr) return 0;
  record->listeners.push_back({receiver, true});
  return record->socket->LocalPort();
}

void UdpSocketAllocator::Release(PlatformUdpSocket* socket, IUdpReceiver* receiver) {
  std::shared_ptr<Record> record = FindRecord(socket);
  if (!record) return;
  const bool dispatching = record->depth > 0;
  for (auto it = record->listeners.begin(); it != record->listeners.end(); ++it) {
    if (it->active && it->receiver == receiver) {
      if (dispatching) {
        it->active = false;
      } else {
        record->listeners.erase(it);
      }
      break;
    }
  }
  for (auto it = record->receivers.begin(); it != record->receivers.end(); ++it) {
    if (it->active && it->receiver == receiver) {
      if (dispatching) {
        it->active = false;
      } else {
        record->receivers.erase(it);
      }
      break;
    }
  }
  if (!record->hasActiveUser()) Free(record);
}

void UdpSocketAllocator::Free(const std::shared_ptr<Record>& record) {
  if (portObserver_ && record->socket)
    portObserver_->OnLocalPortRemoved(record->socket->LocalPort());
  records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
  record->allocator = nullptr;
  record->usable = false;
  if (record->inPlatformCallback == 0 || !shim_) {
    record->socket.reset();
    return;
  }
  // The platform is still inside one of this socket's callbacks.
  graveyard_.push_back(std::move(record->socket));
  if (!graveyardTimer_) {
    graveyardTimer_ = shim_->CreateTimer(
        [this] {
          auto sockets = std::move(graveyard_);
          graveyard_.clear();
          graveyardTimer_.reset();
        },
        0, true);
  }
}

void UdpSocketAllocator::SetLocalPortObserver(ILocalPortObserver* observer) {
  portObserver_ = observer;
  if (!portObserver_ || records_.empty()) return;
  std::vector<uint16_t> ports;
  ports.reserve(records_.size());
  for (const auto& r : records_) ports.push_back(r->socket->LocalPort());
  portObserver_->OnLocalPortsAdded(ports);
}

void UdpSocketAllocator::SetLocalIp(const std::string& ip) {
  if (!localInterface_.empty()) {
    Log(2, "[udp-alloc] Network interface %s is overrided by local ip %s", localInterface_.c_str(),
        ip::addressToLogString(ip).c_str());
    localInterface_.clear();
  }
  localIp_ = ip;
  RetireAll();
}

void UdpSocketAllocator::SetLocalInterface(const std::string& name) {
  if (!localIp_.empty()) {
    Log(2, "[udp-alloc] Local ip %s is overrided by network interface %s",
        ip::addressToLogString(localIp_).c_str(), name.c_str());
    localIp_.clear();
  }
  localInterface_ = name;
  RetireAll();
}

void UdpSocketAllocator::SetTosPriority(bool on) {
  tosPriority_ = on;
  for (auto& r : records_) r->socket->SetTosPriority(on);
}

void UdpSocketAllocator::NotifyReceived() {
  if (receiveObserver_) receiveObserver_->OnDatagramReceived();
}

void UdpSocketAllocator::RetireAll() {
  for (auto& r : records_) r->usable = false;
}

std::string UdpSocketAllocator::GetProxyInfo() const {
  return endpoint_ ? endpoint_->GetText() : std::string();
}

}  // namespace transport
