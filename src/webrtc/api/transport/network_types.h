// The value records the send-side congestion control passes between its
// pieces: what the transport reports, what the application configures and
// what a network controller answers. All are plain values, copied freely;
// none holds a lock or refers to another object. Times are engine-clock
// microseconds (Timestamp), rates bits per second, sizes bytes.
#ifndef ZP_WEBRTC_API_TRANSPORT_NETWORK_TYPES_H
#define ZP_WEBRTC_API_TRANSPORT_NETWORK_TYPES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "webrtc/api/transport/units.h"
#include "webrtc/api/transport/vos_cc_stats.h"

namespace webrtc {

// Hypothesis of the delay-based detector.
enum BandwidthUsage : int32_t {
  kBwNormal = 0,
  kBwUnderusing = 1,
  kBwOverusing = 2,
};

// The pacer's tag on a packet; every field -1 when not set.
struct PacedPacketInfo {
  static constexpr int32_t kNotAProbe = -1;

  PacedPacketInfo() = default;
  PacedPacketInfo(int32_t probe_cluster_id, int32_t probe_cluster_min_probes,
                  int32_t probe_cluster_min_bytes)
      : probe_cluster_id(probe_cluster_id),
        probe_cluster_min_probes(probe_cluster_min_probes),
        probe_cluster_min_bytes(probe_cluster_min_bytes) {}

  bool operator==(const PacedPacketInfo&) const = default;

  int32_t send_bitrate_bps = -1;
  int32_t probe_cluster_id = kNotAProbe;
  int32_t probe_cluster_min_probes = -1;
  int32_t probe_cluster_min_bytes = -1;
};

// One packet of the send-time history and of feedback vectors. Times are
// engine milliseconds; -1 where not known.
struct PacketFeedback {
  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;  // on the feedback time base; -1 = not received
  int64_t send_time_ms = -1;
  uint16_t sequence_number = 0;
  int64_t long_sequence_number = 0;
  size_t payload_size = 0;
  uint16_t local_net_id = 0;
  uint16_t remote_net_id = 0;
  PacedPacketInfo pacing_info;
};

// Order of feedback vectors: arrival time, then send time, then sequence
// number, each ascending.
bool packetFeedbackLess(const PacketFeedback& a, const PacketFeedback& b);

struct SentPacket {
  Timestamp send_time = Timestamp::PlusInfinity();
  DataSize size = DataSize::Zero();
  PacedPacketInfo pacing_info;
  int64_t sequence_number = 0;  // the unwrapped transport-wide number
  DataSize data_in_flight = DataSize::Zero();
  // Only for packets without a transport-wide sequence number.
  int32_t media_packet_id = -1;
  uint8_t media_packet_flag = 0;
};

struct PacketResult {
  // Present when the packet's send time was known.
  std::optional<SentPacket> sent_packet;
  // Infinite when the packet was not received.
  Timestamp receive_time = Timestamp::PlusInfinity();
};

struct TransportPacketsFeedback {
  // Every entry, received or not.
  std::vector<PacketResult> PacketsWithFeedback() const;
  // The entries with a finite receive time and a known send, in order.
  std::vector<PacketResult> ReceivedWithSendInfo() const;

  uint32_t feedback_ssrc = 0;
  Timestamp feedback_time = Timestamp::PlusInfinity();
  DataSize data_in_flight = DataSize::Zero();   // after the feedback
  DataSize prior_in_flight = DataSize::Zero();  // before it
  std::vector<PacketResult> packet_feedbacks;   // sorted as packetFeedbackLess
};

struct NetworkAvailability {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool network_available = false;
};

struct TargetRateConstraints {
  Timestamp at_time = Timestamp::PlusInfinity();
  std::optional<DataRate> min_data_rate;
  std::optional<DataRate> max_data_rate;
  std::optional<DataRate> starting_rate;
};

struct NetworkRouteChange {
  Timestamp at_time = Timestamp::PlusInfinity();
  TargetRateConstraints constraints;
};

struct StreamsConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  bool requests_alr_probing = false;
  std::optional<double> pacing_factor;
  std::optional<DataRate> min_pacing_rate;
  std::optional<DataRate> max_padding_rate;
  std::optional<DataRate> max_total_allocated_bitrate;
};

struct NetworkControllerConfig {
  TargetRateConstraints constraints;
  StreamsConfig stream_based_config;
  DataRate starting_bandwidth = DataRate::Zero();
};

struct ProcessInterval {
  Timestamp at_time = Timestamp::PlusInfinity();
};

struct RemoteBitrateReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::Zero();
};

struct RoundTripTimeUpdate {
  Timestamp receive_time = Timestamp::PlusInfinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  bool smoothed = false;
};

struct TransportLossReport {
  Timestamp receive_time = Timestamp::PlusInfinity();
  Timestamp start_time = Timestamp::PlusInfinity();
  Timestamp end_time = Timestamp::PlusInfinity();
  uint64_t packets_lost_delta = 0;
  uint64_t packets_received_delta = 0;
};

struct PacerConfig {
  // data_window per time_window; zero for a window that is not a positive
  // finite duration.
  DataRate data_rate() const { return data_window / time_window; }
  DataRate pad_rate() const { return pad_window / time_window; }

