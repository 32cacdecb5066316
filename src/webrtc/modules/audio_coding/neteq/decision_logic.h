// Generation 0's decision logic: every 10 ms it compares the filtered
// buffer level with the delay manager's target and, from the previous
// mode and the next packet, picks the operation for the next output block.
// The jitter buffer creates one per sample rate and owns everything it
// reads; the borrowed objects must outlive it. What it needs of the
// concealment (its overlap length and the mute factor of channel 0) comes
// in as plain values. No lock: called under the jitter buffer's.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECISION_LOGIC_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECISION_LOGIC_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "webrtc/modules/audio_coding/neteq/buffer_level_filter.h"
#include "webrtc/modules/audio_coding/neteq/decision_logic_base.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq/neteq_operations.h"
#include "webrtc/modules/audio_coding/neteq/packet_buffer.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer.h"

namespace webrtc::neteq0 {

class DecisionLogic : public neteq_shared::DecisionLogicBase {
 public:
  // The concealment's part of a decision.
  struct ExpandInfo {
    size_t overlap_length = 0;   // samples held back for the next cross-fade
    int16_t mute_factor_q14 = 16384;  // channel 0
  };

  static std::unique_ptr<DecisionLogic> Create(int fs_hz, size_t output_size_samples,
                                               bool disallow_time_stretching,
                                               const DecoderDatabase* decoder_database,
                                               const PacketBuffer* packet_buffer,
                                               DelayManager* delay_manager,
                                               BufferLevelFilter* buffer_level_filter,
                                               const TickTimer* tick_timer);
  // Tells the delay manager that streaming mode is off.
  DecisionLogic(int fs_hz, size_t output_size_samples, bool disallow_time_stretching,
                const DecoderDatabase* decoder_database, const PacketBuffer* packet_buffer,
                DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter,
                const TickTimer* tick_timer);

  void SetSampleRate(int fs_hz, size_t output_size_samples);
  // The jitter buffer resets the filter and the delay manager beside it.
  void SoftReset();
  // The operation for the next output block. `next_packet` is null when the
  // packet buffer is empty. Sets `*reset_decoder` after more than 100
  // consecutive expands. Allocates nothing.
  Operations GetDecision(const SyncBuffer& sync_buffer, const ExpandInfo& expand,
                         size_t decoder_frame_length, int fs_hz,
                         const neteq_shared::Packet* next_packet, Modes prev_mode, bool play_dtmf,
                         size_t generated_noise_samples, bool* reset_decoder,
                         bool acceleration_off, bool deceleration_off);
  // Counts consecutive expands; the jitter buffer reports each operation
  // it carried out.
  void ExpandDecision(Operations operation) { CountExpand(operation == Operations::kExpand); }
  // ORs the flag in: the next filtering sets the level instead.
  void SetBufferFlushed(bool flushed) { buffer_flushed_ = buffer_flushed_ || flushed; }
  // The filtered level (Q8 packets) at or below the target.
  bool UnderTargetLevel() const;
  void FilterBufferLevel(size_t buffer_size_samples);

  // Read and written by the jitter buffer.
  int cng_state() const { return cng_state_; }
  void set_cng_state(int state) { cng_state_ = state; }
  size_t noise_fast_forward() const { return noise_fast_forward_; }
  void set_noise_fast_forward(size_t value) { noise_fast_forward_ = value; }
  size_t packet_length_samples() const { return packet_length_samples_; }
  void set_packet_length_samples(size_t value) { packet_length_samples_ = value; }
  int sample_memory() const { return sample_memory_; }
  void set_sample_memory(int value) { sample_memory_ = value; }
  void set_prev_time_scale(bool value) { prev_time_scale_ = value; }
  void set_time_stretched_cn_samples(int value) { time_stretched_cn_samples_ = value; }
  int fs_mult() const { return fs_mult_; }

 private:
  // 5 s at 8 kHz: older packets are obsolete, newer ones future.
  static constexpr uint32_t kObsoleteHorizonSamples8k = 40000;

  Operations NoPacket(bool play_dtmf) const;
  Operations CngOperation(Modes prev_mode, uint32_t target_timestamp, uint32_t packet_timestamp,
                          size_t generated_noise_samples);
  Operations ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf, bool acceleration_off) const;
  Operations FuturePacketAvailable(size_t decoder_frame_length, Modes prev_mode,
                                   uint32_t target_timestamp, uint32_t packet_timestamp,
                                   bool play_dtmf, size_t generated_noise_samples,
                                   size_t samples_left) const;
  // The target level in samples, (Q8 packets x packet length) >> 8.
  int64_t TargetLevelSamples() const;

  const DecoderDatabase* decoder_database_;
  const PacketBuffer* packet_buffer_;
  DelayManager* delay_manager_;
  BufferLevelFilter* buffer_level_filter_;
  int fs_mult_;
  size_t output_size_samples_;
  bool buffer_flushed_ = false;
  // Off: the system reads every field trial as false.
  const bool postpone_decoding_after_expand_ = false;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DECISION_LOGIC_H
