/*
 * Feeds sends, acks and losses into a send-time history and the controller, and carries the
 * controller's answers to the pacer and the rate getters. Sends fill the history, and a later
 * congestion event looks the same packets up there to build its report, so a send has to be
 * recorded before its ack or loss arrives. Controller answers that change bandwidth, pacing or
 * window go through ApplyUpdate, which leaves a value as it was when the update lacks it. Times
 * arrive in µs, are kept in ms and go to the controller in µs again.
 */
#include "nyt/congestion/webrtc/webrtc_sender.h"

#include <algorithm>
#include <limits>

#include "nyt/base/logging.h"

namespace zorva::nyt::webrtc {

namespace {

// Packet 65537 becomes 1, so numbers 65536 apart give the same value. Sends and feedback must both
// use this form to match.
uint16_t WebRtcLow16(PacketNumber n) { return static_cast<uint16_t>(n.value() & 0xFFFFu); }

ControllerConfig WebRtcControllerConfig(int64_t now_ms, int64_t starting_rate) {
  ControllerConfig config;
  config.constraints.at_time = now_ms * 1000;
  config.constraints.min_data_rate = WebRTCSender::kMinBandwidthBps;
  config.constraints.max_data_rate = WebRTCSender::kMaxBandwidthBps;
  config.constraints.starting_rate = starting_rate;
  config.stream_based_config.at_time = now_ms * 1000;
  config.stream_based_config.min_pacing_rate = WebRTCSender::kMinBandwidthBps;
  config.stream_based_config.max_padding_rate = 300000;
  return config;
}

}  // namespace

WebRTCSender::WebRTCSender(int32_t variant, int64_t now)
    : variant_(variant),
      created_ms_(now / 1000),
      last_process_ms_(now / 1000),
      last_alr_check_ms_(now / 1000) {
  NYT_LOG(1) << this << " Initializing WebRTCSender " << variant << " @ " << now / 1000;
  const int64_t now_ms = now / 1000;
  controller_ = std::make_unique<GoogCcController>(
      WebRtcControllerConfig(now_ms, int64_t{initial_rate_kbps_} * 1000), true);
  pacer_ = std::make_unique<PacedSender2>(now_ms);
  history_ = std::make_unique<SendTimeHistory>(kPacketAgeLimitMs);
  // Gives the pacer the default 750 and 300 kbps, since no controller update has been applied yet.
  pacer_->SetPacingRates(pacing_rate_bps_, padding_rate_bps_);
}

void WebRTCSender::OnPacketSent(int64_t sent_time, uint32_t /*bytes_in_flight*/, PacketNumber packet_number,
                                uint32_t bytes, bool has_retransmittable_data) {
  // Packets without retransmittable data are neither recorded nor paced, so the outstanding bytes
  // leave them out.
  if (!has_retransmittable_data) return;
  const int64_t now_ms = sent_time / 1000;
  pacer_->OnPacketSent(now_ms, bytes);
  PacketFeedback packet;
  packet.creation_time_ms = now_ms;
  packet.sequence_number = WebRtcLow16(packet_number);
  packet.payload_size = bytes;
  // The entry is added before its send time is set, and the outstanding bytes are read last so
  // that they take in this packet.
  history_->AddAndRemoveOld(now_ms, packet);
  history_->SetSendTime(packet.sequence_number, now_ms);
  pacer_->UpdateOutstandingData(static_cast<int64_t>(history_->GetOutstandingBytes(0, 0)));
}

void WebRTCSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, int64_t event_time,
                                     std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  records_.clear();
  int32_t acked_without_receive_time = 0;
  for (const LostPacket& l : lost) {
    // An arrival time of -1 marks a loss; the report below turns it into an infinite receive time.
    PacketFeedback record(-1, WebRtcLow16(l.packet_number));
    history_->GetFeedback(&record, true);
    records_.push_back(record);
  }
  for (const AckedPacket& a : acked) {
    const int64_t arrival_ms = a.receive_time / 1000;
    // An acked packet that comes out at -1 ms looks like a loss in the report, so the controller
    // also gets the number of such packets.
    if (arrival_ms == -1) ++acked_without_receive_time;
    PacketFeedback record(arrival_ms, WebRtcLow16(a.packet_number));
    history_->GetFeedback(&record, true);
    records_.push_back(record);
  }
  const int64_t event_ms = event_time / 1000;
  // Losses were collected ahead of acks, so the records need sorting before they form one report.
  std::sort(records_.begin(), records_.end(), PacketFeedbackComparator());
  pacer_->UpdateOutstandingData(static_cast<int64_t>(history_->GetOutstandingBytes(0, 0)));

  if (!records_.empty()) {
    report_.feedback_time = event_ms * 1000;
    report_.acked_without_receive_time = acked_without_receive_time;
    report_.packet_feedbacks.clear();
    for (const PacketFeedback& r : records_) {
      PacketResult result;
      result.receive_time = r.arrival_time_ms == -1 ? kPlusInfinity : r.arrival_time_ms * 1000;
      // With a send time of -1 the result keeps its default sent_packet.
      if (r.send_time_ms != -1) {
        result.sent_packet = SentPacket{r.send_time_ms * 1000, static_cast<int64_t>(r.payload_size)};
      }
      report_.packet_feedbacks.push_back(result);
    }
    ApplyUpdate(controller_->OnTransportPacketsFeedback(report_));
    // A gap of 24 ms still waits and 25 ms runs the step. A long gap gives one step, not several,
    // and an event without records gives none.
    if (event_ms - last_process_ms_ > kProcessIntervalMs) {
      last_process_ms_ = event_ms;
      ApplyUpdate(controller_->OnProcessInterval(event_ms * 1000));
    }
  }
  MaybeCheckAlr(event_ms);
}

