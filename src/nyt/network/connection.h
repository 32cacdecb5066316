// One established transport association with a peer, carried over one path
// or, with multipath, over several: what a session talks to. The connection
// sends the session's stream, control and close frames, chooses the path(s)
// for them, sends data stuck on a failing path again on the best one, hands
// received frames and their fates back, and ends through a last-ack period
// after its own close or a time wait after the peer's.
#ifndef ZP_NYT_NETWORK_CONNECTION_H
#define ZP_NYT_NETWORK_CONNECTION_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/safe_deletable.h"
#include "nyt/config/endpoint.h"
#include "nyt/network/control_frame_manager.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/path.h"
#include "nyt/network/path_acceptor.h"
#include "nyt/network/path_number_spans.h"
#include "nyt/network/path_scheduler.h"
#include "nyt/network/sent_frame_manager.h"

namespace zorva::nyt {

class Connection;
class PathRoute;

struct ConnectionParams {
  PacketNumber peer_initial_sequence;
  PacketNumber self_initial_sequence;
  int64_t initial_rtt = -1;  // µs; negative: wait for the one-RTT handshake
  int64_t estimated_rtt = -1;
  std::optional<uint64_t> connection_id;
  Endpoint local_public_address;
  uint8_t perspective = 0;  // 0 client, 1 server
  uint8_t forged_protocol = 0;
  std::string name;
  bool stats = false;
  bool multipath = false;
};

// Implemented by the builder.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual void OnTimeWaitStarted(Connection* connection) { (void)connection; }
  virtual void OnLastAckStarted(Connection* connection) { (void)connection; }
  virtual void OnConnectionFinished(Connection* connection) = 0;
  virtual void OnPathAdded(Connection* connection, const Endpoint& remote) { (void)connection, (void)remote; }
  virtual void OnPathRemoved(Connection* connection, const Endpoint& remote) { (void)connection, (void)remote; }
  virtual void OnConnectionMigrated(Connection* connection, const Endpoint& remote) {
    (void)connection, (void)remote;
  }
};

// Implemented by the session. Close sources: 0 peer, 1 self.
class ConnectionVisitor {
 public:
  virtual ~ConnectionVisitor() = default;
  virtual void OnStreamFramesAcked(uint16_t stream_id, std::span<const StreamFrame> frames, int64_t now) {
    (void)stream_id, (void)frames, (void)now;
  }
  virtual void OnStreamFramesLost(uint16_t stream_id, std::span<const StreamFrame> frames) {
    (void)stream_id, (void)frames;
  }
  virtual void OnStreamFrameReceived(const StreamFrame& frame) { (void)frame; }
  virtual void OnControlFrameReceived(const ControlFrame& frame) { (void)frame; }
  virtual void OnMaxStreamFramePayloadLengthChanged(uint32_t length) { (void)length; }
  virtual void OnStreamClosed(uint16_t stream_id, int source, uint16_t error, const std::string& detail) {
    (void)stream_id, (void)source, (void)error, (void)detail;
  }
  virtual void OnConnectionClosed(int source, uint16_t error, const std::string& detail) = 0;
  virtual void OnPathNotice() {}
  // Writes what it has; `pending` (may be null) receives the bytes left.
  virtual void OnCanWrite(uint32_t* pending) { (void)pending; }
  virtual void OnAckNotice() {}
  virtual void OnConnectionMigrated() {}
  virtual bool HasStreamDataToWrite() { return false; }
  virtual void OnPathValidated(PathHandle* path) { (void)path; }
  virtual void OnPathCreatedByRemote(PathHandle* path) { (void)path; }
  virtual void OnPathClosed(PathHandle* path, int source, uint16_t error, const std::string& detail) {
    (void)path, (void)source, (void)error, (void)detail;
  }
  virtual uint32_t GetPendingStreamBytes() { return 0; }
  virtual void OnOneRttHandshakeFinished() {}
};

