#include "nyt/congestion/send_algorithm.h"

#include <algorithm>
#include <ostream>

#include "nyt/base/logging.h"
#include "nyt/congestion/bbr2_sender.h"
#include "nyt/congestion/bbr_sender.h"
#include "nyt/congestion/copa_sender.h"
#include "nyt/congestion/ledbat_sender.h"
#include "nyt/congestion/pcc_sender.h"
#include "nyt/congestion/tcp_cubic_sender_bytes.h"
#include "nyt/congestion/webrtc/webrtc_sender.h"
#include "nyt/congestion/zorva_cc_sender.h"

namespace zorva::nyt {

std::ostream& operator<<(std::ostream& os, const AckedPacket& packet) {
  return os << packet.packet_number.ToString() << "|" << packet.bytes_acked << "|" << packet.receive_time / 1000
            << "|" << packet.further_time / 1000;
}

std::ostream& operator<<(std::ostream& os, const SendAlgorithmConfig& c) {
  if (c.initial_cwin_in_packet) os << ", initial_cwin_in_packet: " << *c.initial_cwin_in_packet;
  if (c.initial_bandwidth_estimation) {
    os << ", initial_bandwidth_estimation: " << c.initial_bandwidth_estimation->ToString();
  }
  if (c.application_params) {
    os << ", application_params.min_source: " << c.application_params->min_source.ToString()
       << ", application_params.max_source: " << c.application_params->max_source.ToString();
  }
  if (c.actual_source_bitrate) os << ", actual_source_bitrate: " << c.actual_source_bitrate->ToString();
  if (c.private_flags) os << ", private_flags: " << *c.private_flags;
  if (c.congestion_window_compensation_jitter_gain) {
    os << ", congestion_window_compensation_jitter_gain: " << *c.congestion_window_compensation_jitter_gain;
  }
  if (c.enable_congestion_window_jitter_compensation) {
    os << ", enable_congestion_window_jitter_compensation: " << *c.enable_congestion_window_jitter_compensation;
  }
  if (c.use_probed_bandwidth_in_slow_start) {
    os << ", use_probed_bandwidth_in_slow_start: " << *c.use_probed_bandwidth_in_slow_start;
  }
  if (c.slowstart_acceleration_max_rtt_num) {
    os << ", slowstart_acceleration_max_rtt_num: " << *c.slowstart_acceleration_max_rtt_num;
  }
  if (c.slowstart_acceleration_max_duration) {
    os << ", slowstart_acceleration_max_duration: " << c.slowstart_acceleration_max_duration->ToString();
  }
  if (c.padding_limits) {
    os << ", padding_limits.min_padding: " << c.padding_limits->min_padding.ToString()
       << ", padding_limits.max_padding: " << c.padding_limits->max_padding.ToString();
  }
  if (c.allow_quit_slowstart_in_applimited) {
    os << ", allow_quit_slowstart_in_applimited: " << *c.allow_quit_slowstart_in_applimited;
  }
  return os;
}

void SendAlgorithm::SetPaddingLimits(const SendAlgorithmConfig& config) {
  if (config.application_params) {
    min_source_ = config.application_params->min_source;
    max_source_ = config.application_params->max_source;
  }
  if (config.padding_limits) {
    const PaddingLimits& p = *config.padding_limits;
    if (p.max_padding >= p.min_padding) {
      min_padding_ = p.min_padding;
      max_padding_ = p.max_padding;
    } else {
      NYT_LOG(1) << "Insane params in SetPaddingLimits, min: " << p.min_padding.ToString()
                 << ", max: " << p.max_padding.ToString();
    }
  }
  if (config.congestion_window_compensation_jitter_gain) {
    jitter_gain_ = *config.congestion_window_compensation_jitter_gain;
  }
  if (config.private_flags) private_flags_ = *config.private_flags;
  if (config.enable_congestion_window_jitter_compensation) {
    enable_jitter_compensation_ = *config.enable_congestion_window_jitter_compensation;
  }
  if (config.congestion_window_compensation_mode) compensation_mode_ = *config.congestion_window_compensation_mode;
  if (config.use_probed_bandwidth_in_slow_start) {
    use_probed_bandwidth_in_slow_start_ = *config.use_probed_bandwidth_in_slow_start;
  }
  if (config.enable_traffic_shaping_detection) {
    enable_traffic_shaping_detection_ = *config.enable_traffic_shaping_detection;
  }
  if (config.config_set_1_enabled) config_set_1_enabled_ = *config.config_set_1_enabled;
  ApplyConfig(config);
}

Bandwidth SendAlgorithm::GetPaddingRate() const {
  if (max_padding_.ToBitsPerSecond() == 0) return Bandwidth::Zero();
  const Bandwidth target = GetTargetRate();
  if (max_padding_ < target) return max_padding_;
  return std::max(target, std::min(BandwidthEstimate(), min_padding_));
}

const char* SendAlgorithmTypeName(int type) {
  switch (type) {
    case kCubicBytes:
      return "CubicBytes";
    case kRenoBytes:
      return "RenoBytes";
    case kBBRv1:
      return "BBRv1";
    case kBBRv2:
      return "BBRv2";
    case kWebRTCGoogCC:
      return "WebRTCGoogCC";
    case kWebRTCBBR:
      return "WebRTCBBR";
    case kWebRTCPCC:
      return "WebRTCPCC";
    case kPCC:
      return "PCC";
    case kZorvaCC:
      return "ZorvaCC";
    case kLEDBAT:
      return "LEDBAT";
    case kCopa:
      return "Copa";
    default:
      return "unknown type";
  }
}

std::unique_ptr<SendAlgorithm> CreateSendAlgorithm(int64_t now, const RttStats* rtt_stats,
                                                   const UnackedPacketMap* unacked_packets, int type,
                                                   RandomSource* random, PathStats* stats,
                                                   uint32_t* initial_cwnd_in_packets, SendAlgorithm* old_sender) {
  if (old_sender != nullptr && old_sender->GetCongestionWindow() != 0) {
    *initial_cwnd_in_packets = old_sender->GetCongestionWindow() / kSegmentSize;
  }
  *initial_cwnd_in_packets = std::min(*initial_cwnd_in_packets, kMaxCongestionWindowPackets);
  const uint32_t n = *initial_cwnd_in_packets;
  std::unique_ptr<SendAlgorithm> sender;
  switch (type) {
    case kCubicBytes:
    case kRenoBytes:
      sender = std::make_unique<TcpCubicSenderBytes>(rtt_stats, type == kRenoBytes, n, kMaxCongestionWindowPackets,
                                                     stats);
      break;
    case kBBRv1:
      sender = std::make_unique<BbrSender>(now, rtt_stats, unacked_packets, n, kMaxCongestionWindowPackets, random,
                                           stats);
      break;
    case kBBRv2:
      sender = std::make_unique<Bbr2Sender>(now, rtt_stats, unacked_packets, n, kMaxCongestionWindowPackets, random,
                                            stats);
      break;
    case kPCC:
      sender = std::make_unique<PccSender>(rtt_stats, unacked_packets, n, kMaxCongestionWindowPackets, random);
      break;
    case kZorvaCC:
      sender = std::make_unique<ZorvaCCSender>(now);
      break;
    case kWebRTCGoogCC:
    case kWebRTCBBR:
    case kWebRTCPCC:
      sender = std::make_unique<webrtc::WebRTCSender>(type - kWebRTCGoogCC, now);
      break;
    case kLEDBAT:
      sender = std::make_unique<LedbatSender>(rtt_stats, unacked_packets, n, kMaxCongestionWindowPackets, stats);
      break;
    case kCopa:
      sender = std::make_unique<CopaSender>(rtt_stats, unacked_packets, n, kMaxCongestionWindowPackets, random);
      break;
    default:
      return nullptr;
  }
  if (old_sender == nullptr) return sender;

  SendAlgorithmConfig config;
  config.application_params = ApplicationParams{old_sender->min_source(), old_sender->max_source()};
  config.private_flags = old_sender->private_flags();
  config.congestion_window_compensation_jitter_gain = old_sender->congestion_window_compensation_jitter_gain();
  config.enable_congestion_window_jitter_compensation = old_sender->enable_congestion_window_jitter_compensation();
  config.congestion_window_compensation_mode = old_sender->congestion_window_compensation_mode();
  config.use_probed_bandwidth_in_slow_start = old_sender->use_probed_bandwidth_in_slow_start();
  config.enable_traffic_shaping_detection = old_sender->enable_traffic_shaping_detection();
  config.config_set_1_enabled = old_sender->config_set_1_enabled();
  config.padding_limits = PaddingLimits{old_sender->min_padding(), old_sender->max_padding()};
  const Bandwidth estimate = old_sender->BandwidthEstimate();
  if (estimate.ToBitsPerSecond() != 0 && !estimate.IsInfinite()) config.initial_bandwidth_estimation = estimate;
  sender->SetPaddingLimits(config);
  NYT_LOG(1) << "send algorithm switch, from " << SendAlgorithmTypeName(old_sender->GetCongestionControlType())
             << " to " << SendAlgorithmTypeName(sender->GetCongestionControlType()) << ", inherit config " << config;
  return sender;
}

}  // namespace zorva::nyt
