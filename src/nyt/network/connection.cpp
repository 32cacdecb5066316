#include "nyt/network/connection.h"

#include <sstream>

#include "nyt/base/logging.h"
#include "nyt/network/path_route.h"
#include "nyt/network/path_stats.h"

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
      creation_time_(clock_.Now()) {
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
  auto handle = std::make_shared<PathHandle>();
  handles_[0] = handle;
  // Until the handshake completes the path's route is a copy; the
  // completion brings the route that stays.
  std::unique_ptr<PathRoute> first = route->Clone(route->GetLocalEndpoint(), route->GetRemoteEndpoint());
  paths_[0] = nyt::CreatePath(platform, path_params, std::move(first), std::move(cipher), this, handle, observer,
                              config, creation_time_);
  NYT_LOG(1) << ToString() << "create connection " << static_cast<const void*>(this)
             << ", self initial seq: " << params.self_initial_sequence.ToString()
             << ", peer initial seq: " << params.peer_initial_sequence.ToString()
             << ", initial rtt: " << params.initial_rtt / 1000 << "ms, connection_id: "
             << (connection_id_ ? std::to_string(*connection_id_) : std::string("null")) << ", perspective: "
             << (perspective_ == 0 ? "Perspective::kClient"
                                   : (perspective_ == 1 ? "Perspective::kServer" : "INVALID_PERSPECTIVE"))
             << ", multipath: false";
  if (params.initial_rtt >= 0) OnHandshakeComplete(params, std::move(route), nullptr);
  if (config != nullptr) SetFromConfig(*config);
}

Connection::~Connection() {
  close_alarm_->Cancel();
  if (handshake_alarm_ != nullptr) handshake_alarm_->Cancel();
  NYT_LOG(1) << "destroy connection " << static_cast<const void*>(this);
  control_frames_.reset();
  for (auto& [key, path] : closing_paths_) path->Delete();
  for (auto& [key, path] : paths_) path->Delete();
}

Path* Connection::default_path() const { return paths_.empty() ? nullptr : paths_.begin()->second; }

std::string Connection::ToString() const {
  std::ostringstream out;
  out << "[";
  if (connection_id_) out << *connection_id_ << "|";
  out << "remote:" << GetRemoteEndpoint().ToString() << "] ";
  return out.str();
}

