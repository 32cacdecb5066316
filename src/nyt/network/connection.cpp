#include "nyt/network/connection.h"

#include <sstream>

#include <algorithm>

#include "nyt/base/buffer.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/logging.h"
#include "nyt/base/texts.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/network/path_route.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/session.h"
#include "nyt/network/stream_id_manager.h"

namespace zorva::nyt {

Connection* CreateConnection(Platform* platform, const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                             std::unique_ptr<CrypterPair> cipher, ConnectionOwner* owner,
                             ConnectionVisitor* visitor, LifecycleObserver* observer, const NytConfig* config) {
  return new Connection(platform, params, std::move(route), std::move(cipher), owner, visitor, observer, config);
}

Connection::Connection(Platform* platform, const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                       std::unique_ptr<CrypterPair> cipher, ConnectionOwner* owner, ConnectionVisitor* visitor,
                       LifecycleObserver* observer, const NytConfig* config)
    : platform_(platform),
      clock_(*platform->GetClock()),
      perspective_(params.perspective),
      name_(params.name),
      connection_id_(params.connection_id),
      owner_(owner),
      visitor_(visitor),
      observer_(observer),
      close_alarm_(platform->CreateAlarm(nullptr)),
      cipher_(cipher != nullptr ? CloneCrypterPair(*cipher) : std::make_unique<CrypterPair>()),
      multipath_(params.multipath),
      creation_time_(clock_.Now()) {
  scheduler_ = std::make_unique<PathScheduler>(paths_, [this] { return ToString(); });
  control_gap_alarm_ = platform->CreateAlarm(nullptr);
  control_gap_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    std::vector<ControlFrame> ready;
    control_sequencer_.SkipGap(&ready);
    NYT_LOG(1) << ToString() << "control frame gap given up, next id: " << control_sequencer_.next_id();
    DeliverControlFrames(std::move(ready));
    if (control_sequencer_.holding() && !control_gap_alarm_->IsSet()) {
      control_gap_alarm_->Set(clock_.Now() + ControlGapHold());
    }
  });
  PathParams path_params;
  path_params.peer_initial_sequence = params.peer_initial_sequence;
  path_params.self_initial_sequence = params.self_initial_sequence;
  path_params.initial_rtt = params.initial_rtt;
  path_params.estimated_rtt = params.estimated_rtt;
  path_params.connection_id = params.connection_id;
  path_params.local_public_address = params.local_public_address;
  path_params.forged_protocol = params.forged_protocol;
  path_params.name = params.name;
  path_params.statistics = params.stats;
  if (multipath_) path_params.path_id = 0;
  if (observer_ != nullptr) observer_->OnConnectionCreated(name_, creation_time_);
  auto handle = std::make_shared<PathHandle>();
  handles_[0] = handle;
  // Until the handshake completes the path's route is a copy; the
  // completion brings the route that stays.
  std::unique_ptr<PathRoute> first = route->Clone(route->GetLocalEndpoint(), route->GetRemoteEndpoint());
  paths_[0] = nyt::CreatePath(platform, path_params, std::move(first), std::move(cipher), this, handle, observer,
                              config, creation_time_);
  spans_.Add(paths_[0], params.self_initial_sequence.IsInitialized() ? params.self_initial_sequence.value() : 1, 0);
  ShareSessionWithPaths();
  if (observer_ != nullptr) observer_->OnPathCreated(name_, creation_time_, handle.get());
  scheduler_->Refresh(creation_time_);
  NYT_LOG(1) << ToString() << "create connection " << static_cast<const void*>(this)
             << ", self initial seq: " << params.self_initial_sequence.ToString()
             << ", peer initial seq: " << params.peer_initial_sequence.ToString()
             << ", initial rtt: " << params.initial_rtt / 1000 << "ms, connection_id: "
             << (connection_id_ ? std::to_string(*connection_id_) : std::string("null")) << ", perspective: "
             << (perspective_ == 0 ? "Perspective::kClient"
                                   : (perspective_ == 1 ? "Perspective::kServer" : "INVALID_PERSPECTIVE"))
             << ", multipath: " << (multipath_ ? "true" : "false")
             << ", reinjection strategy: " << ReinjectionStrategyToString(reinjection_strategy_)
             << ", path scheduling: " << PathSchedulingStrategyToString(scheduling_strategy_);
  if (params.initial_rtt >= 0) {
    OnHandshakeComplete(params, std::move(route), nullptr);
  } else {
    // Kept for a completion that brings no route of its own.
    creation_route_ = std::move(route);
  }
  if (config != nullptr) SetFromConfig(*config);
}

Connection::~Connection() {
  close_alarm_->Cancel();
  control_gap_alarm_->Cancel();
  if (handshake_alarm_ != nullptr) handshake_alarm_->Cancel();
  for (auto& [key, path] : paths_) path->SetVisitor(nullptr);
  for (auto& [key, path] : closing_paths_) path->SetVisitor(nullptr);
  NYT_LOG(1) << "destroy connection " << static_cast<const void*>(this);
  control_frames_.reset();
  scheduler_.reset();
  acceptor_.reset();
  for (auto& [key, path] : closing_paths_) path->Delete();
  for (auto& [key, path] : paths_) path->Delete();
  if (observer_ != nullptr) observer_->OnConnectionDestroyed(name_, clock_.Now());
}

Path* Connection::default_path() const { return paths_.empty() ? nullptr : paths_.begin()->second; }

