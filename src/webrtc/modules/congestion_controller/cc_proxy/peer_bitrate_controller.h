// The peer bitrate controller: in a call the local uplink is also bounded by
// what each remote peer can take. One feedback channel per remote user id
// gathers three kinds of per-peer feedback (the universal transport's
// downlink reports, acc feedback a peer sends back, and the edge server's
// allocation for the peer) and turns them into one record per peer that the
// congestion-control proxy aggregates into the final target.
//
// Units: bitrates in kbit/s unless named bps, times in ms. Threading: no
// lock; only the proxy calls it, from the send-side congestion controller's
// threads, one call at a time.
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_PEER_BITRATE_CONTROLLER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_PEER_BITRATE_CONTROLLER_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/vos/acc_parser.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"
#include "webrtc/modules/congestion_controller/vos/vos_congestion_controller.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"

namespace webrtc {

// What the universal transport last reported of one peer's downlink.
struct NytDownlinkFeedback {
  uint16_t delay_ms = 0;
  bool loss_valid = false;
  uint8_t smoothed_loss_255 = 0;
  uint32_t per_stream_bwe_kbps = 0;
  uint32_t alloc_kbps = 0;
  // Moving values of the report's values a, b and c.
  uint32_t smoothed_a = 0;
  uint32_t smoothed_b = 0;
  uint32_t smoothed_c = 0;
  uint8_t hold_mark = 0;
  uint8_t hold_tag = 0;
  uint16_t smoothed_queue_ms = 0;
  int64_t last_update_ms = 0;
  int64_t last_create_flag_ms = -1;
  int64_t created_ms = -1;
  bool started = false;
};

// The edge server's allocation for one peer.
struct RemoteVosFeedback {
  uint16_t delay_ms = 0;
  uint8_t smoothed_loss_pct = 0;
  uint16_t smoothed_queue_ms = 0;
  int64_t last_sequence = 0;  // unwrapped
  int64_t last_update_ms = 0;
  SequenceNumberUnwrapper unwrapper;
  int32_t allocated_kbps = 0;
  std::set<uint8_t> sub_streams;
};

// A peer's own congestion controller, fed with the acc feedback it sends.
struct PeerAccFeedback {
  std::unique_ptr<VosCongestionController> controller;
  AccParser parser;
};

struct FeedbackChannel {
  std::optional<NytDownlinkFeedback> downlink;
  std::unique_ptr<PeerAccFeedback> acc;  // null: none
  std::optional<RemoteVosFeedback> remote_vos;
  uint32_t last_bitrate_bps = 0;
  int64_t last_limited_ms = 0;
};

// One peer's answer to the aggregation.
struct PeerBitrateRecord {
  uint32_t bitrate_bps = 0;
  uint32_t rtt_ms = 0;
  uint8_t loss_255 = 0;
  uint8_t max_loss_255 = 0;
  int32_t remote_bwe_kbps = 0;
  bool dlink_limited = true;
  PeerFeedback feedback;
  std::optional<VosCcStats> stats;
};

// Records in ascending user-id order. A vector rather than a map so that a
// caller that keeps it between aggregations allocates nothing once every
// peer exists.
using PeerBitrateRecords = std::vector<std::pair<uint32_t, PeerBitrateRecord>>;

class PeerBitrateController {
 public:
  static constexpr int64_t kStartupMs = 500;
  static constexpr int64_t kStaleMs = 4000;
  static constexpr size_t kSendTimeSlots = AccParser::kSendTimeSlots;

  explicit PeerBitrateController(const CcConfig& config);
  ~PeerBitrateController();
  PeerBitrateController(const PeerBitrateController&) = delete;
  PeerBitrateController& operator=(const PeerBitrateController&) = delete;

  // A downlink report of peer `uid`. Reports with no streams or no delay,
  // and reports while the peer's video is muted, are dropped; a peer's
  // record is created only by a report with the create flag.
  void OnNytFeedback(uint32_t uid, const NytDownlinkFeedbackReport& report, int64_t now_ms);
  // Acc feedback a peer sent back; creates the peer's controller on first use.
  void OnAccFeedback(uint32_t uid, std::span<const uint8_t> message, int64_t now_ms);
  // The edge server's allocation for a peer. True when what the peer is
  // given changed (a new record always counts as a change); false for an
  // old sequence number or a repeat of the stored figures.
  bool OnNytRemoteVosFeedback(uint32_t uid, const RemoteVosFeedbackReport& report, int64_t now_ms);
  // A media frame went out. `frame_id` below 0 marks a packet that carries
  // no frame: only its bytes count.
  void OnFrameSent(int32_t frame_id, int64_t bytes, int64_t now_ms);
  // The limits every peer controller works within, bit/s.
  void SetAccBitrates(int64_t max_bps, int64_t min_bps, int64_t start_bps);
  // Drops records silent for more than 4000 ms, and channels left empty.
  void RemoveStale(int64_t now_ms);
  // One record per peer that has something to say, replacing `records`.
  void BuildPeerRecords(int64_t now_ms, PeerBitrateRecords& records);

  // The proxy's uplink figures (kbit/s, 0 when not given) and its main
  // controller's loss (0..255) and round trip, written before aggregating.
  void SetUplinkRates(uint32_t transfer_kbps, uint32_t target_kbps) {
    uplink_transfer_rate_kbps_ = transfer_kbps;
    uplink_target_rate_kbps_ = target_kbps;
  }
  void SetOwnFigures(uint8_t loss_255, uint16_t rtt_ms) {
    own_loss_255_ = loss_255;
    own_rtt_ms_ = rtt_ms;
  }

  const std::map<uint32_t, FeedbackChannel>& channels() const { return channels_; }
  int32_t latest_frame_id() const { return latest_frame_id_; }
  const AccParser::SendTimes& frame_send_times() const { return frame_send_times_; }
  int64_t acc_min_bps() const { return acc_min_bps_; }
  int64_t acc_max_bps() const { return acc_max_bps_; }

 private:
  void CreateAccFeedback(uint32_t uid, FeedbackChannel& channel);
  void BuildRecord(uint32_t uid, FeedbackChannel& channel, int64_t now_ms,
                   PeerBitrateRecords& records, size_t& used);

  const CcConfig config_;
  std::map<uint32_t, FeedbackChannel> channels_;
  int64_t acc_min_bps_ = 0;
  int64_t acc_max_bps_ = 0;
  int64_t acc_start_bps_ = 0;
  AccParser::SendTimes frame_send_times_{};
  int32_t latest_frame_id_ = 0;
  uint32_t uplink_target_rate_kbps_ = 0;
  uint32_t uplink_transfer_rate_kbps_ = 0;
  uint8_t own_loss_255_ = 0;
  uint16_t own_rtt_ms_ = 0;
};

// The queue smoothing both downlink and edge-server reports use: a stored 0
// takes the new value; otherwise a lower value weighs (1 - f), a higher one
// f. The result stays within 0..65535 whatever `f` is.
uint16_t SmoothQueue(uint16_t stored, uint16_t value, double f);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_CC_PROXY_PEER_BITRATE_CONTROLLER_H
