// What the host gets for each established connection: a session that
// multiplexes streams over it. It creates outgoing, incoming and
// bidirectional streams through the host's stream factory, routes every
// stream frame, control frame, acknowledgement, loss and close the
// connection reports to the right stream, holds frames of streams that do
// not exist yet, remembers recently destroyed streams, schedules which
// stream writes next and fills padding with stream data. It closes
// gracefully (waiting for outgoing streams, at most 300 s) or at once.
//
// Thread: the library's. Every entry that can reach the host runs inside
// the session's callback guard, so the host may close streams or release
// the session from inside a callback.
#ifndef ZP_NYT_NETWORK_SESSION_H
#define ZP_NYT_NETWORK_SESSION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/base/safe_deletable.h"
#include "nyt/base/small_map.h"
#include "nyt/network/bidirectional_stream.h"
#include "nyt/network/connection.h"
#include "nyt/network/list_traversal_map.h"
#include "nyt/network/priority_write_scheduler.h"
#include "nyt/network/stream_factory.h"
#include "nyt/network/stream_id_manager.h"

namespace zorva::nyt {

// Error codes a session reports and sends.
enum SessionError : uint16_t {
  kNoError = 0,
  kTimedOut = 1,
  kReset = 2,
  kFlowControlSentTooMuchData = 3,
  kUnitializedStream = 4,
  kSessionClosed = 5,
  kIllegalOperation = 6,
  kTooMuchInsanePkt = 7,
};
// Close sources.
inline constexpr uint32_t kSourcePeer = 0;
inline constexpr uint32_t kSourceSelf = 1;

// Stream close flags, one byte each: detach callbacks, the stream's own
// second flag, silent.
inline constexpr uint32_t kCloseGracefully = 0x000101;
inline constexpr uint32_t kCloseSilently = 0x010101;

class UninitializedFrameCacheOwner {
 public:
  virtual ~UninitializedFrameCacheOwner() = default;
  virtual void OnStreamsUninitialized(const std::vector<uint16_t>& ids) = 0;
  virtual int64_t GetSmoothedRtt() = 0;
};

// The cached frames of one stream id.
struct UninitializedFrames {
  int64_t time = 0;  // of the first frame
  std::vector<StreamFrame> frames;
  uint64_t bytes = 0;
};

// Frames of streams whose opening frame has not arrived yet, per id in
// arrival order. Entries older than the smoothed RTT + 5 s end the session.
// The payload bytes held are bounded: frames beyond the bound are dropped
// and counted (a reliable sender sends them again).
class UninitializedFrameCache {
 public:
  static constexpr int64_t kTimerIntervalMs = 1000;
  static constexpr int64_t kExpiry = 5000000;  // µs beyond the smoothed RTT

  UninitializedFrameCache(UninitializedFrameCacheOwner* owner, const TransportClock* clock,
                          std::unique_ptr<RepeatingTimer> timer, uint64_t byte_limit);
  ~UninitializedFrameCache();

  // False (frame dropped) when it would pass the byte limit.
  bool Store(int64_t now, const StreamFrame& frame);
  std::vector<StreamFrame> Take(uint16_t id);
  void Remove(uint16_t id);
  void OnTimer();

  size_t size() const { return entries_.size(); }
  uint64_t bytes() const { return bytes_; }
  uint64_t dropped_frames() const { return dropped_frames_; }
  bool timer_running() const { return timer_ && !timer_->IsStopped(); }

 private:
  using Entry = UninitializedFrames;
  void StopIfEmpty();

  UninitializedFrameCacheOwner* owner_;
  const TransportClock* clock_;
  std::unique_ptr<RepeatingTimer> timer_;
  SmallMap<Entry> entries_;
  const uint64_t byte_limit_;
  uint64_t bytes_ = 0;
  uint64_t dropped_frames_ = 0;
};

class RttSource {
 public:
  virtual ~RttSource() = default;
  virtual int64_t GetSmoothedRtt() = 0;
};

// Ids of incoming streams destroyed within the last 5 x smoothed RTT + 2 s,
// whose late frames must not open a new stream.
class RecentlyDestroyedStreams {
 public:
  static constexpr int64_t kPurgeInterval = 1000000;
  static constexpr int64_t kExtraAge = 2000000;