std::string Connection::ToString() const {
  std::ostringstream out;
  out << "[";
  if (connection_id_) out << *connection_id_ << "|";
  if (acceptor_ != nullptr) {
    out << GetLocalEndpoint().ToString() << "->";
  } else {
    out << "remote:";
  }
  out << GetRemoteEndpoint().ToString() << "] ";
  return out.str();
}

void Connection::OnHandshakeComplete(const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                                     std::unique_ptr<CrypterPair> cipher) {
  if (handshake_complete_) {
    NYT_LOG(4) << "Check failed: !is_handshake_complete_";
  }
  handshake_complete_ = true;
  if (cipher != nullptr) cipher_ = std::move(cipher);
  // A completion without a route keeps the paths' routes, and new paths
  // start from the one given at creation.
  std::unique_ptr<PathRoute> creation_route = std::move(creation_route_);
  PathHandshakeResult result;
  result.peer_initial_sequence = params.peer_initial_sequence;
  result.initial_rtt = params.initial_rtt;
  // Every path takes the new keys over, each its own copy.
  for (auto& [key, path] : paths_) {
    std::unique_ptr<PathRoute> clone =
        route != nullptr ? route->Clone(route->GetLocalEndpoint(), route->GetRemoteEndpoint()) : nullptr;
    std::unique_ptr<CrypterPair> keys =
        (cipher_->encrypter != nullptr || cipher_->decrypter != nullptr) ? CloneCrypterPair(*cipher_) : nullptr;
    path->OnOneRttHandshakeFinished(result, std::move(clone), std::move(keys));
  }
  if (route == nullptr && acceptor_ == nullptr) route = std::move(creation_route);
  // Path 0 got its path id at creation: without it, its packets name no
  // path and multipath cannot start.
  const bool multipath = params.multipath && multipath_;
  if (params.multipath && !multipath_) {
    NYT_LOG(2) << ToString() << "created without multipath, multipath stays off";
  } else if (multipath && route == nullptr && acceptor_ == nullptr) {
    NYT_LOG(2) << ToString() << "no route for new paths, multipath stays off";
  } else if (multipath && route == nullptr) {
    // The acceptor keeps the route it has.
  } else if (multipath) {
    std::unique_ptr<PathRoute> own = std::move(route);
    PathAcceptorParams ap;
    ap.connection_id = connection_id_;
    ap.perspective = perspective_;
    ap.name = name_;
    acceptor_ = std::make_unique<PathAcceptor>(this, this, ap, std::move(own), paths_, closing_paths_, *cipher_,
                                               platform_.get(), observer_);
  }
  if (handshake_alarm_ == nullptr) handshake_alarm_ = platform_->CreateAlarm(nullptr);
  handshake_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    auto it = handles_.find(0);
    if (visitor_ != nullptr && paths_.count(0) != 0 && it != handles_.end()) visitor_->OnPathValidated(it->second.get());
  });
  handshake_alarm_->Set(clock_.Now());
}

bool Connection::OnOneRttHandshakeFinished(const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                                           std::unique_ptr<CrypterPair> cipher) {
  NYT_LOG(1) << ToString() << "on 1rtt handshake finished  connection " << static_cast<const void*>(this)
             << ", self initial seq: " << params.self_initial_sequence.ToString()
             << ", peer initial seq: " << params.peer_initial_sequence.ToString()
             << ", initial rtt: " << params.initial_rtt / 1000 << "ms, perspective: " << static_cast<int>(params.perspective)
             << ", multipath: false";
  if (params.perspective != perspective_) return false;
  CallbackGuard guard(*this);
  OnHandshakeComplete(params, std::move(route), std::move(cipher));
  if (visitor_ != nullptr) visitor_->OnOneRttHandshakeFinished();
  if (perspective_ == 0) {
    Path* path = default_path();
    if (path != nullptr && path->cached_packet_count() > 0) path->ProcessCachedPackets();
  }
  return true;
}

void Connection::OnSimultaneousOpen(PacketNumber peer_initial_sequence) {
  for (auto& [key, path] : paths_) path->OnSimultaneousOpen(peer_initial_sequence);
}

bool Connection::ProcessDatagram(const Endpoint& local, const Endpoint& remote, const BufferSlice& datagram) {
  CallbackGuard guard(*this);
  if (acceptor_ == nullptr) {
    Path* path = default_path();
    return path != nullptr && path->ProcessDatagram(local, remote, datagram);
  }
  BufferSlice plaintext;
  uint8_t nibble = 0;
  if (!OpenDatagram(datagram, &plaintext, &nibble)) return false;
  auto it = paths_.find(nibble);
  if (it != paths_.end()) return it->second->ProcessDatagram(local, remote, plaintext, true);
  return acceptor_->ProcessDatagram(local, remote, plaintext);
}

bool Connection::OpenDatagram(const BufferSlice& datagram, BufferSlice* plaintext, uint8_t* nibble) {
  // Header word | [connection id u64, flag 0x02] | sealed (packet-number
  // word with the path nibble in its top 4 bits, frames).
  const uint32_t length = datagram.length();
  if (length <= 4) return false;
  const uint8_t* bytes = datagram.data();
  const uint32_t header = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  size_t h = 4;
  if ((header & DataPacket::kFlagConnectionId) != 0) {
    if (length < 12) return false;
    h = 12;
  }
  size_t opened = length - h;
  if (cipher_->decrypter != nullptr) {
    BufferSlice sealed = datagram;
    uint8_t* base = sealed.mutable_data();
    size_t out = 0;
    if (!cipher_->decrypter->DecryptPacket(header >> 8, std::string_view(reinterpret_cast<char*>(base), h),
                                           std::string_view(reinterpret_cast<char*>(base + h), length - h), base + h,
                                           &out, length - h) ||
        out > length - h) {
      return false;
    }
    opened = out;
  }
  if (opened < 4) return false;
  *plaintext = datagram.Sub(0, static_cast<uint32_t>(h + opened));
  *nibble = static_cast<uint8_t>(bytes[h + 3] >> 4);
  return true;
}

