// One network path of a connection: a pair of endpoints with its own packet
// numbers, sent-packet bookkeeping, RTT, congestion controller and pacer,
// loss recovery and timers, MTU probing, keep-alive, statistics and debug
// output. The connection decides which path carries which frames; the path
// decides when its packets leave and what a received packet means.
//
// Everything runs on the thread of the path's platform. A path is made by
// CreatePath and deleted by its owner through Delete(); inside the path's
// own callbacks the deletion waits until the outermost callback returns.
#ifndef ZP_NYT_NETWORK_PATH_H
#define ZP_NYT_NETWORK_PATH_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/safe_deletable.h"
#include "nyt/config/endpoint.h"
#include "nyt/config/nyt_config.h"
#include "nyt/congestion/pacing_sender.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/ack_manager.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/incoming_reordering_tracker.h"
#include "nyt/network/inter_arrival.h"
#include "nyt/network/link_stats.h"
#include "nyt/network/mtu_prober.h"
#include "nyt/network/loss_differentiation_algorithm.h"
#include "nyt/network/path_handle.h"
#include "nyt/network/path_watchdogs.h"
#include "nyt/network/probe_controller.h"
#include "nyt/network/reordering_tracker.h"
#include "nyt/network/retransmission_manager.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/sent_packet_manager.h"
#include "nyt/network/traffic_policing_detector.h"
#include "nyt/network/trendline_estimator.h"
#include "nyt/network/unacked_packet_map.h"
#include "nyt/protocol/data_packet.h"

