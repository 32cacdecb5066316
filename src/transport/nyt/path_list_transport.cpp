#include "transport/nyt/path_list_transport.h"

#include <cstring>

#include "transport/transport_facility.h"

namespace transport::nyt {

namespace {

bool pathListIsSet(const ip::sockaddr_t& address) {
  return address.sa.sa_family == AF_INET || address.sa.sa_family == AF_INET6;
}

ip::sockaddr_t pathListAddressOf(const zorva::nyt::Endpoint& endpoint) {
  if (endpoint.is_socket_address()) return endpoint.socket_address();
  return ip::sockaddr_t{};
}

}  // namespace

std::string pathKey(const ip::sockaddr_t& local, const ip::sockaddr_t& remote) {
  std::string key = pathListIsSet(local) ? ip::socketAddressToString(local) : std::string();
  key += "+";
  if (pathListIsSet(remote)) key += ip::socketAddressToString(remote);
  return key;
}

PathListTransport::PathListTransport(TransportFacility* facility, PathListObserver* owner)
    : facility_(facility), owner_(owner) {}

PathListTransport::~PathListTransport() {
  failureTimer_.reset();
  // A path's Release may report nothing to us any more.
  for (auto& [key, path] : paths_) {
    if (path) path->SetObserver(nullptr);
  }
  paths_.clear();
}

PathListTransport* PathListTransport::Create(TransportFacility* facility, PathListObserver* owner,
                                             const std::vector<PathPair>& pairs,
                                             const PathOptions& options) {
  if (facility == nullptr || owner == nullptr) return nullptr;
  auto* list = new PathListTransport(facility, owner);
  for (const PathPair& pair : pairs) {
    const std::string key = pathKey(pair.local, pair.remote);
    TransportPtr path = facility->CreateUdpTransport(list, options.direct != 0, nullptr,
                                                     options.reuseSocket);
    if (!path) {
      list->paths_.erase(key);
      continue;
    }
    if (options.obfuscator) path->SetObfuscator(*options.obfuscator);
    if (list->defaultKey_.empty()) list->defaultKey_ = key;
    INetworkTransport* raw = path.get();
    list->paths_[key] = std::move(path);
    if (!raw->Connect(pair.remote, pair.local)) {
      list->paths_.erase(key);
      continue;
    }
    if (pair.counting > 2) raw->FlagTrafficStats();
  }
  list->allConnected_ = false;
  if (list->paths_.empty()) {
    delete list;
    return nullptr;
  }
  if (list->paths_.count(list->defaultKey_) == 0) list->defaultKey_ = list->paths_.begin()->first;
  return list;
}

INetworkTransport* PathListTransport::defaultTransport() const {
  auto it = paths_.find(defaultKey_);
  return it == paths_.end() ? nullptr : it->second.get();
}

std::vector<std::string> PathListTransport::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, path] : paths_) out.push_back(key);
  return out;
}

bool PathListTransport::WriteTo(INetworkTransport* transport, const zorva::nyt::BufferChain& packet) {
  // The facility's UDP transports answer the bytes sent, negative on failure.
  // A sealed packet is one slice: it goes out as it stands; only a chain of
  // several slices is gathered into one buffer first (on the stack while it
  // fits a datagram).
  if (packet.count() == 1) {
    const zorva::nyt::BufferSlice& only = packet.slice(0);
    return transport->Send(only.data(), only.length()) >= 0;
  }
  uint8_t stack[2048];
  if (packet.total_length() <= sizeof(stack)) {
    size_t at = 0;
    for (const zorva::nyt::BufferSlice& slice : packet) {
      if (slice.length() != 0) std::memcpy(stack + at, slice.data(), slice.length());
      at += slice.length();
    }
    return transport->Send(stack, at) >= 0;
  }
  const std::vector<uint8_t> bytes = packet.Flatten();
  return transport->Send(bytes.data(), bytes.size()) >= 0;
}

bool PathListTransport::SendPacket(const zorva::nyt::Endpoint& local,
                                   const zorva::nyt::Endpoint& remote,
                                   zorva::nyt::BufferChain packet) {
  const ip::sockaddr_t from = pathListAddressOf(local);
  const ip::sockaddr_t to = pathListAddressOf(remote);
  // Nearly every datagram goes to the pair the last one went to: its key
  // (two addresses as text) is built and looked up once per pair, not once
  // per datagram. Equal bytes give the same key.
  INetworkTransport* path = lastPath_;
  if (path == nullptr || std::memcmp(&from, &lastLocal_, sizeof(from)) != 0 ||
      std::memcmp(&to, &lastRemote_, sizeof(to)) != 0) {
    auto it = paths_.find(pathKey(from, to));
    if (it == paths_.end() || !it->second) return false;
    path = it->second.get();
    lastLocal_ = from;
    lastRemote_ = to;
    lastPath_ = path;
  }
  if (!path->IsConnected()) return false;
  return WriteTo(path, packet);
}

bool PathListTransport::SendPacketDefault(const zorva::nyt::Endpoint&, zorva::nyt::BufferChain packet) {
  if (paths_.empty()) return false;
  auto first = paths_.find(defaultKey_);
  if (first != paths_.end() && first->second && WriteTo(first->second.get(), packet)) return true;
  for (auto& [key, path] : paths_) {
    if (first != paths_.end() && key == first->first) continue;
    if (path && path->IsConnected() && WriteTo(path.get(), packet)) return true;
  }
  return false;
}

void PathListTransport::OnConnect(INetworkTransport*, bool) {
  if (allConnected_) return;
  for (const auto& [key, path] : paths_) {
    if (!path || !path->IsConnected()) return;
  }
  if (paths_.empty()) return;
  allConnected_ = true;
  if (owner_ != nullptr) owner_->OnAllPathsConnected(true);
}

void PathListTransport::OnError(INetworkTransport* transport, int) {
  if (transport == nullptr) return;
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    if (it->second.get() != transport) continue;
    const bool wasDefault = it->first == defaultKey_;
    // Releasing from inside the path's own callback is deferred by the path.
    it->second->SetObserver(nullptr);
    if (it->second.get() == lastPath_) lastPath_ = nullptr;
    paths_.erase(it);
    if (wasDefault) defaultKey_ = paths_.empty() ? std::string() : paths_.begin()->first;
    break;
  }
  if (!paths_.empty() || failureTimer_ || facility_ == nullptr) return;
  std::shared_ptr<PlatformShim> shim = facility_->GetPlatformShim();
  if (!shim) return;
  failureTimer_ = shim->CreateTimer([this] { OnFailureTimer(); }, 0, true);
}

void PathListTransport::OnFailureTimer() {
  failureTimer_.reset();
  if (owner_ != nullptr) owner_->OnAllPathsFailed();
}

int PathListTransport::OnData(INetworkTransport* transport, const uint8_t* data, size_t length) {
  if (visitor_ == nullptr || transport == nullptr) return static_cast<int>(length);
  const size_t capped = length < zorva::nyt::kMaxSliceLength ? length : zorva::nyt::kMaxSliceLength;
  zorva::nyt::BufferChain packet;
  if (capped > 0) {
    packet.PushBack(zorva::nyt::BufferSlice(
        zorva::nyt::BufferBlock::CreateFrom(data, static_cast<uint32_t>(capped))));
  }
  const zorva::nyt::Endpoint local(*transport->GetLocalAddress());
  const zorva::nyt::Endpoint remote(*transport->GetRemoteAddress());
  visitor_->OnPacketReceived(this, local, remote, std::move(packet));
  return static_cast<int>(length);
}

}  // namespace transport::nyt
