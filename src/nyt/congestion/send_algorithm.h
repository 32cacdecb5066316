// The congestion-control sender of one path, the record with which the path
// configures it, and the factory that makes a sender from its type id.
//
// Units: windows and byte counts are u32 bytes (one packet counts as
// kSegmentSize); times are int64 µs of the path's clock; durations are int64
// µs; rates are Bandwidth. INT64_MAX stands for not set, unlimited or never.
//
// A sender owns no socket, queue or clock: the path hands it every sent
// packet and every acknowledgement event with the current time. It runs on
// the thread that drives its path.
#ifndef ZP_NYT_CONGESTION_SEND_ALGORITHM_H
#define ZP_NYT_CONGESTION_SEND_ALGORITHM_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nyt/base/packet_number.h"
#include "nyt/base/units.h"

namespace zorva::nyt {

class RandomSource;
class RttStats;
class UnackedPacketMap;
struct PathStats;

inline constexpr uint32_t kSegmentSize = 1460;
inline constexpr uint32_t kMaxCongestionWindowPackets = 43666;

enum CongestionControlType : int32_t {
  kCubicBytes = 0,
  kRenoBytes = 1,
  kBBRv1 = 2,
  kBBRv2 = 3,
  kWebRTCGoogCC = 4,
  kWebRTCBBR = 5,
  kWebRTCPCC = 6,
  kPCC = 7,
  kZorvaCC = 8,
  kLEDBAT = 9,
  kCopa = 10,
};

// One acknowledged packet of a congestion event. receive_time < 0: none.
struct AckedPacket {
  PacketNumber packet_number;
  uint32_t bytes_acked = 0;
  int64_t receive_time = -1;
  int64_t further_time = 0;
};

// One lost packet of a congestion event.
struct LostPacket {
  PacketNumber packet_number;
  uint32_t bytes_lost = 0;
};

// number "|" bytes "|" receive ms "|" further ms.
std::ostream& operator<<(std::ostream& os, const AckedPacket& packet);

struct ApplicationParams {
  Bandwidth min_source;
  Bandwidth max_source;
};

struct PaddingLimits {
  Bandwidth min_padding;
  Bandwidth max_padding;
};

// What a path configures on its sender; only present entries apply.
struct SendAlgorithmConfig {
  std::optional<int32_t> initial_cwin_in_packet;
  std::optional<Bandwidth> initial_bandwidth_estimation;
  std::optional<ApplicationParams> application_params;
  std::optional<Bandwidth> actual_source_bitrate;
  std::optional<uint32_t> private_flags;
  std::optional<float> congestion_window_compensation_jitter_gain;
  std::optional<bool> enable_congestion_window_jitter_compensation;
  std::optional<int32_t> congestion_window_compensation_mode;
  std::optional<bool> use_probed_bandwidth_in_slow_start;
  std::optional<bool> enable_traffic_shaping_detection;
  std::optional<bool> config_set_1_enabled;
  std::optional<TimeDelta> expire_time_to_reset_shaping_detector;
  std::optional<TimeDelta> expire_time_to_reset_shaping_estimate;
  std::optional<int32_t> slowstart_acceleration_max_rtt_num;
  std::optional<TimeDelta> slowstart_acceleration_max_duration;
  std::optional<bool> allow_quit_slowstart_in_applimited;
  std::optional<bool> enable_conservative_probe_rtt_mode;
  std::optional<PaddingLimits> padding_limits;
};

// Each present printed entry as ", name: value", in the printing order.
std::ostream& operator<<(std::ostream& os, const SendAlgorithmConfig& config);

class SendAlgorithm {
 public:
  SendAlgorithm() = default;
  SendAlgorithm(const SendAlgorithm&) = delete;
  SendAlgorithm& operator=(const SendAlgorithm&) = delete;
  virtual ~SendAlgorithm() = default;