ConnectionOwner* Connection::SetOwner(ConnectionOwner* owner) {
  ConnectionOwner* previous = owner_;
  owner_ = owner;
  return previous;
}

// ---------------------------------------------------------------------------
// ConnectionInterface

ConnectionVisitor* Connection::SetVisitor(ConnectionVisitor* visitor) {
  ConnectionVisitor* previous = visitor_;
  visitor_ = visitor;
  ShareSessionWithPaths();
  if (visitor_ != nullptr && default_path() != nullptr) {
    visitor_->OnMaxStreamFramePayloadLengthChanged(default_path()->max_payload());
  }
  return previous;
}

bool Connection::SendStreamFrame(StreamFrame frame) { return SendFrames(std::span<StreamFrame>(&frame, 1)); }

bool Connection::SendStreamFrames(std::vector<StreamFrame> frames) { return SendFrames(frames); }

bool Connection::SendFrames(std::span<StreamFrame> frames) {
  if (!writable_) return false;
  CallbackGuard guard(*this);
  const int64_t now = clock_.Now();
  if (acceptor_ == nullptr) {
    Path* path = default_path();
    return path != nullptr && path->SendStreamFrames(now, frames, false);
  }
  // Both lists are borrowed from the connection and handed back, as this
  // runs for every write; a nested write finds them taken.
  std::vector<Path*> selected = std::move(spare_selected_);
  SelectPathsInto(now, selected);
  struct GiveBack {
    Connection& c;
    std::vector<Path*>& selected;
    std::vector<std::optional<uint32_t>>& ids;
    ~GiveBack() {
      c.spare_selected_ = std::move(selected);
      c.spare_ids_ = std::move(ids);
    }
  };
  std::vector<std::optional<uint32_t>> ids = std::move(spare_ids_);
  ids.clear();
  GiveBack give_back{*this, selected, ids};
  if (selected.empty()) return false;
  // Every frame is tracked, also on one path: a reinjected copy and the
  // original then count as one frame.
  ids.reserve(frames.size());
  for (StreamFrame& f : frames) {
    f.flags = static_cast<uint16_t>(f.flags & ~StreamFrame::kReinjection);
    f.frame_id.reset();
    sent_frames_.Register(&f.frame_id, now, static_cast<uint8_t>(std::max<size_t>(2, selected.size())));
    ids.push_back(f.frame_id);
  }
  uint8_t refused = 0;
  bool may_duplicate = true;
  bool any = false;
  for (size_t i = 0; i < selected.size(); ++i) {
    Path* path = selected[i];
    if (scheduling_strategy_ != kForceDuplicate || !path->IsWritable()) may_duplicate = false;
    // Every path but the last takes copies; the last the frames themselves.
    std::vector<StreamFrame> copy;
    if (i + 1 < selected.size()) copy.assign(frames.begin(), frames.end());
    if (path->SendStreamFrames(now, i + 1 < selected.size() ? std::span<StreamFrame>(copy) : frames, may_duplicate)) {
      any = true;
    } else {
      ++refused;
    }
  }
  // Registered with 2 copies at least: one path takes one back.
  const uint8_t unsent = static_cast<uint8_t>(refused + (selected.size() < 2 ? 2 - selected.size() : 0));
  if (unsent > 0) {
    for (const auto& id : ids) sent_frames_.ReduceCopies(id, unsent);
  }
  return any;
}

void Connection::SendControlFrame(ControlFrame frame) {
  CallbackGuard guard(*this);
  if (control_frames_ == nullptr) control_frames_ = std::make_unique<ControlFrameManager>(this);
  control_frames_->WriteOrBufferControlFrame(std::move(frame));
}

bool Connection::CanWriteControlFrame() {
  if (!writable_) return false;
  if (acceptor_ != nullptr) return AnyPathSelected(clock_.Now());
  Path* path = default_path();
  return path != nullptr && path->state() == Path::kActive;
}

void Connection::WriteControlFrame(const ControlFrame& frame) {
  if (acceptor_ != nullptr) {
    // A control frame carries no copy id: the control frame manager already
    // takes a second acknowledgement or a late loss of a copy as settled.
    for (Path* path : SelectPaths(clock_.Now())) path->SendControlFrame(frame, true);
    return;
  }
  Path* path = default_path();
  if (path != nullptr) path->SendControlFrame(frame, false);
}

void Connection::SendCloseFrame(uint16_t stream_id, uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  if (acceptor_ != nullptr) {
    const int64_t now = clock_.Now();
    CloseFrame frame{stream_id, error, detail};
    // A stream's close goes out once per path and is acknowledged on each:
    // its copies are tracked so that the stream hears of the first one only.
    if (stream_id != 0) {
      sent_frames_.Register(&frame.frame_id, now, static_cast<uint8_t>(std::min<size_t>(paths_.size(), 255)));
    }
    uint8_t unsent = 0;
    for (auto& [key, path] : paths_) {
      if (!path->SendCloseFrame(now, frame)) ++unsent;
    }
    if (unsent > 0) sent_frames_.ReduceCopies(frame.frame_id, unsent);
    return;
  }
  Path* path = default_path();
  if (path == nullptr) return;
  path->SendCloseFrame(clock_.Now(), CloseFrame{stream_id, error, detail});
}

