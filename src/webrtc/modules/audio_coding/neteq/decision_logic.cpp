/*
 * Chooses one operation per output block from the buffer level, the previous mode and the next
 * packet's timestamp. GetDecision first updates the noise state and the filtered level, then
 * settles errors, an empty buffer, comfort noise and long concealment in that order. What remains
 * is split by timestamp into an expected, an obsolete or a future packet. The level filter and the
 * delay manager are shared with the owner, and levels and targets are compared in Q8 packets or,
 * after conversion, in samples.
 */
#include "webrtc/modules/audio_coding/neteq/decision_logic.h"

#include <algorithm>
#include <limits>

namespace webrtc::neteq0 {

namespace {

bool decisionIsTimeScaleMode(Modes mode) {
  return mode == Modes::kModeAccelerateSuccess || mode == Modes::kModeAccelerateLowEnergy ||
         mode == Modes::kModePreemptiveExpandSuccess ||
         mode == Modes::kModePreemptiveExpandLowEnergy;
}

bool decisionIsCngMode(Modes mode) {
  return mode == Modes::kModeRfc3389Cng || mode == Modes::kModeCodecInternalCng;
}

}  // namespace

std::unique_ptr<DecisionLogic> DecisionLogic::Create(
    int fs_hz, size_t output_size_samples, bool disallow_time_stretching,
    const DecoderDatabase* decoder_database, const PacketBuffer* packet_buffer,
    DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer) {
  return std::make_unique<DecisionLogic>(fs_hz, output_size_samples, disallow_time_stretching,
                                         decoder_database, packet_buffer, delay_manager,
                                         buffer_level_filter, tick_timer);
}

DecisionLogic::DecisionLogic(int fs_hz, size_t output_size_samples, bool disallow_time_stretching,
                             const DecoderDatabase* decoder_database,
                             const PacketBuffer* packet_buffer, DelayManager* delay_manager,
                             BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer)
    : DecisionLogicBase(tick_timer, disallow_time_stretching),
      decoder_database_(decoder_database),
      packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter),
      fs_mult_(fs_hz / 8000),
      output_size_samples_(output_size_samples) {
  delay_manager_->set_streaming_mode(false);
}

void DecisionLogic::SetSampleRate(int fs_hz, size_t output_size_samples) {
  // A multiple of 8 kHz, for example 6 at 48 kHz; it scales the obsolete horizon in GetDecision.
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = output_size_samples;
}

// With a packet length of 0 the target in samples is 0 and the filter is fed 0 packets, until the
// owner sets a length again.
void DecisionLogic::SoftReset() {
  packet_length_samples_ = 0;
  sample_memory_ = 0;
  prev_time_scale_ = false;
  StartCountdown(kStartCountdownTicks);
  time_stretched_cn_samples_ = 0;
}

// A target of 512 (2 packets in Q8) with 160-sample packets gives 512 * 160 >> 8 = 320 samples.
// The product is formed in 64 bits so that a large target cannot overflow an int.
int64_t DecisionLogic::TargetLevelSamples() const {
  return (static_cast<int64_t>(delay_manager_->TargetLevel()) *
          static_cast<int64_t>(packet_length_samples_)) >>
         8;
}

bool DecisionLogic::UnderTargetLevel() const {
  return buffer_level_filter_->filtered_current_level() <= delay_manager_->TargetLevel();
}

void DecisionLogic::FilterBufferLevel(size_t buffer_size_samples) {
  buffer_level_filter_->SetTargetBufferLevel(delay_manager_->base_target_level());
  // Runs before the flush check, so a preceding time stretch restarts the hold countdown even when
  // its sample count is then not used.
  const int stretched = StretchedSamplesForFilter();
  // Whole packets are counted: 1000 samples at 160 a packet count as 6. An unknown packet length
  // counts as 0 instead of dividing by zero.
  const size_t packets =
      packet_length_samples_ > 0 ? buffer_size_samples / packet_length_samples_ : 0;
  if (buffer_flushed_) {
    // The Q8 level of a larger count would not fit an int.
    buffer_level_filter_->SetFilteredBufferLevel(
        static_cast<int>(std::min<size_t>(packets, std::numeric_limits<int>::max() / 256)));
    buffer_flushed_ = false;
  } else {
    buffer_level_filter_->Update(packets, stretched, packet_length_samples_);
  }
  EndFiltering();
}