  // Whether the sender wants probing data sent although the application
  // has none.
  virtual bool ShouldSendProbingPacket() { return false; }
  // One acknowledgement/loss event; each list in ascending number order.
  // Unknown or uninitialised numbers change nothing.
  virtual void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                                 std::span<const AckedPacket> acked, std::span<const LostPacket> lost) = 0;
  // bytes_in_flight: before this packet.
  virtual void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                            bool has_retransmittable_data) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // µs: 0 may send now, INT64_MAX blocked by the window.
  virtual int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) = 0;
  virtual Bandwidth PacingRate() const { return Bandwidth::Zero(); }
  virtual Bandwidth GetTargetRate() const { return Bandwidth::Zero(); }
  // 0 or INT64_MAX: no estimate.
  virtual Bandwidth BandwidthEstimate() const = 0;
  virtual uint32_t GetCongestionWindow() const = 0;
  virtual int32_t GetWindowCompensation() const { return 0; }
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  // Kept in its place; nothing calls it.
  virtual int64_t GetReservedRate() const { return 0; }
  virtual std::string GetDebugState() const { return std::string(); }
  virtual uint32_t GetSlowStartThreshold() const = 0;
  virtual CongestionControlType GetCongestionControlType() const = 0;
  // Kept in their places; nothing calls them.
  virtual void OnReservedEventA() {}
  virtual void OnReservedEventB() {}
  virtual bool IsProbingAllowed() { return true; }
  virtual void OnApplicationLimited(int64_t /*now*/, uint32_t /*bytes_in_flight*/) {}
  virtual bool IsAppLimited() const { return false; }
  virtual bool SupportsPacing() const { return true; }
  // The sender's own part of a configuration; SetPaddingLimits calls it last.
  virtual void ApplyConfig(const SendAlgorithmConfig& config) = 0;

  // Applies the common entries, then ApplyConfig. Padding limits with max
  // below min are logged and refused; everything else still applies.
  void SetPaddingLimits(const SendAlgorithmConfig& config);
  // The rate at which the path pads while the application is idle; 0 when
  // padding is off.
  Bandwidth GetPaddingRate() const;

  Bandwidth min_source() const { return min_source_; }
  Bandwidth max_source() const { return max_source_; }
  Bandwidth min_padding() const { return min_padding_; }
  Bandwidth max_padding() const { return max_padding_; }
  float congestion_window_compensation_jitter_gain() const { return jitter_gain_; }
  int32_t congestion_window_compensation_mode() const { return compensation_mode_; }
  uint32_t private_flags() const { return static_cast<uint32_t>(private_flags_); }
  bool enable_congestion_window_jitter_compensation() const { return enable_jitter_compensation_; }
  bool use_probed_bandwidth_in_slow_start() const { return use_probed_bandwidth_in_slow_start_; }
  bool enable_traffic_shaping_detection() const { return enable_traffic_shaping_detection_; }
  bool config_set_1_enabled() const { return config_set_1_enabled_; }

  // The extra delay the path hands with each acknowledgement list; set it
  // before OnCongestionEvent. Model-based senders widen their window by it.
  void SetAckExtraDelay(TimeDelta delay) { ack_extra_delay_ = delay; }
  TimeDelta ack_extra_delay() const { return ack_extra_delay_; }

 protected:
  // For senders that switch one of their own bits at run time.
  void set_private_flags(uint32_t flags) { private_flags_ = flags; }

 private:
  Bandwidth min_source_ = Bandwidth::Infinite();
  Bandwidth max_source_ = Bandwidth::Infinite();
  Bandwidth min_padding_ = Bandwidth::Zero();
  Bandwidth max_padding_ = Bandwidth::Zero();
  float jitter_gain_ = 1.0f;
  int32_t compensation_mode_ = 0;
  uint64_t private_flags_ = 0;
  bool enable_jitter_compensation_ = true;
  bool use_probed_bandwidth_in_slow_start_ = false;
  bool enable_traffic_shaping_detection_ = false;
  bool config_set_1_enabled_ = false;
  TimeDelta ack_extra_delay_;
};

// "CubicBytes", ... , "unknown type".
const char* SendAlgorithmTypeName(int type);

// Makes the sender of `type`; null for a type not built. With an old
// sender, its window (when non-zero) overrides *initial_cwnd_in_packets, and
// its base parameters and bandwidth estimate carry over. The window in
// packets is clamped to kMaxCongestionWindowPackets and written back.
// rtt_stats and unacked_packets must outlive the sender; stats, random and
// old_sender may be null.
std::unique_ptr<SendAlgorithm> CreateSendAlgorithm(int64_t now, const RttStats* rtt_stats,
                                                   const UnackedPacketMap* unacked_packets, int type,
                                                   RandomSource* random, PathStats* stats,
                                                   uint32_t* initial_cwnd_in_packets, SendAlgorithm* old_sender);

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_SEND_ALGORITHM_H