void Connection::Close(uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  // This side's own close is not reported back to its visitor.
  visitor_ = nullptr;
  ShareSessionWithPaths();
  SendCloseFrame(0, error, detail);
  StartLastAck();
  CloseAllPaths();
}

std::shared_ptr<PathHandle> Connection::CreatePath(const Endpoint& local, const Endpoint& remote) {
  if (acceptor_ == nullptr) {
    NYT_LOG(2) << ToString() << "MultiPath has not been activated, create path failed!";
    return nullptr;
  }
  CallbackGuard guard(*this);
  for (auto& [key, path] : paths_) {
    if (!(path->GetLocalEndpoint() == local) || !(path->GetRemoteEndpoint() == remote)) continue;
    NYT_LOG(1) << ToString() << "Create Existing Path: " << local.ToString() << "<->" << remote.ToString();
    std::shared_ptr<PathHandle>& handle = handles_[key];
    if (handle == nullptr) handle = path->handle() != nullptr ? path->handle() : std::make_shared<PathHandle>();
    return handle;
  }
  NYT_LOG(1) << ToString() << "Create Path: " << local.ToString() << "<->" << remote.ToString();
  DanglingPath* dangling = acceptor_->OpenPath(local, remote);
  return dangling != nullptr ? dangling->handle() : nullptr;
}

void Connection::SetFromConfig(const NytConfig& config) {
  CallbackGuard guard(*this);
  if (config.reinjection_strategy) {
    reinjection_strategy_ = *config.reinjection_strategy;
    NYT_LOG(1) << ToString() << "set reinjection strategy to " << ReinjectionStrategyToString(reinjection_strategy_);
  }
  if (config.path_scheduling_strategy) {
    scheduling_strategy_ = *config.path_scheduling_strategy;
    if (scheduling_strategy_ == kForceDuplicate) reinjection_strategy_ = kNoReinjection;
    NYT_LOG(1) << ToString() << "set path scheduling strategy to "
               << PathSchedulingStrategyToString(scheduling_strategy_) << ", set reinjection strategy to "
               << ReinjectionStrategyToString(reinjection_strategy_);
  }
  for (auto& [key, path] : paths_) path->SetFromConfig(config);
  if (acceptor_ != nullptr) acceptor_->SetFromConfig(config);
}

void Connection::SetCongestionControlType(int type) {
  for (auto& [key, path] : paths_) path->SetCongestionControlType(type);
}

void Connection::SetLossDetectionType(int type) {
  for (auto& [key, path] : paths_) path->SetLossDetectionType(type);
}

void Connection::SetMtuDiscoverTarget(uint32_t size) {
  for (auto& [key, path] : paths_) path->SetMtuDiscoverTarget(size);
}

Endpoint Connection::GetRemoteEndpoint() const {
  const Path* path = default_path();
  return path != nullptr ? path->GetRemoteEndpoint() : Endpoint();
}

Endpoint Connection::GetLocalEndpoint() const {
  const Path* path = default_path();
  return path != nullptr ? path->GetLocalEndpoint() : Endpoint();
}

void Connection::SetSendAlgorithmLimits(int64_t min_source, int64_t max_source) {
  for (auto& [key, path] : paths_) path->SetBandwidthLimit(min_source, max_source);
}

void Connection::SetPaddingLimits(Bandwidth min_padding, Bandwidth max_padding) {
  if (acceptor_ != nullptr) {
    scheduler_->SetBestPathPaddingRate(min_padding.ToBitsPerSecond(), max_padding.ToBitsPerSecond());
    return;
  }
  for (auto& [key, path] : paths_) path->SetPaddingRate(min_padding.ToBitsPerSecond(), max_padding.ToBitsPerSecond());
}

Bandwidth Connection::GetPacingRate() const {
  const Path* path = default_path();
  return path != nullptr ? path->pacer().PacingRate() : Bandwidth::Zero();
}

Bandwidth Connection::GetBandwidthEstimate() const {
  const Path* path = default_path();
  return path != nullptr && path->send_algorithm() != nullptr ? path->send_algorithm()->BandwidthEstimate()
                                                              : Bandwidth::Zero();
}

int64_t Connection::GetSmoothedRtt() const {
  const Path* path = default_path();
  return path != nullptr ? path->rtt().SmoothedOrInitialRtt() : 0;
}

const PathStats& Connection::GetPathStats() const {
  const Path* path = default_path();
  return path != nullptr ? path->GetStats() : EmptyPathStats();
}

// ---------------------------------------------------------------------------
// Ending

void Connection::TellClosed(int source, uint16_t error, const std::string& detail) {
  ConnectionVisitor* visitor = visitor_;
  visitor_ = nullptr;
  ShareSessionWithPaths();
  if (visitor != nullptr) visitor->OnConnectionClosed(source, error, detail);
}

void Connection::StartLastAck() {
  if (closing_ || close_alarm_->IsSet()) return;
  NYT_LOG(1) << ToString() << "start last ack, duration: " << kCloseWait / 1000 << " ms";
  close_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    NYT_LOG(1) << ToString() << "last ack timeout";
    CloseAllPaths();
    if (visitor_ != nullptr) {
      TellClosed(0, 1, "remote timeout");
    } else if (owner_ != nullptr) {
      owner_->OnConnectionFinished(this);
    }
  });
  close_alarm_->Update(clock_.Now() + kCloseWait, 1000);
  if (!close_alarm_->IsSet()) close_alarm_->Set(clock_.Now() + kCloseWait);
  if (owner_ != nullptr) owner_->OnLastAckStarted(this);
}