// Starts more than 10 s after creation and then runs at most about once a second. With an estimate
// of 500 kbps the limit is 400, so a smoothed source rate of 300 kbps counts as limited. The
// controller hears of it only when the answer flips.
void WebRTCSender::MaybeCheckAlr(int64_t event_ms) {
  if (event_ms - created_ms_ <= kAlrQuietPeriodMs || event_ms - last_alr_check_ms_ <= kAlrCheckIntervalMs) return;
  const bool limited = 0.8 * bandwidth_bps_ > source_rate_smoothed_;
  if (limited != in_alr_) {
    NYT_LOG(1) << "Actual Source Bitrate = " << source_rate_smoothed_ / 1000 << "kbps alr = " << (limited ? 1 : 0);
    in_alr_ = limited;
    StreamsConfig config;
    config.at_time = event_ms * 1000;
    config.requests_alr_probing = limited;
    controller_->OnStreamsConfig(config);
  }
  last_alr_check_ms_ = event_ms;
}

int64_t WebRTCSender::TimeUntilSend(int64_t now, uint32_t /*bytes_in_flight*/, bool has_retransmittable_data) {
  if (!has_retransmittable_data) return 0;
  pacer_->UpdateOutstandingData(static_cast<int64_t>(history_->GetOutstandingBytes(0, 0)));
  return int64_t{pacer_->TimeUntilNextProcess(now / 1000)} * 1000;
}

// Returns 90% of the padding rate, so 300000 gives 270000. While the source is the limit and a
// finite maximum is set, the smoothed source rate takes its place.
Bandwidth WebRTCSender::GetTargetRate() const {
  double rate = padding_rate_bps_;
  if (in_alr_ && max_source_bps_ > 0) rate = static_cast<double>(TruncateToUint32(source_rate_smoothed_));
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, static_cast<int64_t>(0.9 * rate)));
}

void WebRTCSender::ApplyConfig(const SendAlgorithmConfig& config) {
  if (config.actual_source_bitrate) {
    // One report weighs a tenth: 300000 followed by a report of 1000000 gives about 370000.
    source_rate_smoothed_ = 0.9f * source_rate_smoothed_ +
                            0.1f * static_cast<float>(config.actual_source_bitrate->ToBitsPerSecond());
  }
  if (config.application_params) {
    SetBitrateConstraints(config.application_params->min_source, config.application_params->max_source);
  }
}

void WebRTCSender::SetBitrateConstraints(Bandwidth min, Bandwidth max) {
  NYT_LOG(1) << "CC SetBitrateConstraints: " << " min " << min.ToString() << " max " << max.ToString();
  max_source_bps_ = max.IsInfinite() ? -1 : max.ToBitsPerSecond();
  TargetRateConstraints constraints;
  // No clock is passed in here, so the time of the last process step stands in for now.
  constraints.at_time = last_process_ms_ * 1000;
  constraints.min_data_rate = min.IsInfinite() ? kMinBandwidthBps : min.ToBitsPerSecond();
  constraints.max_data_rate = max.IsInfinite() ? kMaxBandwidthBps : max.ToBitsPerSecond();
  ApplyUpdate(controller_->OnTargetRateConstraints(constraints));
  StreamsConfig streams;
  streams.at_time = last_process_ms_ * 1000;
  streams.max_padding_rate = max.ToBitsPerSecond();
  controller_->OnStreamsConfig(streams);
}

void WebRTCSender::ApplyUpdate(const ControlUpdate& update) {
  if (update.target_rate) {
    const int64_t bandwidth = update.target_rate->network_estimate.bandwidth;
    // Kept between 10 kbps and the 32-bit maximum.
    bandwidth_bps_ = std::max(kMinBandwidthBps, SaturateUint32(bandwidth));
    const float ratio = update.target_rate->network_estimate.loss_rate_ratio;
    // Used for the log line only; a ratio outside 0 to 1, or NaN, shows as 0.
    const float loss = static_cast<float>(ratio >= 0.f && ratio <= 1.f ? static_cast<uint8_t>(ratio * 255.f) : 0) / 255.f;
    NYT_LOG(0) << "CC" << " bandwidth=" << bandwidth_bps_ / 1000 << "kbps" << " pacing=" << pacing_rate_bps_ / 1000
               << "kbps" << " Loss=" << loss << " rtt=" << ToMsRounded(update.target_rate->network_estimate.round_trip_time)
               << "ms" << " inflight=" << history_->GetOutstandingBytes(0, 0) << " window=" << congestion_window_;
  }
  if (update.pacer_config && update.pacer_config->time_window > 0) {
    const PacerConfig& p = *update.pacer_config;
    const auto rate = [&p](int64_t window) {
      // Bytes per µs window to bits per second: 12500 bytes over 1000000 µs give 100000. The
      // product can pass 64 bits, hence the wider type; the time window was checked above zero
      // before this division.
      const __int128 bps = static_cast<__int128>(window) * 8000000 / p.time_window;
      return static_cast<uint32_t>(std::clamp<__int128>(bps, 0, std::numeric_limits<uint32_t>::max()));
    };
    pacing_rate_bps_ = rate(p.data_window);
    padding_rate_bps_ = rate(p.pad_window);
    pacer_->SetPacingRates(pacing_rate_bps_, padding_rate_bps_);
  }
  if (update.congestion_window) {
    congestion_window_ = *update.congestion_window;
    pacer_->SetCongestionWindow(congestion_window_);
  }
}

}  // namespace zorva::nyt::webrtc