  Timestamp at_time = Timestamp::PlusInfinity();
  DataSize data_window = DataSize::Zero();
  TimeDelta time_window = TimeDelta::Zero();
  DataSize pad_window = DataSize::Zero();
  // Passed to the pacer's pacing-factor update with the rates.
  int32_t activity_hint = 0;
};

struct ProbeClusterConfig {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate target_data_rate = DataRate::Zero();
  TimeDelta target_duration = TimeDelta::Zero();
  int32_t target_probe_count = 0;
};

struct NetworkEstimate {
  Timestamp at_time = Timestamp::PlusInfinity();
  DataRate bandwidth = DataRate::Infinity();
  TimeDelta round_trip_time = TimeDelta::PlusInfinity();
  TimeDelta bwe_period = TimeDelta::PlusInfinity();
  float loss_rate_ratio = 0;  // 0..1
};

// What a peer's feedback says about the rate it is given. Equality compares
// the allocation, the two loss grades and the set of sub-stream types; the
// round-trip time and the statistics do not take part.
struct PeerFeedback {
  bool operator==(const PeerFeedback& o) const;

  int64_t allocated_kbps = 0;
  // A set of track types, keyed by the type byte.
  std::unordered_map<uint8_t, uint8_t> sub_stream_types;
  uint8_t loss_255 = 0;
  uint8_t max_loss_255 = 0;
  int32_t rtt_ms = 0;
  std::optional<VosCcStats> stats;
};

using PeerFeedbackMap = std::unordered_map<uint32_t, PeerFeedback>;

// Same size and every user id of one found in the other with an equal record.
bool peerFeedbackMapsEqual(const PeerFeedbackMap& a, const PeerFeedbackMap& b);

// The maker's aggregated network parameters: the main controller writes its
// own figures, the congestion-control proxy merges the peers' in, and the
// bitrate allocator reads and adjusts them. Fields in the proxy's order.
struct NetworkParams {
  // Per remote user, what the proxy learnt of the link towards it.
  struct PeerSummary {
    int32_t delay_ms = 0;          // delay or round trip
    int32_t loss_pct = 0;
    int32_t queuing_delay_ms = 0;
    int32_t receive_kbps = 0;
    uint32_t bitrate_kbps = 0;     // the main track's share for that user
  };

  // The summaries by user id, in the order they were added. The first
  // kInline live inside the record, so that copying the record along the
  // update path (every feedback event, every observer) allocates nothing for
  // a call of up to that many peers; more spill to the heap.
  class PeerSummaryTable {
   public:
    static constexpr size_t kInline = 16;
    struct Entry {
      uint32_t user_id = 0;
      PeerSummary summary;
    };

    // The user's summary, added zeroed when absent.
    PeerSummary& operator[](uint32_t user_id);
    const PeerSummary* find(uint32_t user_id) const;
    // The user's summary; the user must be present.
    const PeerSummary& at(uint32_t user_id) const;
    size_t size() const { return inline_size_ + overflow_.size(); }
    bool empty() const { return size() == 0; }
    void clear() {
      inline_size_ = 0;
      overflow_.clear();
    }
    // The i-th entry in insertion order, i < size().
    const Entry& entry(size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline]; }

   private:
    std::array<Entry, kInline> inline_{};
    size_t inline_size_ = 0;
    std::vector<Entry> overflow_;
  };

  std::optional<VosCcStats> peer_stats;        // merged over the peers
  std::optional<VosCcStats> controller_stats;  // of the main controller
  int32_t encode_level = 5;                    // lowered to the main track's loss grade
  int32_t reported_rtt_ms = 0;  // round trip the edge server reported
  int32_t report_value_a = 0;   // its latest RTT sample; 0 or below = none
  int64_t target_bps = 0;       // the controller's own estimate
  int32_t report_value_b = 0;   // its loss figure, 0..9999 when valid
  int32_t notify_kind = -1;     // a pending edge-server notification; -1: none
  int32_t notify_kbps = -1;
  int32_t active_feedback_count = 0;       // peer records behind this update
  uint32_t min_target_kbps = 0xFFFFFFFFu;  // the smallest peer allocation; all ones: none
  bool min_target_limited = false;         // the peer track limits are hard caps
  PeerSummaryTable peer_summary;
};

struct TargetTransferRate {
  Timestamp at_time = Timestamp::PlusInfinity();
  NetworkEstimate network_estimate;
  DataRate target_rate = DataRate::Zero();
  PeerFeedbackMap peer_feedback;
  NetworkParams network_params;
};

// What every controller operation answers; each member may be absent.
struct NetworkControlUpdate {
  std::optional<DataSize> congestion_window;
  std::optional<PacerConfig> pacer_config;
  std::vector<ProbeClusterConfig> probe_cluster_configs;
  std::optional<TargetTransferRate> target_rate;
};

// Grade of a loss ratio: 5 up to 0.001, 1 up to 0.03, else 0.
int lossGradeForRatio(double loss_ratio);

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_TRANSPORT_NETWORK_TYPES_H