// The session's view of a connection.
class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  virtual ConnectionVisitor* SetVisitor(ConnectionVisitor* visitor) = 0;
  virtual bool SendStreamFrame(StreamFrame frame) = 0;
  virtual bool SendStreamFrames(std::vector<StreamFrame> frames) = 0;
  virtual void SendControlFrame(ControlFrame frame) = 0;
  virtual void Close(uint16_t error, const std::string& detail) = 0;
  virtual void SendCloseFrame(uint16_t stream_id, uint16_t error, const std::string& detail) = 0;
  // Null without multipath.
  virtual std::shared_ptr<PathHandle> CreatePath(const Endpoint& local, const Endpoint& remote) = 0;
  virtual void SetFromConfig(const NytConfig& config) = 0;
  virtual void SetCongestionControlType(int type) = 0;
  virtual void SetLossDetectionType(int type) = 0;
  virtual void SetMtuDiscoverTarget(uint32_t size) = 0;
  // The application's source range for every path's send algorithm (bit/s);
  // the upper value also bounds the path's bandwidth-limit detector and
  // its pacer.
  virtual void SetSendAlgorithmLimits(int64_t min_source, int64_t max_source) = 0;
  // The padding range; with multipath only the best path pads.
  virtual void SetPaddingLimits(Bandwidth min_padding, Bandwidth max_padding) = 0;
  // The default path's pacing rate as its pacer applies it (minimum or fixed
  // rate included); zero without a path.
  virtual Bandwidth GetPacingRate() const = 0;
  // The default path's send algorithm estimate; zero without one.
  virtual Bandwidth GetBandwidthEstimate() const = 0;
  virtual Endpoint GetRemoteEndpoint() const = 0;
  virtual Endpoint GetLocalEndpoint() const = 0;
  // The default path's smoothed RTT, or its initial RTT before a sample.
  virtual int64_t GetSmoothedRtt() const = 0;
  virtual const PathStats& GetPathStats() const = 0;
  virtual uint8_t GetPerspective() const = 0;
  virtual std::string ToString() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual bool IsHandshakeComplete() const = 0;
  virtual bool IsMultipathActive() const = 0;
  // Closes (when a visitor is set), ends the owner's interest and drops the
  // session's reference.
  virtual void Release() = 0;
};

