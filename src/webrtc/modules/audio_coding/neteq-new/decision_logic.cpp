/*
 * Chooses what the jitter buffer plays next by weighing the filtered buffer level against the
 * target delay. PacketArrived feeds speech packets to the delay manager, which sets the target.
 * GetDecision then refreshes the filtered level and branches on the last mode and the next packet:
 * none, comfort noise, the expected timestamp, or a later one. The branches share the noise state,
 * the count of consecutive expands and the stretched-sample corrections. SetSampleRate has to come
 * first, because the limits in samples are computed from the rate.
 */
#include "webrtc/modules/audio_coding/neteq-new/decision_logic.h"

#include <algorithm>
#include <limits>

#include "webrtc/modules/audio_coding/neteq/packet.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq1 {

namespace {

bool decision1IsTimeScaleMode(Modes mode) {
  return mode == Modes::kModeAccelerateSuccess || mode == Modes::kModeAccelerateLowEnergy ||
         mode == Modes::kModePreemptiveExpandSuccess ||
         mode == Modes::kModePreemptiveExpandLowEnergy;
}

bool decision1IsCngMode(Modes mode) {
  return mode == Modes::kModeRfc3389Cng || mode == Modes::kModeCodecInternalCng;
}

// Codec concealment counts as expansion here, yet only kModeExpand leads to a merge later on.
bool decision1IsExpandMode(Modes mode) {
  return mode == Modes::kModeExpand || mode == Modes::kModeCodecPlc;
}

// Only the buffer size, the base minimum delay and the tick timer come from the controller's
// configuration; the other delay settings keep their defaults.
std::unique_ptr<DelayManager> decision1CreateDelayManager(const NetEqController::Config& config) {
  DelayManager::Config dm_config;
  dm_config.max_packets_in_buffer = config.max_packets_in_buffer;
  dm_config.base_minimum_delay_ms = config.base_min_delay_ms;
  dm_config.Log();
  return std::make_unique<DelayManager>(dm_config, config.tick_timer);
}

}  // namespace

DecisionLogic::DecisionLogic(const NetEqController::Config& config)
    : DecisionLogic(config, decision1CreateDelayManager(config),
                    std::make_unique<BufferLevelFilter>()) {}

DecisionLogic::DecisionLogic(const NetEqController::Config& config,
                             std::unique_ptr<DelayManager> delay_manager,
                             std::unique_ptr<BufferLevelFilter> buffer_level_filter)
    : DecisionLogicBase(config.tick_timer, !config.allow_time_stretching),
      delay_manager_(std::move(delay_manager)),
      buffer_level_filter_(std::move(buffer_level_filter)) {
  RTC_LOG(Info, "NetEq decision logic settings: estimate_dtx_delay=", estimate_dtx_delay_,
          " time_stretch_cn=", time_stretch_cn_,
          " target_level_window_ms=", target_level_window_ms_);
}

DecisionLogic::~DecisionLogic() = default;

// Clears the decision state but leaves the delay manager, the level filter and the sample rate as
// they are; SoftReset is the one that restarts the first two.
void DecisionLogic::Reset() {
  cng_state_ = kCngOff;
  noise_fast_forward_ = 0;
  packet_length_samples_ = 0;
  sample_memory_ = 0;
  prev_time_scale_ = false;
  last_pack_cng_or_dtmf_ = true;
  StopCountdown();
  num_consecutive_expands_ = 0;
  time_stretched_cn_samples_ = 0;
}

void DecisionLogic::SoftReset() {
  // Must be cleared together with the delay manager, whose Reset forgets the packet length: the
  // next speech packet then differs from 0 and PacketArrived sends the length again.
  packet_length_samples_ = 0;
  sample_memory_ = 0;
  prev_time_scale_ = false;
  last_pack_cng_or_dtmf_ = true;
  StartCountdown(kStartCountdownTicks);
  time_stretched_cn_samples_ = 0;
  delay_manager_->Reset();
  buffer_level_filter_->Reset();
}

void DecisionLogic::SetSampleRate(int fs_hz, size_t output_size_samples) {
  sample_rate_ = fs_hz;
  output_size_samples_ = output_size_samples;
}

// Widened to 64 bits before multiplying, so the product cannot overflow an int. 80 ms at 48000 Hz
// gives 3840 samples.
int64_t DecisionLogic::TargetSamples() const {
  return static_cast<int64_t>(delay_manager_->TargetDelayMs()) * sample_rate_ / 1000;
}

bool DecisionLogic::UnderTargetLevel() const {
  return buffer_level_filter_->filtered_current_level() < TargetSamples();
}

void DecisionLogic::FilterBufferLevel(size_t buffer_size_samples) {
  // Set before the update, because the target selects how strongly the filter smooths.
  buffer_level_filter_->SetTargetBufferLevel(delay_manager_->TargetDelayMs());
  const int stretched = StretchedSamplesForFilter();
  // After a flush the old average describes audio that is gone, so the level jumps to the current
  // size instead of being smoothed towards it. The cap leaves room for the filter's fixed-point
  // form with 8 fraction bits.
  if (buffer_flush_) {
    buffer_level_filter_->SetFilteredBufferLevel(static_cast<int>(
        std::min<size_t>(buffer_size_samples, std::numeric_limits<int>::max() / 256)));
    buffer_flush_ = false;
  } else {
    buffer_level_filter_->Update(buffer_size_samples, stretched);
  }
  EndFiltering();
}