void Connection::OnHandshakeComplete(const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                                     std::unique_ptr<CrypterPair> cipher) {
  if (handshake_complete_) {
    NYT_LOG(4) << "Check failed: !is_handshake_complete_";
  }
  handshake_complete_ = true;
  PathHandshakeResult result;
  result.peer_initial_sequence = params.peer_initial_sequence;
  result.initial_rtt = params.initial_rtt;
  // The connection has its one path, which takes the new keys over.
  for (auto& [key, path] : paths_) {
    std::unique_ptr<PathRoute> clone =
        route != nullptr ? route->Clone(route->GetLocalEndpoint(), route->GetRemoteEndpoint()) : nullptr;
    path->OnOneRttHandshakeFinished(result, std::move(clone), std::move(cipher));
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
  Path* path = default_path();
  if (path == nullptr) return false;
  CallbackGuard guard(*this);
  return path->ProcessDatagram(local, remote, datagram);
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
  if (visitor_ != nullptr && default_path() != nullptr) {
    visitor_->OnMaxStreamFramePayloadLengthChanged(default_path()->max_payload());
  }
  return previous;
}

bool Connection::SendStreamFrame(StreamFrame frame) {
  std::vector<StreamFrame> frames;
  frames.push_back(std::move(frame));
  return SendStreamFrames(std::move(frames));
}

bool Connection::SendStreamFrames(std::vector<StreamFrame> frames) {
  Path* path = default_path();
  if (!writable_ || path == nullptr) return false;
  CallbackGuard guard(*this);
  return path->SendStreamFrames(clock_.Now(), std::move(frames), false);
}

void Connection::SendControlFrame(ControlFrame frame) {
  CallbackGuard guard(*this);
  if (control_frames_ == nullptr) control_frames_ = std::make_unique<ControlFrameManager>(this);
  control_frames_->WriteOrBufferControlFrame(std::move(frame));
}

bool Connection::CanWriteControlFrame() {
  Path* path = default_path();
  return writable_ && path != nullptr && path->state() == Path::kActive;
}

void Connection::WriteControlFrame(const ControlFrame& frame) {
  Path* path = default_path();
  if (path != nullptr) path->SendControlFrame(frame, false);
}

void Connection::SendCloseFrame(uint16_t stream_id, uint16_t error, const std::string& detail) {
  Path* path = default_path();
  if (path == nullptr) return;
  CallbackGuard guard(*this);
  path->SendCloseFrame(clock_.Now(), CloseFrame{stream_id, error, detail});
}

void Connection::Close(uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  // This side's own close is not reported back to its visitor.
  visitor_ = nullptr;
  SendCloseFrame(0, error, detail);
  StartLastAck();
  CloseAllPaths();
}

std::shared_ptr<PathHandle> Connection::CreatePath(const Endpoint& /*local*/, const Endpoint& /*remote*/) {
  NYT_LOG(2) << ToString() << "MultiPath has not been activated, create path failed!";
  return nullptr;
}

void Connection::SetFromConfig(const NytConfig& config) {
  CallbackGuard guard(*this);
  for (auto& [key, path] : paths_) path->SetFromConfig(config);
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
  for (auto& [key, path] : paths_) path->MarkClosingSilently();
  handles_.clear();
}

void Connection::Release() {
  CallbackGuard guard(*this);
  if (visitor_ != nullptr) Close(0, std::string());
  CloseAllPaths();
  visitor_ = nullptr;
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

void Connection::DropReference() {
  if (--references_ <= 0) Delete();
}

// ---------------------------------------------------------------------------
// PathVisitor

void Connection::OnCloseFrameAcked(Path*, const CloseFrame& frame, int64_t) {
  if (frame.stream_id != 0) {
    if (visitor_ != nullptr) visitor_->OnStreamClosed(frame.stream_id, 1, frame.error_code, frame.detail);
    return;
  }
  if (close_alarm_->IsSet()) {
    close_alarm_->Cancel();
    if (owner_ != nullptr) owner_->OnConnectionFinished(this);
  }
}

void Connection::OnCloseFrameLost(Path* path, const CloseFrame& frame, int64_t now) {
  if (path->state() != Path::kClosed) path->SendCloseFrame(now, frame);
}

void Connection::OnCloseFramesReceived(Path*, int64_t, const std::vector<CloseFrame>& frames) {
  if (frames.empty()) return;
  const CloseFrame& frame = frames.front();
  if (frame.stream_id != 0) {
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
  if (visitor_ != nullptr) visitor_->OnControlFrameReceived(frame);
}

void Connection::OnStreamFramesAcked(Path*, uint16_t stream_id, std::span<const StreamFrame> frames, int64_t,
                                     int64_t now) {
  if (visitor_ != nullptr) visitor_->OnStreamFramesAcked(stream_id, frames, now);
}

void Connection::OnStreamFramesLost(Path*, uint16_t stream_id, std::span<const StreamFrame> frames) {
  if (visitor_ != nullptr) visitor_->OnStreamFramesLost(stream_id, frames);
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

void Connection::OnCanWrite(Path*, int64_t now, uint32_t) {
  if (control_frames_ != nullptr && control_frames_->WillingToWrite()) control_frames_->OnCanWrite();
  if (visitor_ != nullptr && visitor_->HasStreamDataToWrite()) {
    uint32_t pending = 0;
    visitor_->OnCanWrite(&pending);
    pending_stream_bytes_ = pending;
    pending_bytes_time_ = now;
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
    if (visitor_ != nullptr) {
      CloseAllPaths();
      TellClosed(source, static_cast<uint16_t>(error_code), detail);
    }
  }
}

void Connection::OnPathFinished(Path* path) {
  for (auto it = closing_paths_.begin(); it != closing_paths_.end(); ++it) {
    if (it->second != path) continue;
    if (owner_ != nullptr) owner_->OnPathRemoved(this, path->GetRemoteEndpoint());
    closing_paths_.erase(it);
    path->Delete();
    return;
  }
}

uint32_t Connection::GetPendingStreamBytes(Path*) {
  const int64_t now = clock_.Now();
  if (visitor_ != nullptr && now - pending_bytes_time_ > 10000) {
    pending_stream_bytes_ = visitor_->GetPendingStreamBytes();
    pending_bytes_time_ = now;
  }
  return pending_stream_bytes_;
}

void Connection::OnWriteBlocked(Path*) { writable_ = false; }
void Connection::OnWriteUnblocked(Path*) { writable_ = true; }

}  // namespace zorva::nyt
