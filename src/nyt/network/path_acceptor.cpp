#include "nyt/network/path_acceptor.h"

#include "nyt/base/buffer.h"
#include "nyt/base/logging.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/path.h"
#include "nyt/network/path_number_spans.h"
#include "nyt/network/path_route.h"
#include "nyt/protocol/control_frames.h"
#include "nyt/protocol/data_packet.h"

namespace zorva::nyt {
namespace {

uint32_t AcceptorWordKey(PacketNumber word) {
  return word.raw() & ((word.raw() & PacketNumber::k16BitModeBit) != 0 ? PacketNumber::kMask16 : PacketNumber::kMask24);
}

}  // namespace

PathAcceptor::PathAcceptor(PathAcceptorVisitor* owner, PathVisitor* path_visitor, const PathAcceptorParams& params,
                           std::unique_ptr<PathRoute> route, const std::map<uint8_t, Path*>& paths,
                           const std::map<uint8_t, Path*>& closing_paths, const CrypterPair& cipher,
                           Platform* platform, LifecycleObserver* observer)
    : owner_(owner),
      path_visitor_(path_visitor),
      route_(std::move(route)),
      cipher_(CloneCrypterPair(cipher)),
      platform_(platform),
      observer_(observer),
      name_(params.name),
      connection_id_(params.connection_id),
      perspective_(params.perspective),
      paths_(paths),
      closing_paths_(closing_paths) {}

PathAcceptor::~PathAcceptor() {
  for (auto& [key, path] : closing_) path->Delete();
  for (Entry& e : dangling_) e.path->Delete();
}

void PathAcceptor::SetRoute(std::unique_ptr<PathRoute> route) {
  if (route != nullptr) route_ = std::move(route);
}

void PathAcceptor::SetFromConfig(const NytConfig& config) {
  if (config_) {
    config_->MergeFrom(config);
  } else {
    config_ = config;
  }
  for (Entry& e : dangling_) e.path->SetFromConfig(config);
}

bool PathAcceptor::InUse(uint8_t id) const {
  if (id >= kPathIds) return true;
  if (paths_.count(id) != 0 || closing_paths_.count(id) != 0) return true;
  for (const Entry& e : dangling_) {
    if (e.path->path_id() == id) return true;
  }
  for (const auto& [key, path] : closing_) {
    if (path->path_id() == id) return true;
  }
  return false;
}

bool PathAcceptor::CreateDanglingPath(const Endpoint& local, const Endpoint& remote, bool initiator) {
  if (FindDanglingPath(local, remote) != nullptr) return false;
  const size_t total = paths_.size() + closing_paths_.size() + dangling_.size() + closing_.size();
  std::optional<uint8_t> id;
  if (perspective_ == 0) {
    for (int tries = 0; tries < kPathIds && !id; ++tries) {
      counter_ = static_cast<uint8_t>((counter_ + 1) & 0x0F);
      if (!InUse(counter_)) id = counter_;
    }
  } else if (total < kPathIds) {
    // The server learns the id from the peer; the count of paths it keeps
    // for one connection is bounded like the client's ids.
    id = std::nullopt;
  }
  if ((perspective_ == 0 && !id) || (perspective_ != 0 && total >= kPathIds)) {
    NYT_LOG(1) << "[" << name_ << "] no available path id" << ", paths " << paths_.size() << ", closing paths "
               << closing_paths_.size() << ", dangling paths " << dangling_.size() << ", closing dangling paths "
               << closing_.size();
    return false;
  }
  uint32_t random = 0;
  platform_->GetRandom()->RandBytes(&random, sizeof(random));
  uint32_t syn = 0;
  if (!owner_->ChooseSyn(random & PacketNumber::kMask24, &syn)) {
    NYT_LOG(1) << "[" << name_ << "] no packet numbers left for a new path";
    return false;
  }
  DanglingPathParams params;
  params.local = local;
  params.remote = remote;
  params.connection_id = connection_id_;
  params.path_id = id;
  params.initiator = initiator;
  params.own_syn = syn;
  params.name = name_;
  // The syn's span is recorded before the first Validate leaves.
  auto* path = new DanglingPath(this, path_visitor_, params, *route_, platform_, *cipher_, observer_,
                                config_ ? &*config_ : nullptr);
  owner_->OnSynUsed(path, syn);
  dangling_.push_back(Entry{local, remote, path});
  return true;
}

DanglingPath* PathAcceptor::OpenPath(const Endpoint& local, const Endpoint& remote) {
  CreateDanglingPath(local, remote, true);
  return FindDanglingPath(local, remote);
}

DanglingPath* PathAcceptor::FindDanglingPath(const Endpoint& local, const Endpoint& remote) const {
  for (const Entry& e : dangling_) {
    if (e.local == local && e.remote == remote) return e.path;
  }
  return nullptr;
}

DanglingPath* PathAcceptor::FindByOwnSyn(PacketNumber word) const {
  const uint32_t key = AcceptorWordKey(word);
  for (const Entry& e : dangling_) {
    if (AcceptorWordKey(e.path->own_syn()) == key) return e.path;
  }
  auto it = closing_.find(key);
  return it != closing_.end() ? it->second : nullptr;
}

bool PathAcceptor::ProcessDatagram(const Endpoint& local, const Endpoint& remote, const BufferSlice& datagram) {
  DataPacket packet(0, DataPacket::kDefaultMaxSize, nullptr);
  if (!packet.Parse(datagram)) return false;
  const std::vector<PathEventFrame> events = packet.path_event_frames();
  if (events.empty()) {
    DanglingPath* dangling = FindDanglingPath(local, remote);
    if (dangling == nullptr || (packet.header_flags() & DataPacket::kFlagPathNibble) == 0 ||
        dangling->path_id() != packet.path_nibble()) {
      return false;
    }
    return dangling->OnDataPacket(datagram, PacketNumber::FromWire(packet.packet_number()));
  }
  const PathEventFrame& first = events.front();
  const bool has_syn = (first.flags() & PathEventFrame::kHasSyn) != 0;
  const bool has_ack = (first.flags() & PathEventFrame::kHasAck) != 0;
  if (first.kind() == PathEventFrame::kValidate && has_ack) {
    DanglingPath* dangling = FindByOwnSyn(first.ack());
    return dangling != nullptr && dangling->OnPathEvent(first);
  }
  if (first.kind() == PathEventFrame::kValidate && has_syn) {
    // A closed path of the pair answers its peer's repeats with an Abandon.
    for (const auto& [key, closed] : closing_) {
      if (closed->GetLocalEndpoint() == local && closed->GetRemoteEndpoint() == remote && closed->peer_syn() &&
          AcceptorWordKey(*closed->peer_syn()) == AcceptorWordKey(first.syn())) {
        return closed->OnPathEvent(first);
      }
    }
    CreateDanglingPath(local, remote, false);
    DanglingPath* dangling = FindDanglingPath(local, remote);
    return dangling != nullptr && dangling->OnPathEvent(first);
  }
  DanglingPath* dangling = FindDanglingPath(local, remote);
  return dangling != nullptr && dangling->OnPathEvent(first);
}

void PathAcceptor::CloseAll() {
  std::vector<Entry> entries;
  entries.swap(dangling_);
  for (Entry& e : entries) {
    if (owner_ != nullptr) {
      NYT_LOG(3) << "PathAcceptor OnPathClosed " << e.local.ToString() << "->" << e.remote.ToString();
      owner_->OnDanglingPathClosed(e.path, 1, 5, "destroy");
    }
    e.path->Delete();
  }
}

void PathAcceptor::OnEstablished(DanglingPath* dangling, Path* path, DanglingPackets cached) {
  const bool opened_here = dangling->handle_given();
  for (auto it = dangling_.begin(); it != dangling_.end(); ++it) {
    if (it->path != dangling) continue;
    dangling_.erase(it);
    dangling->Delete();
    break;
  }
  owner_->OnPathAccepted(path, std::move(cached), opened_here);
}

void PathAcceptor::OnClosed(DanglingPath* dangling, int source, int error, const std::string& detail) {
  for (auto it = dangling_.begin(); it != dangling_.end(); ++it) {
    if (it->path != dangling) continue;
    dangling_.erase(it);
    const uint32_t key = AcceptorWordKey(dangling->own_syn());
    auto old = closing_.find(key);
    if (old != closing_.end() && old->second != dangling) old->second->Delete();
    closing_[key] = dangling;
    break;
  }
  owner_->OnDanglingPathClosed(dangling, source, error, detail);
}

void PathAcceptor::OnGone(DanglingPath* dangling) {
  for (auto it = closing_.begin(); it != closing_.end(); ++it) {
    if (it->second != dangling) continue;
    closing_.erase(it);
    dangling->Delete();
    return;
  }
}

}  // namespace zorva::nyt