class Connection : public SafeDeletable,
                   public ConnectionInterface,
                   public ControlFrameWriter,
                   public PathVisitor,
                   public PathAcceptorVisitor {
 public:
  enum ReinjectionStrategy : uint8_t { kNoReinjection = 0, kReinjectOnlyInTailLoss = 1, kReinjectIfPossible = 2 };
  enum PathSchedulingStrategy : uint8_t { kForceDuplicate = 0, kDynamic = 1 };
  // Pending stream bytes are asked of the visitor at most this often.
  static constexpr int64_t kPendingBytesInterval = 10000;
  static constexpr int64_t kCloseWait = 2000000;  // last ack and time wait, µs
  static constexpr uint8_t kNoPathKey = 15;
  // A gap in the received control frame ids is given up after this many
  // smoothed RTTs of the slowest path, and never sooner than the floor (µs).
  static constexpr int64_t kControlGapRtts = 4;
  static constexpr int64_t kControlGapFloor = 200000;

  Connection(Platform* platform, const ConnectionParams& params, std::unique_ptr<PathRoute> route,
             std::unique_ptr<CrypterPair> cipher, ConnectionOwner* owner, ConnectionVisitor* visitor,
             LifecycleObserver* observer, const NytConfig* config);
  ~Connection() override;

  // One datagram the builder matched to this connection.
  bool ProcessDatagram(const Endpoint& local, const Endpoint& remote, const BufferSlice& datagram);
  // For a connection created with an unknown initial RTT; false (nothing
  // changes) for the other perspective.
  bool OnOneRttHandshakeFinished(const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                                 std::unique_ptr<CrypterPair> cipher);
  void OnSimultaneousOpen(PacketNumber peer_initial_sequence);
  // The owner drops the connection: the visitor hears the stored close.
  void Abandon(uint16_t error, const std::string& detail);
  ConnectionOwner* SetOwner(ConnectionOwner* owner);
  void AddRef() { ++references_; }

  // ---- ConnectionInterface ----
  ConnectionVisitor* SetVisitor(ConnectionVisitor* visitor) override;
  bool SendStreamFrame(StreamFrame frame) override;
  bool SendStreamFrames(std::vector<StreamFrame> frames) override;
  void SendControlFrame(ControlFrame frame) override;
  void Close(uint16_t error, const std::string& detail) override;
  void SendCloseFrame(uint16_t stream_id, uint16_t error, const std::string& detail) override;
  std::shared_ptr<PathHandle> CreatePath(const Endpoint& local, const Endpoint& remote) override;
  void SetFromConfig(const NytConfig& config) override;
  void SetCongestionControlType(int type) override;
  void SetLossDetectionType(int type) override;
  void SetMtuDiscoverTarget(uint32_t size) override;
  void SetSendAlgorithmLimits(int64_t min_source, int64_t max_source) override;
  void SetPaddingLimits(Bandwidth min_padding, Bandwidth max_padding) override;
  Bandwidth GetPacingRate() const override;
  Bandwidth GetBandwidthEstimate() const override;
  Endpoint GetRemoteEndpoint() const override;
  Endpoint GetLocalEndpoint() const override;
  int64_t GetSmoothedRtt() const override;
  const PathStats& GetPathStats() const override;
  uint8_t GetPerspective() const override { return perspective_; }
  std::string ToString() const override;
  const std::string& GetName() const override { return name_; }
  bool IsHandshakeComplete() const override { return handshake_complete_; }
  bool IsMultipathActive() const override { return acceptor_ != nullptr; }
  void Release() override;

  // ---- ControlFrameWriter ----
  bool CanWriteControlFrame() override;
  void WriteControlFrame(const ControlFrame& frame) override;

  // ---- PathVisitor ----
  void OnCloseFrameAcked(Path* path, const CloseFrame& frame, int64_t now) override;
  void OnCloseFrameLost(Path* path, const CloseFrame& frame, int64_t now) override;
  void OnCloseFramesReceived(Path* path, int64_t now, const std::vector<CloseFrame>& frames) override;
  void OnPathEventFrameReceived(Path* path, const PathEventFrame& frame, int64_t now) override;
  void OnPathEventFrameLost(Path* path, const PathEventFrame& frame) override;
  void OnControlFrameAcked(Path* path, const ControlFrame& frame) override;
  void OnControlFrameLost(Path* path, const ControlFrame& frame) override;
  void OnControlFramesReceived(Path* path, const ControlFrame& frame) override;
  void OnStreamFramesAcked(Path* path, uint16_t stream_id, std::span<const StreamFrame> frames, int64_t latest_rtt,
                           int64_t now) override;
  void OnStreamFramesLost(Path* path, uint16_t stream_id, std::span<const StreamFrame> frames) override;
  void OnStreamFramesReceived(Path* path, const StreamFrame& frame, bool fin) override;
  void OnMaxStreamFramePayloadLengthChanged(Path* path, uint32_t payload) override;
  void OnPathNotice(Path* path) override;
  void OnCanWrite(Path* path, int64_t now, uint32_t queued_bytes) override;
  void OnAckNotice(Path* path) override;
  void OnConnectionMigrated(Path* path, const Endpoint& old_remote, const Endpoint& new_remote) override;
  void OnAckStuck(Path* path, int64_t now, bool on) override;
  void OnTailLossProbe(Path* path, int64_t pto_count) override;
  void OnPathAlive(Path* path, int64_t now, uint8_t mode) override;
  void OnPathFinished(Path* path) override;
  void OnPathClosing(Path* path, int source, int error_code, const std::string& detail) override;
  uint32_t GetPendingStreamBytes(Path* path) override;
  void OnWriteBlocked(Path* path) override;
  void OnWriteUnblocked(Path* path) override;

  // ---- PathAcceptorVisitor ----
  void OnPathAccepted(Path* path, DanglingPackets cached, bool opened_here) override;
  void OnDanglingPathClosed(DanglingPath* path, int source, int error, const std::string& detail) override;
  bool ChooseSyn(uint32_t random, uint32_t* syn) override;
  void OnSynUsed(const void* owner, uint32_t syn) override;

  // ---- multipath selection and reinjection ----
  // The paths that should carry a frame now, in order; empty when nothing
  // should be sent now.
  std::vector<Path*> SelectPaths(int64_t now);
  // The same into `result`, whose storage is reused.
  void SelectPathsInto(int64_t now, std::vector<Path*>& result);
  // Whether SelectPaths would choose any path, without allocating.
  bool AnyPathSelected(int64_t now);
  // Sends `from`'s in-flight stream frames again on `to`; false when `to`
  // refused one (that frame is left as it was).
  bool Reinject(int64_t now, Path* from, Path* to);

  // ---- for the owner and tests ----
  const std::map<uint8_t, Path*>& paths() const { return paths_; }
  const std::map<uint8_t, Path*>& closing_paths() const { return closing_paths_; }
  PathScheduler* scheduler() const { return scheduler_.get(); }
  PathAcceptor* acceptor() const { return acceptor_.get(); }
  const SentFrameManager& sent_frames() const { return sent_frames_; }
  const PathNumberSpans& number_spans() const { return spans_; }
  uint8_t reinjection_strategy() const { return reinjection_strategy_; }
  uint8_t path_scheduling_strategy() const { return scheduling_strategy_; }
  Path* default_path() const;
  bool closing() const { return closing_; }
  bool close_alarm_set() const { return close_alarm_->IsSet(); }
  int32_t references() const { return references_; }
  // The code an owner's abandonment reports.
  uint16_t close_error() const { return close_error_; }
  const ControlFrameManager* control_frames() const { return control_frames_.get(); }
  const ControlFrameSequencer& control_sequencer() const { return control_sequencer_; }
  // How long a gap in the received control ids is waited for (µs).
  int64_t ControlGapHold() const;

 private:
  // The frames are moved from on the path that takes them last.
  bool SendFrames(std::span<StreamFrame> frames);
  void OnHandshakeComplete(const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                           std::unique_ptr<CrypterPair> cipher);
  void StartLastAck();
  void StartTimeWait();
  void CloseAllPaths();
  void DropReference();
  // Detaches the visitor first, so that it hears one close at most.
  void TellClosed(int source, uint16_t error, const std::string& detail);
  // Attaches the visitor, when it is a session, to every path (detaches it
  // when not), so that received stream frames, the end of ack processing
  // and padding with application data reach it without this hop.
  void ShareSessionWithPaths();
  // False for a copy of a peer's stream close already handed up.
  bool FirstPeerStreamClose(uint16_t stream_id, int64_t now);
  void ReinjectOnCanWrite(Path* path, int64_t now);
  void DeliverControlFrames(std::vector<ControlFrame> frames);
  void UpdatePtoResetPeriod();
  // Each path may number up to the next path's start under the same key.
  void UpdatePacketNumberBudgets();
  void DeletePath(Path* path);
  // Opens a multipath datagram in place; the plaintext, or an empty slice.
  bool OpenDatagram(const BufferSlice& datagram, BufferSlice* plaintext, uint8_t* nibble);

  HostRef<Platform> platform_;
  const TransportClock& clock_;
  const uint8_t perspective_;
  const std::string name_;
  const std::optional<uint64_t> connection_id_;
  int32_t references_ = 1;
  bool closing_ = false;
  bool handshake_complete_ = false;
  bool writable_ = true;
  ConnectionOwner* owner_;
  ConnectionVisitor* visitor_;
  LifecycleObserver* observer_;
  std::unique_ptr<Alarm> close_alarm_;
  std::unique_ptr<Alarm> handshake_alarm_;
  // The route given at creation while the handshake is still to complete.
  std::unique_ptr<PathRoute> creation_route_;
  std::map<uint8_t, Path*> paths_;
  std::map<uint8_t, Path*> closing_paths_;
  std::map<uint8_t, std::shared_ptr<PathHandle>> handles_;
  // The keys every path gets a copy of; never null.
  std::unique_ptr<CrypterPair> cipher_;
  std::unique_ptr<PathAcceptor> acceptor_;
  std::unique_ptr<PathScheduler> scheduler_;
  PathNumberSpans spans_;
  uint8_t reinjection_strategy_ = kReinjectIfPossible;
  uint8_t scheduling_strategy_ = kDynamic;
  const bool multipath_;
  // ---- control frames received: in order, each once ----
  ControlFrameSequencer control_sequencer_;
  // Gives a gap in the received control ids up after the hold time.
  std::unique_ptr<Alarm> control_gap_alarm_;
  SentFrameManager sent_frames_{1};
  // Stream id -> when the peer's close of it was handed up, and the same
  // in the order handed up (for expiry). A close goes out on every path and
  // again after a loss, and the wire names no copy: a close of the same id
  // within the peer's id reuse delay is a copy.
  std::map<uint16_t, int64_t> peer_stream_closes_;
  std::deque<std::pair<int64_t, uint16_t>> peer_stream_close_order_;
  // Storage the reinjection pass borrows, kept for its capacity.
  std::vector<Path*> spare_paths_;
  std::vector<Path*> spare_selected_;
  std::vector<std::optional<uint32_t>> spare_ids_;
  std::unique_ptr<ControlFrameManager> control_frames_;
  uint32_t pending_stream_bytes_ = 0;
  int64_t pending_bytes_time_ = 0;
  uint16_t close_error_ = 2;
  const int64_t creation_time_;
};

// Makes a connection; the route and cipher are taken over; owner, visitor,
// observer and config may be null. Deleted when its last reference drops.
Connection* CreateConnection(Platform* platform, const ConnectionParams& params, std::unique_ptr<PathRoute> route,
                             std::unique_ptr<CrypterPair> cipher, ConnectionOwner* owner,
                             ConnectionVisitor* visitor, LifecycleObserver* observer, const NytConfig* config);

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_CONNECTION_H