void Connection::StartTimeWait() {
  if (close_alarm_->IsSet()) return;
  NYT_LOG(1) << ToString() << "start time wait, duration: " << kCloseWait / 1000 << " ms";
  close_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    NYT_LOG(1) << ToString() << "end time wait";
    if (owner_ != nullptr) owner_->OnConnectionFinished(this);
  });
  close_alarm_->Set(clock_.Now() + kCloseWait);
  if (owner_ != nullptr) owner_->OnTimeWaitStarted(this);
}

void Connection::CloseAllPaths() {
  closing_ = true;
  if (acceptor_ != nullptr) acceptor_->CloseAll();
  for (auto& [key, path] : paths_) path->MarkClosingSilently();
  handles_.clear();
}

void Connection::Release() {
  CallbackGuard guard(*this);
  if (visitor_ != nullptr) Close(0, std::string());
  CloseAllPaths();
  visitor_ = nullptr;
  ShareSessionWithPaths();
  if (owner_ != nullptr && !close_alarm_->IsSet()) {
    ConnectionOwner* owner = owner_;
    owner_ = nullptr;
    owner->OnConnectionFinished(this);
  }
  DropReference();
}

void Connection::Abandon(uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  CloseAllPaths();
  owner_ = nullptr;
  TellClosed(0, error, detail);
  DropReference();
}

void Connection::ShareSessionWithPaths() {
  Session* session = dynamic_cast<Session*>(visitor_);
  for (auto& [key, path] : paths_) path->SetSession(session);
  for (auto& [key, path] : closing_paths_) path->SetSession(session);
}

void Connection::DropReference() {
  if (--references_ <= 0) Delete();
}

// ---------------------------------------------------------------------------
// PathVisitor

void Connection::OnCloseFrameAcked(Path*, const CloseFrame& frame, int64_t now) {
  if (frame.stream_id != 0) {
    if (acceptor_ != nullptr && !sent_frames_.OnAcked(frame.frame_id, now)) return;
    if (visitor_ != nullptr) visitor_->OnStreamClosed(frame.stream_id, 1, frame.error_code, frame.detail);
    return;
  }
  if (close_alarm_->IsSet()) {
    close_alarm_->Cancel();
    if (owner_ != nullptr) owner_->OnConnectionFinished(this);
  }
}

void Connection::OnCloseFrameLost(Path* path, const CloseFrame& frame, int64_t now) {
  if (path->state() == Path::kActive || acceptor_ == nullptr) {
    if (path->state() != Path::kClosed) path->SendCloseFrame(now, frame);
    return;
  }
  // The path that lost it is going: the copy goes on every other path, each
  // a copy more of the same frame, and the lost one is settled.
  CloseFrame copy = frame;
  for (auto& [key, other] : paths_) {
    if (other == path) continue;
    sent_frames_.AddCopy(&copy.frame_id, now);
    if (!other->SendCloseFrame(now, copy)) sent_frames_.RemoveCopy(copy.frame_id);
  }
  sent_frames_.RemoveCopy(copy.frame_id);
}

bool Connection::FirstPeerStreamClose(uint16_t stream_id, int64_t now) {
  while (!peer_stream_close_order_.empty() &&
         now - peer_stream_close_order_.front().first >= StreamIdManager::kReuseDelay) {
    peer_stream_closes_.erase(peer_stream_close_order_.front().second);
    peer_stream_close_order_.pop_front();
  }
  if (!peer_stream_closes_.try_emplace(stream_id, now).second) return false;
  peer_stream_close_order_.emplace_back(now, stream_id);
  return true;
}

void Connection::OnCloseFramesReceived(Path*, int64_t now, const std::vector<CloseFrame>& frames) {
  if (frames.empty()) return;
  const CloseFrame& frame = frames.front();
  if (frame.stream_id != 0) {
    if (!FirstPeerStreamClose(frame.stream_id, now)) return;
    if (visitor_ != nullptr) visitor_->OnStreamClosed(frame.stream_id, 0, frame.error_code, frame.detail);
    return;
  }
  NYT_LOG(1) << ToString() << "on connection close received, reason: " << frame.error_code
             << ", detail: " << frame.detail;
  close_error_ = frame.error_code;
  StartTimeWait();
  CloseAllPaths();
  TellClosed(0, frame.error_code, frame.detail);
}

void Connection::OnPathEventFrameReceived(Path*, const PathEventFrame&, int64_t) {
  // Events naming other paths: none exist without multipath.
}

void Connection::OnPathEventFrameLost(Path* path, const PathEventFrame& frame) {
  if ((frame.flags() & PathEventFrame::kHasPathId) == 0) return;
  NYT_LOG(0) << ToString() << "Path event frame re-send: " << static_cast<int>(frame.kind());
  path->SendPathEventFrame(clock_.Now(), frame);
}

void Connection::OnControlFrameAcked(Path*, const ControlFrame& frame) {
  if (control_frames_ != nullptr) control_frames_->OnControlFrameAcked(frame);
}

void Connection::OnControlFrameLost(Path*, const ControlFrame& frame) {
  if (control_frames_ == nullptr) return;
  control_frames_->OnControlFrameLost(frame);
  control_frames_->OnCanWrite();
}