Operations DecisionLogic::GetDecision(const NetEqStatus& status, bool* reset_decoder) {
  const Modes last_mode = status.last_mode;
  // The noise state is latched: other modes leave it alone, so noise can go on through gaps until
  // Reset, SetCngOff or the other kind of noise changes it.
  if (last_mode == Modes::kModeRfc3389Cng) {
    cng_state_ = kCngRfc3389On;
  } else if (last_mode == Modes::kModeCodecInternalCng) {
    cng_state_ = kCngInternalOn;
  }
  const size_t cur_size = status.packet_buffer_info.span_samples;
  prev_time_scale_ = prev_time_scale_ && decision1IsTimeScaleMode(last_mode);

  // The level is frozen while noise plays. A pending flush also waits until the first decision
  // after another mode.
  if (!decision1IsCngMode(last_mode)) FilterBufferLevel(cur_size);
  if (last_mode == Modes::kModeError) {
    return status.next_packet ? Operations::kUndefined : Operations::kExpand;
  }
  if (!status.next_packet) return NoPacket(status.play_dtmf);
  if (status.next_packet->is_cng) {
    return CngOperation(last_mode, status.target_timestamp, status.next_packet->timestamp,
                        status.generated_noise_samples);
  }
  // After too long a concealment the decoder is to start afresh. The flag is only ever set here,
  // not cleared, so the caller must initialise it to false.
  if (num_consecutive_expands_ > kMaxExpandsBeforeReset) {
    *reset_decoder = true;
    return Operations::kNormal;
  }
  // Keeps concealing although a packet is there, to let the buffer refill, while the mute factor
  // is below the threshold and less than half the target is buffered. Dividing by 2000 converts ms
  // to samples and halves: 80 ms at 16000 Hz gives 640. Buffered DTX or noise ends the wait.
  if (decision1IsExpandMode(last_mode) && status.expand_mutefactor < kPostponeMuteFactorQ14 &&
      static_cast<int64_t>(status.packet_buffer_info.span_samples) <
          static_cast<int64_t>(delay_manager_->TargetDelayMs()) * sample_rate_ / 2000 &&
      !status.packet_buffer_info.dtx_or_cng) {
    return Operations::kExpand;
  }
  const uint32_t target_timestamp = status.target_timestamp;
  const uint32_t available_timestamp = status.next_packet->timestamp;
  if (available_timestamp == target_timestamp) {
    return ExpectedPacketAvailable(last_mode, status.play_dtmf);
  }
  // The window is five seconds of samples; the max keeps a negative rate from turning into a huge
  // unsigned one.
  if (IsObsoleteTimestamp(available_timestamp, target_timestamp,
                          static_cast<uint32_t>(std::max(sample_rate_, 0)) * 5)) {
    return Operations::kUndefined;
  }
  return FuturePacketAvailable(status.last_packet_samples, last_mode, target_timestamp,
                               available_timestamp, status.play_dtmf,
                               status.generated_noise_samples, status.packet_buffer_info.span_samples,
                               status.packet_buffer_info.num_packets);
}

// Noise that is switched on wins over DTMF, and DTMF over concealment.
Operations DecisionLogic::NoPacket(bool play_dtmf) const {
  if (cng_state_ == kCngRfc3389On) return Operations::kRfc3389CngNoPacket;
  if (cng_state_ == kCngInternalOn) return Operations::kCodecInternalCng;
  return play_dtmf ? Operations::kDtmf : Operations::kExpand;
}

Operations DecisionLogic::CngOperation(Modes last_mode, uint32_t target_timestamp,
                                       uint32_t packet_timestamp, size_t generated_noise_samples) {
  // Computed modulo 2^32 and then read as signed, so a timestamp wrap does no harm. Negative means
  // the packet is still ahead: target 1000, 160 samples of noise and packet 1480 give -320.
  const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(generated_noise_samples) +
                                            target_timestamp - packet_timestamp);
  const int64_t optimal = TargetSamples();
  const int64_t half_optimal =
      static_cast<int64_t>(delay_manager_->TargetDelayMs()) * sample_rate_ / 2000;
  return CngPacketAhead(diff, optimal, half_optimal, last_mode == Modes::kModeRfc3389Cng)
             ? Operations::kRfc3389CngNoPacket
             : Operations::kRfc3389Cng;
}