namespace zorva::nyt {

class LossDetectionAlgorithm;
class Path;
class PathRoute;
class PathSendGate;
class SendAlgorithm;
class Session;
class StatsAccumulator;
struct ProbeOptions;
struct SendAlgorithmConfig;
struct PathStats;

struct PathParams {
  PacketNumber peer_initial_sequence;  // unset until the handshake gives it
  PacketNumber self_initial_sequence;
  int64_t initial_rtt = -1;    // µs; < 0 unknown
  int64_t estimated_rtt = -1;  // µs; < 0 unknown
  std::optional<uint64_t> connection_id;
  std::optional<uint8_t> path_id;
  Endpoint local_public_address;
  uint8_t forged_protocol = 0;
  std::string name;
  bool statistics = false;
};

// What the handshake hands a path when it completes.
struct PathHandshakeResult {
  PacketNumber peer_initial_sequence;
  int64_t initial_rtt = -1;
};

// The owner's side of a path (the connection). Every call comes on the
// path's thread; the owner may Delete() the path from any of them.
class PathVisitor {
 public:
  virtual ~PathVisitor() = default;
  virtual void OnCloseFrameAcked(Path* path, const CloseFrame& frame, int64_t now) {
    (void)path, (void)frame, (void)now;
  }
  virtual void OnCloseFrameLost(Path* path, const CloseFrame& frame, int64_t now) {
    (void)path, (void)frame, (void)now;
  }
  virtual void OnCloseFramesReceived(Path* path, int64_t now, const std::vector<CloseFrame>& frames) {
    (void)path, (void)now, (void)frames;
  }
  virtual void OnPathEventFrameAcked(Path* path, const PathEventFrame& frame) { (void)path, (void)frame; }
  virtual void OnPathEventFrameReceived(Path* path, const PathEventFrame& frame, int64_t now) {
    (void)path, (void)frame, (void)now;
  }
  virtual void OnPathEventFrameLost(Path* path, const PathEventFrame& frame) { (void)path, (void)frame; }
  virtual void OnControlFrameAcked(Path* path, const ControlFrame& frame) { (void)path, (void)frame; }
  virtual void OnControlFrameLost(Path* path, const ControlFrame& frame) { (void)path, (void)frame; }
  virtual void OnControlFramesReceived(Path* path, const ControlFrame& frame) { (void)path, (void)frame; }
  // Frames of one stream; `latest_rtt` µs.
  virtual void OnStreamFramesAcked(Path* path, uint16_t stream_id, std::span<const StreamFrame> frames,
                                   int64_t latest_rtt, int64_t now) {
    (void)path, (void)stream_id, (void)frames, (void)latest_rtt, (void)now;
  }
  virtual void OnStreamFramesLost(Path* path, uint16_t stream_id, std::span<const StreamFrame> frames) {
    (void)path, (void)stream_id, (void)frames;
  }
  virtual void OnStreamFramesReceived(Path* path, const StreamFrame& frame, bool fin) {
    (void)path, (void)frame, (void)fin;
  }
  virtual void OnMaxStreamFramePayloadLengthChanged(Path* path, uint32_t payload) { (void)path, (void)payload; }
  virtual void OnPathNotice(Path* path) { (void)path; }
  virtual void OnCanWrite(Path* path, int64_t now, uint32_t queued_bytes) {
    (void)path, (void)now, (void)queued_bytes;
  }
  virtual void OnAckNotice(Path* path) { (void)path; }
  virtual void OnConnectionMigrated(Path* path, const Endpoint& old_remote, const Endpoint& new_remote) {
    (void)path, (void)old_remote, (void)new_remote;
  }
  virtual void OnAckStuck(Path* path, int64_t now, bool on) { (void)path, (void)now, (void)on; }
  virtual void OnTailLossProbe(Path* path, int64_t pto_count) { (void)path, (void)pto_count; }
  virtual void OnPathAlive(Path* path, int64_t now, uint8_t mode) { (void)path, (void)now, (void)mode; }
  virtual void OnPathFinished(Path* path) { (void)path; }
  // source: 1 local, 0 remote.
  virtual void OnPathClosing(Path* path, int source, int error_code, const std::string& detail) {
    (void)path, (void)source, (void)error_code, (void)detail;
  }
  virtual uint32_t GetPendingStreamBytes(Path* path) {
    (void)path;
    return 0;
  }
  // Application bytes for a padding frame of at most `max_payload` bytes;
  // false to pad with random bytes.
  virtual bool GetStreamFrameForPadding(Path* path, uint32_t max_payload, StreamFrame* frame) {
    (void)path, (void)max_payload, (void)frame;
    return false;
  }
  virtual void OnWriteBlocked(Path* path) { (void)path; }
  virtual void OnWriteUnblocked(Path* path) { (void)path; }
};

class Path : public SafeDeletable,
             public PathInterface,
             public SentPacketManager::Delegate,
             public RetransmissionManager::Delegate,
             public MtuProber::Delegate,
             public KeepAliveChecker::Delegate,
             public ProbeControllerSet::Delegate,
             public IncomingReorderingTracker::Delegate {
 public:
  enum State : uint8_t { kActive = 0, kClosing = 1, kClosed = 2 };
  static constexpr uint8_t kNoPathId = 15;
  static constexpr size_t kMaxCachedPackets = 100;
  static constexpr size_t kMaxPendingFrames = 10;
  static constexpr int64_t kPendingFrameLifetime = 50000;
  static constexpr int64_t kTimeWait = 5000000;
  // Packets one path may number under its key before the 24-bit numbers
  // (and with them the cipher's nonces) would repeat; a few numbers stay in
  // reserve for acknowledgements already on their way to the wire.
  static constexpr uint64_t kPacketNumberBudget = (1u << 24) - 64;

  Path(Platform* platform, const PathParams& params, std::unique_ptr<PathRoute> route,
       std::unique_ptr<CrypterPair> cipher, PathVisitor* visitor, std::shared_ptr<PathHandle> handle,
       LifecycleObserver* observer, const NytConfig* config, int64_t creation_time);
  ~Path() override;

  // ---- PathInterface ----
  void Close(int error_code, const std::string& detail) override;
  void SetFromConfig(const NytConfig& config) override;
  void SetPreferenceRatios(double ratio) override;
  void SetPreferenceRatio(Source source, double ratio) override;
  const Endpoint& GetRemoteEndpoint() const override;
  const Endpoint& GetLocalEndpoint() const override;
  const Endpoint& GetLocalPublicAddress() const override { return local_public_address_; }
  const PathStats& GetStats() const override;

  // ---- sending ----
  // True when the frame was sent or queued; refused unless the path is
  // active.
  bool SendStreamFrame(int64_t now, StreamFrame frame, bool queue_when_blocked);
  bool SendStreamFrames(int64_t now, std::vector<StreamFrame> frames, bool queue_when_blocked) {
    return SendStreamFrames(now, std::span<StreamFrame>(frames), queue_when_blocked);
  }
  // As above; the frames are moved from when sent or queued.
  bool SendStreamFrames(int64_t now, std::span<StreamFrame> frames, bool queue_when_blocked);
  void SendControlFrame(ControlFrame frame, bool queue_when_blocked);
  bool SendCloseFrame(int64_t now, CloseFrame frame);
  // Dropped on a closed path.
  void SendPathEventFrame(int64_t now, PathEventFrame frame);
  bool IsWritable() const;
  // The padding range handed to the send algorithm (bit/s).
  void SetPaddingRate(int64_t min_rate, int64_t max_rate);
  // The range last given to SetPaddingRate.
  std::pair<int64_t, int64_t> padding_rate() const { return padding_rate_; }
  // The application's source range (bit/s) for the send algorithm; `value`
  // also bounds the bandwidth-limit detector (when there is one) and the
  // pacer.
  void SetBandwidthLimit(int64_t rate, int64_t value);
  // Active, and congestion control and pacing let a packet leave now.
  bool CanSendNow(int64_t now) { return state_ == kActive && MayWrite(now, true); }
  // Packets this path may number under the current key: the connection
  // lowers it so that no two paths' numbers (nonces) meet.
  void SetPacketNumberBudget(uint64_t budget);
  uint64_t packet_number_budget() const { return packet_number_budget_; }
  // Bytes asked for; 0 when refused (not active, may not send, below 22).
  uint32_t SendPadding(int64_t now, uint32_t size);

  // ---- receiving ----
  // The datagram's bytes are opened in place. True when the packet was
  // taken (processed or cached).
  // `opened`: the connection already opened the datagram in place to find
  // its path, and `datagram` holds the plaintext.
  bool ProcessDatagram(const Endpoint& local, const Endpoint& remote, const BufferSlice& datagram,
                       bool opened = false);

  // ---- handshake, migration, MTU ----
  // `route` and `cipher` may be null (kept as they are).
  void OnOneRttHandshakeFinished(const PathHandshakeResult& result, std::unique_ptr<PathRoute> route,
                                 std::unique_ptr<CrypterPair> cipher);
  void OnSimultaneousOpen(PacketNumber peer_initial_sequence);
  void SetMaxPacketSize(uint32_t size);
  void SetMtuDiscoverTarget(uint32_t size);
  // Replays the packets cached before the peer's start number was known.
  void ProcessCachedPackets();
  void SetPtoResetPeriod(uint8_t period) { pto_reset_period_ = period; }
  // The owner changes (a promoted path moves to its connection); null
  // detaches it before the owner goes away. Either way the session is
  // detached too.
  void SetVisitor(PathVisitor* visitor);
  // The connection's session, to which received stream frames, the end of
  // ack processing and padding with application data go straight, without
  // the visitor; null detaches it. The session outlives its attachment: the
  // connection detaches it before the session goes.
  void SetSession(Session* session) { session_ = session; }
  Session* session() const { return session_; }
  // The connection's end: an active path turns closing without sending or
  // calling back anything and stops its congestion feedback.
  void MarkClosingSilently();
  int SetCongestionControlType(int type);
  void SetLossDetectionType(int type);

  // ---- SentPacketManager::Delegate ----
  void OnPacketSent(int64_t now, const DataPacket& packet) override;
  void OnCanWrite(int64_t now) override;
  void OnPacketUnsent(int64_t now, const DataPacket& packet) override;
  // ---- RetransmissionManager::Delegate ----
  void OnLossTimeout(int64_t now) override;
  void OnRetransmissionTimeout(int64_t now, int64_t consecutive_count, int64_t probe_count) override;
  void OnFirstTimeout(int64_t now) override;
  std::unique_ptr<RepeatingTimer> CreateTimer() override;
  void OnModeChanged(uint8_t old_mode, uint8_t new_mode) override;
  // ---- MtuProber::Delegate ----
  void SendMtuProbe(uint32_t size) override;
  void OnPathMtuChanged(uint32_t size, int64_t now) override;
  void OnProbeFinished(uint32_t mtu, uint32_t target) override;
  // ---- KeepAliveChecker::Delegate ----
  void OnRemoteTimeout() override;
  void SendPing(int64_t now, int64_t extension, int64_t elapsed) override;
  void ExitLowPowerMode(int64_t now, bool by_activity) override;

  // ---- ProbeControllerSet::Delegate ----
  void OnProbingStarted(int64_t rate) override;
  void OnProbingStopped() override;
  void OnProbeEstimate(int64_t figure) override;
  void OnProbeDestroyed(ProbeController* controller) override;
  // ---- IncomingReorderingTracker::Delegate ----
  void OnIncomingReorderStateChanged(int64_t now, bool in_order) override;

  // ---- bandwidth probes ----
  // A probe of this path sized by another path's bandwidth estimate
  // (bit/s): between a quarter and a half of it. Refused (false) while an
  // application or multipath probe exists, or on a path that is not active.
  bool CreateMultipathProbe(int64_t bandwidth);
  // Null when none exists.
  const ProbeController* multipath_probe() const { return multipath_probe_; }
  const ProbeController* application_probe() const { return app_probe_; }
  const ProbeController* slow_start_probe() const { return slow_start_probe_; }
  const PacingSender& pacer() const { return pacer_; }
  const ProbeControllerSet& probes() const { return *probes_; }
  const IncomingReorderingTracker& incoming_reordering() const { return *incoming_reorder_; }

  // ---- optional detectors: null while configured off ----
  const TrafficPolicingDetector* policing_detector() const { return policing_.get(); }
  const LossDifferentiation* loss_differentiation() const { return loss_differentiation_.get(); }
  const BandwidthLimitDetector* bandwidth_limit_detector() const { return bandwidth_limit_.get(); }
  const TrendlineEstimator* trendline() const { return trendline_.get(); }

  // ---- state, for the owner and for tests ----
  uint8_t state() const { return state_; }
  const std::string& name() const { return name_; }
  std::optional<uint8_t> path_id() const { return path_id_; }
  const std::shared_ptr<PathHandle>& handle() const { return handle_; }
  PacketNumber peer_initial_sequence() const { return peer_initial_sequence_; }
  PacketNumber self_initial_sequence() const { return self_initial_sequence_; }
  double preference_ratio() const { return preference_ratio_; }
  uint32_t max_packet_size() const { return max_packet_size_; }
  uint32_t max_payload() const { return max_packet_size_ > 22 ? max_packet_size_ - 22 : 0; }
  int64_t low_resolution_timer_interval() const { return low_resolution_interval_; }
  int64_t max_inflight_expired_delay() const { return max_inflight_expired_delay_; }
  int64_t update_stats_interval() const { return update_stats_interval_; }
  int64_t statistics_window() const { return statistics_window_; }
  uint16_t max_pto_count() const { return max_pto_count_; }
  uint16_t insane_packet_limit() const { return insane_packet_limit_; }
  uint8_t pto_reset_period() const { return pto_reset_period_; }
  bool low_power() const { return low_power_saved_.has_value(); }
  bool unresponsive() const { return (flags_ & kFlagUnresponsive) != 0; }
  // -1 when no controller exists.
  int congestion_control_type() const;
  int loss_detection_type() const;
  const RttStats& rtt() const { return rtt_; }
  const UnackedPacketMap& unacked() const { return unacked_; }
  // The in-flight packets, for the connection to mark those it reinjected.
  UnackedPacketMap& unacked_for_reinjection() { return unacked_; }
  const RetransmissionManager& retransmission() const { return *retransmission_; }
  const MtuProber& mtu_prober() const { return mtu_prober_; }
  const IncomingPacketTracker& incoming() const { return incoming_; }
  size_t cached_packet_count() const { return cached_.size(); }
  size_t pending_frame_count() const { return pending_.size(); }
  uint32_t insane_packet_count() const { return insane_count_; }
  int64_t debug_stats_interval() const { return debug_interval_; }
  int64_t predicted_expiry() const { return predicted_expiry_; }
  SendAlgorithm* send_algorithm() const { return send_algorithm_.get(); }
  uint64_t packets_numbered() const { return packets_numbered_; }
  // Rounds of timeout probes sent.
  uint64_t probe_rounds() const { return probe_rounds_; }
  // Counters of received input that was dropped or ignored.
  struct DropCounters {
    uint64_t too_short = 0;
    uint64_t unparsable = 0;
    uint64_t out_of_window = 0;
    // Numbers more than IncomingPacketTracker::kMaxAhead above the largest.
    uint64_t too_far_ahead = 0;
    uint64_t duplicates = 0;
    uint64_t cached_overflow = 0;
    uint64_t unknown_acks = 0;
    // Peer receive times later than the path's age allows, taken as absent.
    uint64_t implausible_receive_times = 0;
    uint64_t ignored_events = 0;
    uint64_t ignored_feedback = 0;
  };
  const DropCounters& drops() const { return drops_; }

  // Runs the periodic work now, as the low-resolution timer does.
  void OnLowResolutionTimerForTest() { OnLowResolutionTimer(); }
  void SetPacketsNumberedForTest(uint64_t count) { packets_numbered_ = count; }
  void SetPredictedExpiryForTest(int64_t expiry) { predicted_expiry_ = expiry; }
  // The live record (null without statistics), for pinning figures that
  // no tracker of the path would otherwise hold still.
  PathStats* MutableStatsForTest() { return stats_.get(); }

 private:
  static constexpr uint8_t kFlagPacingOff = 0x01;
  static constexpr uint8_t kFlagDynamicLoss = 0x08;
  static constexpr uint8_t kFlagUnresponsive = 0x10;
  static constexpr uint8_t kFlagAdaptiveCc = 0x20;
  static constexpr int64_t kReorderWindow = 10000000;  // µs
  static constexpr uint8_t kFlagCcStats = 0x40;
  static constexpr uint8_t kFlagAppDataPadding = 0x80;

  struct PendingEntry {
    PendingFrame frame;
    int64_t time = 0;
  };
  struct LowPowerSaved {
    std::optional<int64_t> feedback_interval;
    int64_t timer_interval = 0;
    int64_t update_interval = 0;
  };
  // One packet of a congestion event, with its frames; the packet goes
  // back to the map's pool once they were handed on.
  struct SettledPacket {
    PacketNumber number;
    uint32_t bytes = 0;
    int64_t receive_time = -1;
    DataPacket* packet = nullptr;
  };

  std::string LogPrefix() const;
  bool MayWrite(int64_t now, bool retransmittable);
  void SendAck(int64_t now, const uint8_t* bytes, size_t length);
  void SendFeedback(int64_t now, CongestionFeedbackFrame frame);
  void AddStreamFrames(int64_t now, std::span<StreamFrame> frames);
  void CountStreamSent(const StreamFrame& frame);
  void RunPaddingGenerator(int64_t now, int64_t rate);
  void ExpirePendingFrames(int64_t now);
  void DrainPendingFrames(int64_t now);

  bool PreCheck(const BufferSlice& datagram, PacketNumber number);
  void ProcessFrames(const DataPacket& in, const Endpoint& remote, int64_t now, uint32_t size, bool only_path_events);
  void DeliverStreamFrame(const StreamFrame& frame);
  void ProcessAckFrame(int64_t now, const AckFrame& frame, bool* rtt_updated, bool* any_acked);
  // Hands the packets the last ack frame newly acknowledged to the reordering
  // tracker and copies its figures into the statistics.
  void TrackAckReordering(int64_t now);
  void ProcessPathEvent(int64_t now, const PathEventFrame& frame, const Endpoint& remote);
  void CheckPeerAddress(const Endpoint& remote);

  void DetectLosses(int64_t now, bool use_largest_sent, int64_t max_age);
  void RunCongestionEvent(int64_t now, bool rtt_updated, uint32_t prior_in_flight);
  void HandFramesToOwner(int64_t now);
  void HandBackPending(int64_t now, std::deque<PendingFrame> frames);
  void BeginClosing(const char* reason, int source, int error_code, const std::string& detail);
  void StartTimeWait();
  void FinishClosed(bool notify);
  void TimeOutRemote(const std::string& detail);
  void OnLowResolutionTimer();
  void UpdateStatistics(int64_t now);
  void EnterLowPowerMode();
  void ApplyInitialRttRule(int64_t now);
  void RecomputePredictedExpiry();
  void MaybePrintDebugStats(int64_t now, bool force);
  void SetPacing(bool on);
  void ConfigureSlowStartProbe(Bandwidth max, int64_t now, SendAlgorithmConfig* cc);
  void ConfigureApplicationProbe(const ProbeOptions& options, int64_t now, SendAlgorithmConfig* cc);
  void DestroySlowStartProbe();
  void FeedTrendline(int64_t now, int64_t send_time, int64_t receive_time, uint32_t size);
  void ResetTrendline();
  void CheckPacketNumberBudget();

  // ---- fixed after construction ----
  HostRef<Platform> platform_;
  const TransportClock& clock_;
  PathVisitor* visitor_;
  Session* session_ = nullptr;
  LifecycleObserver* observer_;
  const int64_t creation_time_;
  const std::string name_;
  const Endpoint local_public_address_;
  const std::optional<uint64_t> connection_id_;
  std::optional<uint8_t> path_id_;
  const PacketNumber self_initial_sequence_;
  std::shared_ptr<PathHandle> handle_;

  // ---- state ----
  PacketNumber peer_initial_sequence_;
  uint8_t flags_ = kFlagDynamicLoss;
  uint8_t state_ = kActive;
  uint16_t max_pto_count_ = 65535;
  uint16_t insane_packet_limit_ = 65535;
  uint8_t pto_reset_period_ = 0;
  uint32_t insane_count_ = 0;
  uint32_t max_packet_size_ = 1000;
  double preference_ratio_ = 1.0;
  int64_t predicted_expiry_ = INT64_MAX;
  uint8_t prediction_strategy_ = 1;
  int64_t link_stats_packet_count_ = -1;
  uint64_t packets_numbered_ = 0;
  uint64_t packet_number_budget_ = kPacketNumberBudget;
  std::pair<int64_t, int64_t> padding_rate_{0, 0};
  bool pacing_configured_off_ = false;
  bool batching_ = false;
  bool mtu_probe_in_flight_ = false;
  bool mtu_search_on_ = false;
  uint64_t probe_rounds_ = 0;
  DropCounters drops_;

  // ---- components ----
  RttStats rtt_;
  std::unique_ptr<CrypterPair> cipher_;
  DataPacket reader_;
  // True while a received datagram's frames are being handed on.
  bool reading_ = false;
  PacingSender pacer_;
  std::unique_ptr<PathSendGate> gate_;
  LinkStatsState link_state_;
  std::unique_ptr<SendAlgorithm> send_algorithm_;
  std::unique_ptr<LossDetectionAlgorithm> loss_detection_;
  MtuProber mtu_prober_;
  IncomingPacketTracker incoming_;
  UnackedPacketMap unacked_;
  // How late and how often acknowledgements of reordered packets come.
  ReorderingTracker reorder_{kReorderWindow};
  // Whether the peer's packets arrive without gaps; on while the cubic
  // controller of the adaptive choice runs (the alarm goes after the
  // tracker that set its callback).
  std::unique_ptr<Alarm> reorder_gap_alarm_;
  std::unique_ptr<IncomingReorderingTracker> incoming_reorder_;
  // The packets one ack frame newly acknowledged, with their send times;
  // reused from frame to frame.
  std::vector<std::pair<PacketNumber, int64_t>> reorder_acks_;
  std::unique_ptr<Alarm> send_alarm_;
  std::unique_ptr<AckManager> ack_manager_;
  std::unique_ptr<AckDelayController> ack_delay_;
  std::unique_ptr<SentPacketManager> sent_packet_manager_;
  std::deque<PendingEntry> pending_;
  KeepAliveChecker keep_alive_;
  std::unique_ptr<RetransmissionManager> retransmission_;
  std::unique_ptr<CongestionFeedbackScheduler> feedback_;
  std::unique_ptr<PathStats> stats_;
  std::unique_ptr<PathStats> previous_stats_;
  std::unique_ptr<StatsAccumulator> accumulator_;

  // ---- bandwidth probes; the set owns the controllers ----
  std::unique_ptr<ProbeSendAlgorithm> probe_source_;
  std::unique_ptr<ProbeControllerSet> probes_;
  ProbeController* app_probe_ = nullptr;
  ProbeController* slow_start_probe_ = nullptr;
  ProbeController* multipath_probe_ = nullptr;
  // Lets the sent packet manager write while a probe runs.
  std::unique_ptr<RepeatingTimer> probe_timer_;

  // ---- optional detectors, on from creation ----
  // Reads unacked_, declared before it.
  std::unique_ptr<TrafficPolicingDetector> policing_;
  std::unique_ptr<LossDifferentiation> loss_differentiation_;
  std::unique_ptr<BandwidthLimitDetector> bandwidth_limit_;
  // Groups acknowledged packets for the trendline estimator; both exist
  // together. The configured thresholds survive a reset after idleness.
  std::unique_ptr<TrendlineEstimator> trendline_;
  std::unique_ptr<InterArrival> inter_arrival_;
  int64_t trendline_last_feed_ = -1;
  std::optional<float> trendline_overusing_threshold_;
  std::optional<float> trendline_congestion_threshold_;
  // Bytes acknowledged so far, for the policing detector.
  uint32_t acked_bytes_total_ = 0;

  // ---- congestion event ----
  std::vector<SettledPacket> acked_;
  std::vector<SettledPacket> lost_;
  std::vector<uint32_t> acked_sizes_;
  std::vector<uint32_t> lost_sizes_;
  // Storage an event borrows and hands back, so an acknowledgement settles
  // without allocating; a nested event finds it taken and starts afresh.
  using StreamFrameGroups = std::vector<std::pair<uint16_t, std::vector<StreamFrame>>>;
  std::vector<SettledPacket> spare_acked_;
  std::vector<SettledPacket> spare_lost_;
  StreamFrameGroups spare_acked_streams_;
  StreamFrameGroups spare_lost_streams_;
  std::vector<AckedPacket> spare_event_acked_;
  std::vector<LostPacket> spare_event_lost_;

  // ---- padding generator ----
  uint32_t largest_padding_packet_ = 1000;
  int64_t padding_target_rate_ = 0;
  int64_t padding_min_interval_ = 50000;
  int64_t padding_app_bytes_ = 0;
  int64_t padding_debt_ = 0;
  int64_t padding_last_round_ = -1;
  int64_t padding_window_start_ = -1;
  bool sent_any_packet_ = false;

  // ---- timers ----
  int64_t low_resolution_interval_ = 200000;
  std::unique_ptr<RepeatingTimer> low_resolution_timer_;
  std::unique_ptr<Alarm> time_wait_alarm_;
  std::unique_ptr<Alarm> cached_alarm_;
  int64_t last_stats_update_;
  int64_t update_stats_interval_ = 500000;
  int64_t statistics_window_ = 1000000;
  int64_t max_inflight_expired_delay_ = 3000000;
  int64_t debug_interval_ = 0;
  int64_t debug_last_print_ = 0;
  std::optional<LowPowerSaved> low_power_saved_;
  int64_t one_way_delay_ = 0;
  int64_t min_one_way_delay_ = INT64_MAX;

  // ---- packets before the peer's start number ----
  std::deque<std::vector<uint8_t>> cached_;
};

// Makes a path; the route, cipher and handle are taken over. `observer` and
// `config` may be null; `platform` and `visitor` outlive the path.
Path* CreatePath(Platform* platform, const PathParams& params, std::unique_ptr<PathRoute> route,
                 std::unique_ptr<CrypterPair> cipher, PathVisitor* visitor, std::shared_ptr<PathHandle> handle,
                 LifecycleObserver* observer, const NytConfig* config, int64_t creation_time);

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_H