void Connection::OnControlFramesReceived(Path*, const ControlFrame& frame) {
  // A frame resent after a spurious loss, or sent on several paths, arrives
  // more than once, and a resent one after newer ones: the session sees each
  // id once, in order.
  std::vector<ControlFrame> ready;
  control_sequencer_.OnFrame(frame, &ready);
  DeliverControlFrames(std::move(ready));
  if (!control_sequencer_.holding()) {
    control_gap_alarm_->Cancel();
  } else if (!control_gap_alarm_->IsSet()) {
    control_gap_alarm_->Set(clock_.Now() + ControlGapHold());
  }
}

void Connection::DeliverControlFrames(std::vector<ControlFrame> frames) {
  CallbackGuard guard(*this);
  for (const ControlFrame& f : frames) {
    if (visitor_ != nullptr) visitor_->OnControlFrameReceived(f);
  }
}

int64_t Connection::ControlGapHold() const {
  int64_t rtt = 0;
  for (const auto& [key, path] : paths_) rtt = std::max(rtt, path->rtt().SmoothedOrInitialRtt());
  return std::max(kControlGapFloor, kControlGapRtts * rtt);
}

void Connection::OnStreamFramesAcked(Path*, uint16_t stream_id, std::span<const StreamFrame> frames, int64_t,
                                     int64_t now) {
  if (acceptor_ == nullptr) {
    if (visitor_ != nullptr) visitor_->OnStreamFramesAcked(stream_id, frames, now);
    return;
  }
  // Usually every frame is acknowledged for the first time and the owner gets
  // them as they are; a copy is made only from the first repeat on.
  std::vector<StreamFrame> first;
  bool filtered = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool is_first = sent_frames_.OnAcked(frames[i].frame_id, now);
    if (!is_first && !filtered) {
      filtered = true;
      first.assign(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (is_first && filtered) {
      first.push_back(frames[i]);
    }
  }
  const std::span<const StreamFrame> acked = filtered ? std::span<const StreamFrame>(first) : frames;
  if (!acked.empty() && visitor_ != nullptr) visitor_->OnStreamFramesAcked(stream_id, acked, now);
}

void Connection::OnStreamFramesLost(Path*, uint16_t stream_id, std::span<const StreamFrame> frames) {
  if (acceptor_ == nullptr) {
    if (visitor_ != nullptr) visitor_->OnStreamFramesLost(stream_id, frames);
    return;
  }
  const int64_t now = clock_.Now();
  std::vector<StreamFrame> lost;
  for (const StreamFrame& f : frames) {
    if (sent_frames_.OnLost(f.frame_id, now)) lost.push_back(f);
  }
  if (!lost.empty() && visitor_ != nullptr) visitor_->OnStreamFramesLost(stream_id, lost);
}

void Connection::OnStreamFramesReceived(Path*, const StreamFrame& frame, bool) {
  if (visitor_ != nullptr) visitor_->OnStreamFrameReceived(frame);
}

void Connection::OnMaxStreamFramePayloadLengthChanged(Path*, uint32_t payload) {
  for (const auto& [key, path] : paths_) {
    if (path->max_payload() < payload) return;
  }
  if (visitor_ != nullptr) visitor_->OnMaxStreamFramePayloadLengthChanged(payload);
}

void Connection::OnPathNotice(Path*) {
  if (visitor_ != nullptr) visitor_->OnPathNotice();
}

void Connection::OnCanWrite(Path* path, int64_t now, uint32_t) {
  if (acceptor_ != nullptr && !AnyPathSelected(now)) return;
  if (control_frames_ != nullptr && control_frames_->WillingToWrite()) control_frames_->OnCanWrite();
  if (visitor_ != nullptr && visitor_->HasStreamDataToWrite()) {
    uint32_t pending = 0;
    visitor_->OnCanWrite(&pending);
    pending_stream_bytes_ = pending;
    pending_bytes_time_ = now;
  }
  if (acceptor_ != nullptr && reinjection_strategy_ != kNoReinjection && paths_.count(path->path_id().value_or(
                                                                              kNoPathKey)) != 0 &&
      path->CanSendNow(now)) {
    ReinjectOnCanWrite(path, now);
  }
}

void Connection::OnAckNotice(Path*) {
  if (visitor_ != nullptr) visitor_->OnAckNotice();
}

void Connection::OnConnectionMigrated(Path*, const Endpoint&, const Endpoint& new_remote) {
  if (visitor_ != nullptr) visitor_->OnConnectionMigrated();
  if (owner_ != nullptr) owner_->OnConnectionMigrated(this, new_remote);
}

void Connection::OnPathClosing(Path* path, int source, int error_code, const std::string& detail) {
  NYT_LOG(1) << ToString() << "Path closing " << path->GetLocalEndpoint().ToString() << "->"
             << path->GetRemoteEndpoint().ToString() << " , detail: " << detail;
  if (paths_.size() < 2) {
    UpdatePtoResetPeriod();
    if (visitor_ != nullptr) {
      CloseAllPaths();
      TellClosed(source, static_cast<uint16_t>(error_code), detail);
    }
    return;
  }
  uint8_t key = kNoPathKey;
  for (auto& [k, p] : paths_) {
    if (p == path) key = k;
  }
  if (paths_.count(key) == 0 || paths_[key] != path) return;
  paths_.erase(key);
  auto old = closing_paths_.find(key);
  if (old != closing_paths_.end()) DeletePath(old->second);
  closing_paths_[key] = path;
  scheduler_->Refresh(clock_.Now());
  UpdatePtoResetPeriod();
  std::shared_ptr<PathHandle> handle;
  auto h = handles_.find(key);
  if (h != handles_.end()) {
    handle = std::move(h->second);
    handles_.erase(h);
  }
  if (visitor_ != nullptr) visitor_->OnPathClosed(handle.get(), source, static_cast<uint16_t>(error_code), detail);
}

void Connection::OnPathFinished(Path* path) {
  if (paths_.size() > 1 && path->unacked().bytes_in_flight() > 0) {
    NYT_LOG(4) << "Check failed: paths_.size() <= 1 || !path->outgoing_packet_stream().HasInFlightPayload()";
  }
  for (auto it = closing_paths_.begin(); it != closing_paths_.end(); ++it) {
    if (it->second != path) continue;
    if (owner_ != nullptr) owner_->OnPathRemoved(this, path->GetRemoteEndpoint());
    closing_paths_.erase(it);
    DeletePath(path);
    return;
  }
}

void Connection::DeletePath(Path* path) {
  // Its numbers stay used under the key; only the owner is gone.
  spans_.Forget(path);
  path->Delete();
}

void Connection::OnAckStuck(Path* path, int64_t now, bool on) {
  if (acceptor_ == nullptr || scheduling_strategy_ != kDynamic) return;
  scheduler_->OnAckStuck(path, now, on);
  if (on && scheduler_->best_path() != nullptr) Reinject(now, path, scheduler_->best_path());
}

void Connection::OnTailLossProbe(Path* path, int64_t) {
  if (acceptor_ == nullptr || scheduling_strategy_ != kDynamic) return;
  const int64_t now = clock_.Now();
  scheduler_->StartAlivenessProbing(path, now, true);
  if (scheduler_->best_path() != nullptr) Reinject(now, path, scheduler_->best_path());
}

void Connection::OnPathAlive(Path* path, int64_t now, uint8_t mode) {
  if (acceptor_ != nullptr) scheduler_->StopAlivenessProbing(path, now, mode);
}

// ---------------------------------------------------------------------------
// Multipath: paths coming and going

void Connection::OnPathAccepted(Path* path, DanglingPackets cached, bool opened_here) {
  CallbackGuard guard(*this);
  const int64_t now = clock_.Now();
  path->SetVisitor(this);
  const uint8_t key = path->path_id().value_or(kNoPathKey);
  auto old = paths_.find(key);
  if (old != paths_.end() && old->second != path) {
    old->second->SetVisitor(nullptr);
    DeletePath(old->second);
  }
  paths_[key] = path;
  ShareSessionWithPaths();
  // The dangling path's numbers (its syn) pass to the path.
  const uint32_t start = (path->self_initial_sequence().value() - 1) & PacketNumber::kMask24;
  spans_.Rebind(start, path);
  UpdatePacketNumberBudgets();
  scheduler_->OnPathAdded(now, path);
  std::shared_ptr<PathHandle> handle = path->handle();
  handles_[key] = handle;
  if (visitor_ != nullptr) {
    visitor_->OnPathValidated(handle.get());
    if (!opened_here && visitor_ != nullptr) visitor_->OnPathCreatedByRemote(handle.get());
  }
  if (owner_ != nullptr) owner_->OnPathAdded(this, path->GetRemoteEndpoint());
  if (observer_ != nullptr) observer_->OnPathCreated(name_, now, handle.get());
  for (const std::vector<uint8_t>& bytes : cached) {
    auto it = paths_.find(key);
    if (it == paths_.end() || it->second != path) break;
    BufferSlice slice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
    path->ProcessDatagram(path->GetLocalEndpoint(), path->GetRemoteEndpoint(), slice, true);
  }
  UpdatePtoResetPeriod();
}

void Connection::OnDanglingPathClosed(DanglingPath* path, int source, int error, const std::string& detail) {
  spans_.Forget(path);
  std::shared_ptr<PathHandle> handle = path->current_handle();
  if (handle != nullptr && handle->target() == path) handle->set_target(nullptr);
  if (visitor_ != nullptr && handle != nullptr) {
    visitor_->OnPathClosed(handle.get(), source, static_cast<uint16_t>(error), detail);
  }
}

bool Connection::ChooseSyn(uint32_t random, uint32_t* syn) {
  for (auto& [key, path] : paths_) spans_.SetUsed(path, path->packets_numbered());
  for (auto& [key, path] : closing_paths_) spans_.SetUsed(path, path->packets_numbered());
  return spans_.ChooseStart(random, syn);
}

void Connection::OnSynUsed(const void* owner, uint32_t syn) {
  // The syn and the Abandon reply after it.
  spans_.Add(owner, syn, 2);
  UpdatePacketNumberBudgets();
}

void Connection::UpdatePacketNumberBudgets() {
  for (auto* map : {&paths_, &closing_paths_}) {
    for (auto& [key, path] : *map) {
      spans_.SetUsed(path, path->packets_numbered());
      path->SetPacketNumberBudget(spans_.BudgetFor(path));
    }
  }
}

void Connection::UpdatePtoResetPeriod() {
  const uint8_t period = paths_.size() >= 2 ? 8 : 0;
  for (auto& [key, path] : paths_) path->SetPtoResetPeriod(period);
}

// ---------------------------------------------------------------------------
// Multipath: selection and reinjection

namespace {

int64_t ConnectionSaturatingAdd(int64_t a, int64_t b) {
  if (a > 0 && b > INT64_MAX - a) return INT64_MAX;
  return a + b;
}

}  // namespace

std::vector<Path*> Connection::SelectPaths(int64_t now) {
  std::vector<Path*> result;
  SelectPathsInto(now, result);
  return result;
}

bool Connection::AnyPathSelected(int64_t now) {
  // Asked on every path's write opportunity: the list is borrowed from the
  // connection and handed back, as in SendFrames.
  std::vector<Path*> selected = std::move(spare_selected_);
  SelectPathsInto(now, selected);
  const bool any = !selected.empty();
  selected.clear();
  spare_selected_ = std::move(selected);
  return any;
}

void Connection::SelectPathsInto(int64_t now, std::vector<Path*>& result) {
  result.clear();
  if (paths_.empty()) return;
  const uint32_t pending = GetPendingStreamBytes(nullptr);
  if (scheduler_->candidates().size() != paths_.size()) scheduler_->Refresh(now);
  const std::vector<Path*>& list = scheduler_->candidates();
  if (list.empty()) return;
  if (scheduling_strategy_ == kForceDuplicate) {
    result = list;
  } else if (list.size() == 1) {
    result.push_back(list.front());
  } else {
    scheduler_->OnTick(now);
    Path* best = scheduler_->best_path() != nullptr ? scheduler_->best_path() : list.front();
    if (best->CanSendNow(now)) {
      result.push_back(best);
    } else {
      const int64_t clearing =
          std::max<int64_t>(0, best->unacked().last_send_time() + best->rtt().SmoothedOrInitialRtt() - now);
      const int64_t estimate =
          best->send_algorithm() != nullptr ? best->send_algorithm()->BandwidthEstimate().ToBitsPerSecond() : 0;
      const int64_t drain = estimate > 0 ? static_cast<int64_t>(pending) * 8 * 1000000 / estimate : 0;
      const int64_t expected =
          ConnectionSaturatingAdd(ConnectionSaturatingAdd(best->predicted_expiry(), clearing), drain);
      Path* second = list[0] == best ? list[1] : list[0];
      if (expected < second->predicted_expiry()) {
        result.push_back(best);
      } else {
        for (size_t i = 1; i < list.size() && result.empty(); ++i) {
          Path* p = list[i];
          if (p->retransmission().consecutive_timeouts() <= 1 && !p->unresponsive() && p->CanSendNow(now)) {
            result.push_back(p);
          }
        }
        if (result.empty()) result.push_back(list.front());
      }
    }
  }
  bool any = false;
  for (Path* p : result) any |= p->CanSendNow(now);
  if (!any) result.clear();
}

void Connection::ReinjectOnCanWrite(Path* path, int64_t now) {
  Path* best = scheduler_->best_path();
  if (best == nullptr) return;
  if (path != best) {
    // An idle path that is not the best one measures what it could carry.
    if (path->unacked().bytes_in_flight() > 0) return;
    const int64_t bandwidth =
        best->send_algorithm() != nullptr ? best->send_algorithm()->BandwidthEstimate().ToBitsPerSecond() : 0;
    path->CreateMultipathProbe(bandwidth);
    return;
  }
  // The list is borrowed from the connection and handed back: this runs
  // whenever the best path can write. A nested call finds it taken.
  std::vector<Path*> others = std::move(spare_paths_);
  others.clear();
  for (auto& [key, p] : paths_) {
    if (p != best) others.push_back(p);
  }
  for (Path* from : others) {
    if (reinjection_strategy_ == kReinjectOnlyInTailLoss && from->retransmission().consecutive_timeouts() < 2) {
      continue;
    }
    if (!Reinject(now, from, best)) break;
  }
  others.clear();
  spare_paths_ = std::move(others);
}

bool Connection::Reinject(int64_t now, Path* from, Path* to) {
  if (from == to) return false;
  if (from->unacked().bytes_in_flight() == 0) return true;
  if (!to->CanSendNow(now)) return false;
  UnackedPacketMap& map = from->unacked_for_reinjection();
  for (size_t i = 0; i < map.slot_count(); ++i) {
    UnackedSlot& slot = map.slot_at(i);
    if (slot.state != UnackedSlot::kInFlight || slot.reinjected || slot.packet == nullptr ||
        slot.packet->stream_frames().empty()) {
      continue;
    }
    // Copies first: sending may call back into the paths.
    std::vector<StreamFrame> frames(slot.packet->stream_frames().begin(), slot.packet->stream_frames().end());
    for (StreamFrame& frame : frames) {
      if (frame.IsPadding()) continue;
      frame.flags = static_cast<uint16_t>(frame.flags | StreamFrame::kReinjection);
      sent_frames_.AddCopy(&frame.frame_id, now);
      const std::optional<uint32_t> id = frame.frame_id;
      if (!to->SendStreamFrame(now, std::move(frame), false)) {
        sent_frames_.RemoveCopy(id);
        return false;
      }
      if (i < map.slot_count()) map.slot_at(i).reinjected = true;
    }
  }
  return true;
}

uint32_t Connection::GetPendingStreamBytes(Path*) {
  // Also the selection's own refresh (no path).
  const int64_t now = clock_.Now();
  if (visitor_ != nullptr && now - pending_bytes_time_ > kPendingBytesInterval) {
    pending_stream_bytes_ = visitor_->GetPendingStreamBytes();
    pending_bytes_time_ = now;
  }
  return pending_stream_bytes_;
}

void Connection::OnWriteBlocked(Path*) { writable_ = false; }
void Connection::OnWriteUnblocked(Path*) { writable_ = true; }

}  // namespace zorva::nyt