Operations DecisionLogic::GetDecision(const SyncBuffer& sync_buffer, const ExpandInfo& expand,
                                      size_t decoder_frame_length, int /*fs_hz*/,
                                      const neteq_shared::Packet* next_packet, Modes prev_mode,
                                      bool play_dtmf, size_t generated_noise_samples,
                                      bool* reset_decoder, bool acceleration_off,
                                      bool deceleration_off) {
  // The noise kind is remembered beyond this call: other modes leave cng_state_ alone, and
  // NoPacket reads it to carry on the same noise when the buffer is empty.
  if (prev_mode == Modes::kModeRfc3389Cng) {
    cng_state_ = kCngRfc3389On;
  } else if (prev_mode == Modes::kModeCodecInternalCng) {
    cng_state_ = kCngInternalOn;
  }
  // The overlap is never longer than the future in a running buffer; a
  // longer one must not wrap the count around.
  const size_t future = sync_buffer.FutureLength();
  const size_t samples_left = future > expand.overlap_length ? future - expand.overlap_length : 0;
  const size_t cur_size = samples_left + packet_buffer_->NumSamplesInBuffer(decoder_frame_length);
  // Must come before the filtering below, which reads the flag to decide whether sample_memory_
  // counts as stretched samples. A flag left over from an earlier block is dropped here if the
  // last mode was no time stretch.
  prev_time_scale_ = prev_time_scale_ && decisionIsTimeScaleMode(prev_mode);

  // The filtered level is held during noise and when a DTX packet is next, so that these pauses do
  // not pull it away from the level of speech.
  if (!decisionIsCngMode(prev_mode)) {
    const bool dtx = next_packet && next_packet->frame && next_packet->frame->IsDtxPacket();
    if (!dtx) FilterBufferLevel(cur_size);
  }
  if (prev_mode == Modes::kModeError) {
    return next_packet ? Operations::kUndefined : Operations::kExpand;
  }
  if (!next_packet) return NoPacket(play_dtmf);

  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  // Checked ahead of the timestamp tests, because a comfort-noise packet is timed against the
  // noise already generated and not against the buffer end alone.
  if (decoder_database_->IsComfortNoise(next_packet->payload_type)) {
    return CngOperation(prev_mode, target_timestamp, next_packet->timestamp,
                        generated_noise_samples);
  }
  // Placed before the timestamp comparison, so after such a long concealment the packet is
  // accepted however far its timestamp has jumped.
  if (num_consecutive_expands_ > kMaxExpandsBeforeReset) {
    *reset_decoder = true;
    return Operations::kNormal;
  }
  if (!deceleration_off && prev_mode == Modes::kModeExpand && postpone_decoding_after_expand_ &&
      !packet_buffer_->ContainsDtxOrCngPacket(decoder_database_) &&
      static_cast<int64_t>(cur_size) < TargetLevelSamples() &&
      expand.mute_factor_q14 < kPostponeMuteFactorQ14) {
    return Operations::kExpand;
  }
  const uint32_t available_timestamp = next_packet->timestamp;
  if (available_timestamp == target_timestamp) {
    return ExpectedPacketAvailable(prev_mode, play_dtmf, acceleration_off);
  }
  // At 16 kHz the horizon is 80000 samples. A packet behind the target by less than that is
  // obsolete; one further behind is taken as a jump in the stream and handled as a future packet.
  // The max keeps a negative multiplier from turning into a huge unsigned horizon.
  if (IsObsoleteTimestamp(available_timestamp, target_timestamp,
                          kObsoleteHorizonSamples8k * static_cast<uint32_t>(std::max(fs_mult_, 0)))) {
    return Operations::kUndefined;
  }
  return FuturePacketAvailable(decoder_frame_length, prev_mode, target_timestamp,
                               available_timestamp, play_dtmf, generated_noise_samples,
                               samples_left);
}