  RecentlyDestroyedStreams(RttSource* rtt, const TransportClock* clock) : rtt_(rtt), clock_(clock) {}
  void Add(uint16_t id, int64_t time);
  // At most once a second.
  void Purge(int64_t now);
  bool Contains(uint16_t id, int64_t now);
  size_t size() const { return entries_.size(); }

 private:
  RttSource* rtt_;
  const TransportClock* clock_;
  int64_t last_purge_ = 0;
  SmallMap<int64_t> entries_;
};

class Session : public SafeDeletable,
                public ConnectionVisitor,
                public StreamOwner,
                public UninitializedFrameCacheOwner,
                public BidirectionalStreamOwner,
                public RttSource {
 public:
  static constexpr size_t kMaxMetaSize = 512;
  static constexpr int64_t kMaxCloseDelay = 300000000;  // µs
  static constexpr uint32_t kDefaultPayload = 978;
  static constexpr int64_t kCacheAgeMemo = 50000;
  // The receive-window limit of a reliable stream.
  static constexpr uint64_t kUninitializedCacheLimit = 16777216;
  enum Flag : uint8_t { kWriteBlocked = 0x1, kClosing = 0x2, kReleasePending = 0x4, kHandshakeNoticePending = 0x8 };

  // Takes the connection (released when the session goes); the factory,
  // platform and observer outlive the session. `visitor` may be null.
  Session(ConnectionInterface* connection, StreamFactory* factory, SessionVisitor* visitor, Platform* platform,
          const NytConfig& config, LifecycleObserver* observer);
  ~Session() override;

  // ---- public operations ----
  // The bidirectional stream of that id, else the plain stream (outgoing,
  // then incoming) unless it is a half of a pair; null when none.
  Stream* GetStream(uint16_t id);
  // Null when refused (closing, meta over 512 bytes, no id left, factory).
  BidirectionalStream* CreateBidirectionalStream(uint16_t type, const MetaBytes& meta,
                                                 std::optional<uint16_t> options = std::nullopt);
  bool CloseBidirectionalStream(uint16_t id, uint16_t error, const std::string& detail, uint8_t side, uint32_t flags);
  StreamBase* CreateOutgoingStream(uint16_t type, const MetaBytes& meta,
                                   std::optional<uint16_t> options = std::nullopt);
  // Null without multipath.
  std::shared_ptr<PathHandle> CreatePath(const Endpoint& local, const Endpoint& remote);
  void CloseOutgoingStream(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags);
  void CloseIncomingStream(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags);
  // Returns the previous visitor.
  SessionVisitor* SetVisitor(SessionVisitor* visitor);
  // `delay` µs: 0 at once; negative at once unless `error` is kNoError
  // (then 300 s); positive waits for the outgoing streams, at most 300 s.
  void Close(uint16_t error, const std::string& detail, int64_t delay);
  void UpdateConfig(const NytConfig& config);
  void SetUserContext(void* context) { user_context_ = context; }
  void* GetUserContext() const { return user_context_; }
  // Forwarded to the connection; without one the setters do nothing and
  // the getters answer zero.
  void SetSendAlgorithmLimits(int64_t min_source, int64_t max_source);
  void SetPaddingLimits(Bandwidth min_padding, Bandwidth max_padding);
  void SetCongestionControlType(int type);
  void SetLossDetectionType(int type);
  Endpoint GetRemoteEndpoint() const;
  Endpoint GetLocalEndpoint() const;
  int64_t GetSmoothedRtt() override;
  Bandwidth GetPacingRate() const;
  Bandwidth GetBandwidthEstimate() const;
  const PathStats* GetPathStats() override;
  int64_t pending_stream_bytes() const { return pending_stream_bytes_; }
  uint32_t GetMaxStreamPayload() override;
  bool IsHandshakeComplete() const;
  bool IsMultipathActive() const;
  // Milliseconds; -1 without an outgoing stream.
  int64_t GetMaxStreamCacheAge();
  // The host gives the session up; with a delayed close running it goes
  // when that ends.
  void Release();
  // Fills `frame` with retransmittable stream data, else (below 2048
  // bytes) with random bytes.
  void GetStreamFrameForPadding(StreamFrame* frame, uint32_t size);

  // ---- ConnectionVisitor ----
  void OnStreamFramesAcked(uint16_t stream_id, std::span<const StreamFrame> frames, int64_t now) override;
  void OnStreamFramesLost(uint16_t stream_id, std::span<const StreamFrame> frames) override;
  void OnStreamFrameReceived(const StreamFrame& frame) override;
  void OnControlFrameReceived(const ControlFrame& frame) override;
  void OnMaxStreamFramePayloadLengthChanged(uint32_t length) override;
  void OnStreamClosed(uint16_t stream_id, int source, uint16_t error, const std::string& detail) override;
  void OnConnectionClosed(int source, uint16_t error, const std::string& detail) override;
  void OnPathNotice() override;
  void OnCanWrite(uint32_t* pending) override;
  void OnAckNotice() override;
  void OnConnectionMigrated() override;
  bool HasStreamDataToWrite() override { return scheduler_->HasReadyStreams(); }
  void OnPathValidated(PathHandle* path) override;
  void OnPathCreatedByRemote(PathHandle* path) override;
  void OnPathClosed(PathHandle* path, int source, uint16_t error, const std::string& detail) override;
  uint32_t GetPendingStreamBytes() override { return static_cast<uint32_t>(pending_stream_bytes_); }
  void OnOneRttHandshakeFinished() override;

  // ---- StreamOwner ----
  int SendStreamFrame(const StreamFrame& frame) override;
  int SendStreamFrames(std::vector<StreamFrame>& frames) override;
  void SendBlocked(uint16_t id, uint64_t offset) override;
  void SendWindowUpdate(uint16_t id, uint64_t offset) override;
  void SendFinish(uint16_t id, uint64_t offset) override;
  void SendOptions(uint16_t id, const OptionsMap& options) override;
  std::unique_ptr<RepeatingTimer> CreateTimer() override;
  std::unique_ptr<Alarm> CreateAlarm() override;
  void OnStreamClosed(uint16_t id, bool send_close, uint16_t error, const std::string& detail) override;
  void OnUnrecoverableError(uint16_t error, const std::string& detail) override;
  void AddPendingStreamBytes(int64_t delta) override;
  void OnCachedFrameDiscarded(uint16_t id, uint64_t bytes, bool expired) override;
  void OnOutgoingHandshakeFinished(uint16_t id, int64_t network_delay, int64_t write_delay) override;
  void UpdatePriority(uint16_t id, uint8_t priority) override;
  void MarkReady(uint16_t id, uint64_t bytes, bool add_to_front) override;
  std::string GetName() override;

  // ---- UninitializedFrameCacheOwner ----
  void OnStreamsUninitialized(const std::vector<uint16_t>& ids) override;

  // ---- BidirectionalStreamOwner ----
  void CloseOutgoingHalf(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) override;
  void CloseIncomingHalf(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) override;
  void OnBidirectionalStreamClosed(uint16_t pair_id, uint16_t error, const std::string& detail, bool by_user,
                                   uint8_t sides) override;
  void OnStreamRetired(StreamBase* stream) override;

  // ---- for tests ----
  uint8_t flags() const { return flags_; }
  bool close_alarm_set() const { return close_alarm_->IsSet(); }
  int64_t close_alarm_deadline() const { return close_alarm_->deadline(); }
  size_t outgoing_count() const { return outgoing_.size(); }
  size_t incoming_count() const { return incoming_.size(); }
  size_t closing_outgoing_count() const { return closing_outgoing_.size(); }
  size_t closing_incoming_count() const { return closing_incoming_.size(); }
  size_t bidirectional_count() const { return bidirectional_.size(); }
  const UninitializedFrameCache& uninitialized_cache() const { return *uninitialized_; }
  RecentlyDestroyedStreams& recently_destroyed() { return *recently_destroyed_; }
  PriorityWriteScheduler& scheduler() { return *scheduler_; }
  ConnectionInterface* connection() const { return connection_; }
  const StreamIdManager& stream_ids() const { return stream_ids_; }

 private:
  StreamRef CreateOutgoing(uint16_t type, const MetaBytes& meta, bool bidirectional, std::optional<uint16_t> options,
                           uint32_t bidi);
  BidirectionalStream* CreatePair(uint16_t type, const MetaBytes& meta, std::optional<uint16_t> options,
                                  uint32_t bidi);
  void OpenIncoming(const StreamFrame& frame);
  void Deliver(StreamBase* stream, const StreamFrame& frame);
  void DeliverCached(uint16_t id, const StreamFrame& frame);
  void ApplyConfig(const NytConfig& config);
  void ResetAllStreams(uint16_t error, const std::string& detail);
  void CloseAllStreams(uint16_t error, const std::string& detail);
  void OnDelayedCloseAlarm(uint16_t error, const std::string& detail, int64_t delay, int64_t start);
  void FatalError(uint16_t error, const std::string& detail);
  void DestroyStream(uint16_t id, int source, uint16_t error, const std::string& detail);
  void ReportClose(const StreamRef& stream, bool outgoing, uint16_t error, const std::string& detail);
  void CloseLocally(bool outgoing, uint16_t id, uint16_t error, const std::string& detail, uint32_t flags);
  void CloseByPeer(bool outgoing, uint16_t id, uint16_t error, const std::string& detail);
  // The outgoing or closing outgoing stream of that id.
  StreamRef FindWriterRef(uint16_t id);
  bool IsPeerParity(uint16_t id) const { return perspective_ == 1 ? id % 2 == 0 : id % 2 == 1; }
  int64_t Now() const { return clock_->Now(); }
  std::string Prefix() const;

  const uint8_t perspective_;
  uint8_t flags_ = kHandshakeNoticePending;
  ConnectionInterface* connection_;
  StreamFactory* factory_;
  SessionVisitor* visitor_;
  Platform* platform_;
  const TransportClock* clock_;
  std::unique_ptr<Alarm> close_alarm_;
  StreamIdManager stream_ids_;
  ListTraversalMap<StreamRef> incoming_;
  ListTraversalMap<StreamRef> outgoing_;
  SmallMap<BidirectionalStream*> bidirectional_;
  std::unique_ptr<PriorityWriteScheduler> scheduler_;
  std::unique_ptr<UninitializedFrameCache> uninitialized_;
  int64_t max_stream_payload_;
  int64_t pending_stream_bytes_ = 0;
  LifecycleObserver* observer_;
  ListTraversalMap<StreamRef> closing_outgoing_;
  ListTraversalMap<StreamRef> closing_incoming_;
  std::unique_ptr<RecentlyDestroyedStreams> recently_destroyed_;
  // The acknowledged frames handed to a writer, kept between
  // acknowledgements so that each one does not allocate the list anew.
  std::vector<StreamFrame> acked_scratch_;
  int64_t cache_age_time_ = 0;
  int64_t cache_age_value_ = -1;
  void* user_context_ = nullptr;
};

// Makes the session of an established connection (taken over; null gives
// null). The visitor may be null and be given later.
std::unique_ptr<Session> CreateSession(ConnectionInterface* connection, StreamFactory* factory,
                                       SessionVisitor* visitor, Platform* platform, const NytConfig& config,
                                       LifecycleObserver* observer);

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_SESSION_H