Operations DecisionLogic::ExpectedPacketAvailable(Modes last_mode, bool play_dtmf) const {
  if (last_mode != Modes::kModeExpand && !disallow_time_stretching_ && !play_dtmf) {
    const int64_t samples_per_ms = sample_rate_ / 1000;
    const int64_t target = delay_manager_->TargetDelayMs() * samples_per_ms;
    // Below 340 ms the low limit is three quarters of the target, above that 85 ms under it. The
    // high limit is at least 20 ms over the low one. At 48 kHz a 40 ms target (1920) gives 1440
    // and 2400; an 80 ms target gives 2880 and 3840.
    const int64_t low_limit = std::max(target * 3 / 4, target - 85 * samples_per_ms);
    const int64_t high_limit = std::max(target, low_limit + 20 * samples_per_ms);
    const int64_t level = buffer_level_filter_->filtered_current_level();
    // Tested before TimescaleAllowed, so a badly overfull buffer is drained even when ordinary
    // stretching has to pause.
    if (level >= high_limit * 4) return Operations::kFastAccelerate;
    if (TimescaleAllowed()) {
      if (level >= high_limit) return Operations::kAccelerate;
      if (level < low_limit) return Operations::kPreemptiveExpand;
    }
  }
  return Operations::kNormal;
}

Operations DecisionLogic::FuturePacketAvailable(size_t /*last_packet_samples*/, Modes last_mode,
                                                uint32_t target_timestamp,
                                                uint32_t packet_timestamp, bool play_dtmf,
                                                size_t generated_noise_samples,
                                                size_t span_samples_in_packet_buffer,
                                                size_t /*num_packets*/) {
  // Unsigned subtraction gives the gap across a timestamp wrap too.
  const uint32_t leap = packet_timestamp - target_timestamp;
  if (decision1IsExpandMode(last_mode)) {
    const size_t expands = static_cast<size_t>(std::max(num_consecutive_expands_, 0));
    // Waits for the missing packet only while the gap is longer than what was already concealed.
    // With 480-sample blocks and a gap of 1440, two expands (960) may go on; after three the gap
    // is filled and the packet is used.
    if (leap < kMaxWaitForPacketBlocks * output_size_samples_ &&
        num_consecutive_expands_ < kMaxExpandsBeforeMerge &&
        leap > expands * output_size_samples_ && UnderTargetLevel()) {
      return play_dtmf ? Operations::kDtmf : Operations::kExpand;
    }
    if (last_mode == Modes::kModeCodecPlc) return Operations::kNormal;
  }
  if (decision1IsCngMode(last_mode)) {
    const int64_t cur = static_cast<int64_t>(span_samples_in_packet_buffer);
    const int64_t target = TargetSamples();
    // Half the window on each side of the target, 50 ms or 2400 samples at 48 kHz. A target no
    // larger than that has no lower edge, so a low level cannot prolong the noise.
    const int64_t window = static_cast<int64_t>(sample_rate_ / 1000) * (target_level_window_ms_ / 2);
    const bool above_window = cur > target + window;
    const bool below_window = target > window && cur < target - window;
    const uint32_t noise_end = target_timestamp + static_cast<uint32_t>(generated_noise_samples);
    const bool enough_noise = !neteq_shared::IsNewerTimestamp(packet_timestamp, noise_end);
    // An overfull buffer ends the noise early, even before it reaches the packet's timestamp. The
    // correction is then positive: a gap of 1920 after 480 samples of noise gives 1440.
    if (above_window || (enough_noise && !below_window)) {
      // The noise played past the packet's start is taken off the level.
      time_stretched_cn_samples_ = static_cast<int>(
          static_cast<int64_t>(leap) - static_cast<int64_t>(generated_noise_samples));
      return Operations::kNormal;
    }
    return last_mode == Modes::kModeRfc3389Cng ? Operations::kRfc3389CngNoPacket
                                               : Operations::kCodecInternalCng;
  }
  if (last_mode == Modes::kModeExpand) return Operations::kMerge;
  return play_dtmf ? Operations::kDtmf : Operations::kExpand;
}

std::optional<int> DecisionLogic::PacketArrived(int fs_hz, bool should_update_stats,
                                                const PacketArrivedInfo& info) {
  // Kept set until the level is next filtered, so a later arrival without a flush cannot erase it.
  buffer_flush_ = buffer_flush_ || info.buffer_flush;
  if (info.is_cng_or_dtmf) {
    last_pack_cng_or_dtmf_ = true;
    return std::nullopt;
  }
  if (!should_update_stats) return std::nullopt;
  // The length is passed on only when it changes: 960 samples at 48000 Hz become 20 ms. One
  // shorter than 1 ms rounds to 0, which the delay manager rejects.
  if (fs_hz > 0 && info.packet_length_samples > 0 &&
      info.packet_length_samples != packet_length_samples_) {
    packet_length_samples_ = info.packet_length_samples;
    const int64_t length_ms = static_cast<int64_t>(std::min<size_t>(
                                  packet_length_samples_, std::numeric_limits<int32_t>::max())) *
                              1000 / fs_hz;
    delay_manager_->SetPacketAudioLength(
        static_cast<int>(std::min<int64_t>(length_ms, std::numeric_limits<int>::max())));
  }
  // The flag makes the first speech packet after noise or DTMF restart the arrival history, so the
  // pause is not measured as network delay. It is cleared only once a speech packet has been used.
  const std::optional<int> relative_delay =
      delay_manager_->Update(info.main_timestamp, fs_hz, last_pack_cng_or_dtmf_);
  last_pack_cng_or_dtmf_ = false;
  return relative_delay;
}

}  // namespace webrtc::neteq1