// A running noise period takes precedence over DTMF, and DTMF over concealment.
Operations DecisionLogic::NoPacket(bool play_dtmf) const {
  if (cng_state_ == kCngRfc3389On) return Operations::kRfc3389CngNoPacket;
  if (cng_state_ == kCngInternalOn) return Operations::kCodecInternalCng;
  return play_dtmf ? Operations::kDtmf : Operations::kExpand;
}

Operations DecisionLogic::CngOperation(Modes prev_mode, uint32_t target_timestamp,
                                       uint32_t packet_timestamp, size_t generated_noise_samples) {
  // Negative while the packet lies ahead of the noise. With a target of 1000, 160 noise samples
  // and a packet at 1320, the result is -160. Unsigned arithmetic followed by the signed cast
  // keeps this right across a timestamp wrap.
  const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(generated_noise_samples) +
                                            target_timestamp - packet_timestamp);
  const int64_t optimal = TargetLevelSamples();
  return CngPacketAhead(diff, optimal, optimal / 2, prev_mode == Modes::kModeRfc3389Cng)
             ? Operations::kRfc3389CngNoPacket
             : Operations::kRfc3389Cng;
}

Operations DecisionLogic::ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf,
                                                  bool acceleration_off) const {
  if (prev_mode != Modes::kModeExpand && !disallow_time_stretching_ && !play_dtmf) {
    int low_limit = 0;
    int high_limit = 0;
    delay_manager_->BufferLimits(&low_limit, &high_limit);
    const int64_t level = buffer_level_filter_->filtered_current_level();
    // Tested first, since such a level also meets the plain limit below, and without waiting for
    // TimescaleAllowed. With a high limit of 300, a level of 1200 gives fast acceleration and 299
    // none.
    if (!acceleration_off && level >= 4 * static_cast<int64_t>(high_limit)) {
      return Operations::kFastAccelerate;
    }
    if (TimescaleAllowed()) {
      if (level >= high_limit) return Operations::kAccelerate;
      if (level < low_limit) return Operations::kPreemptiveExpand;
    }
  }
  return Operations::kNormal;
}

Operations DecisionLogic::FuturePacketAvailable(size_t decoder_frame_length, Modes prev_mode,
                                                uint32_t target_timestamp,
                                                uint32_t packet_timestamp, bool play_dtmf,
                                                size_t generated_noise_samples,
                                                size_t samples_left) const {
  // Unsigned subtraction gives the gap to the packet even when the timestamp wraps in between.
  const uint32_t leap = packet_timestamp - target_timestamp;
  if (prev_mode == Modes::kModeExpand) {
    const size_t expands = static_cast<size_t>(std::max(num_consecutive_expands_, 0));
    // Concealment goes on while it has not yet filled the gap. With 160-sample blocks and 2
    // expands, 320 samples are covered: a leap of 480 may still wait for the missing packet, a
    // leap of 320 goes on to the merge.
    if (leap < kMaxWaitForPacketBlocks * output_size_samples_ &&
        num_consecutive_expands_ < kMaxExpandsBeforeMerge &&
        leap > expands * output_size_samples_ && UnderTargetLevel()) {
      return play_dtmf ? Operations::kDtmf : Operations::kExpand;
    }
  }
  if (decisionIsCngMode(prev_mode)) {
    const size_t cur = samples_left + packet_buffer_->NumPacketsInBuffer() * decoder_frame_length;
    const uint32_t noise_end = target_timestamp + static_cast<uint32_t>(generated_noise_samples);
    // Noise ends once it has reached the packet's timestamp, equality included, or earlier when
    // more than four times the target is waiting, which bounds the delay a long pause can build
    // up.
    if (!neteq_shared::IsNewerTimestamp(packet_timestamp, noise_end) ||
        static_cast<int64_t>(cur) > 4 * TargetLevelSamples()) {
      return Operations::kNormal;
    }
    return prev_mode == Modes::kModeRfc3389Cng ? Operations::kRfc3389CngNoPacket
                                               : Operations::kCodecInternalCng;
  }
  // Concealment that has just played is merged with the new packet; after other modes the gap has
  // to be covered first.
  if (prev_mode == Modes::kModeExpand) return Operations::kMerge;
  return play_dtmf ? Operations::kDtmf : Operations::kExpand;
}

}  // namespace webrtc::neteq0
