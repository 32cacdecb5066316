// Generation 1's decision logic, the jitter buffer's controller: it owns
// the delay manager and the buffer level filter, learns from each packet
// arrival, and every 10 ms picks the operation from the buffer level
// (in samples) against the target delay (in ms). The concealment's mute
// factor comes in the status record. No lock: called under the jitter
// buffer's.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DECISION_LOGIC_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DECISION_LOGIC_H

#include <memory>

#include "webrtc/modules/audio_coding/neteq-new/buffer_level_filter.h"
#include "webrtc/modules/audio_coding/neteq-new/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq-new/neteq_controller.h"
#include "webrtc/modules/audio_coding/neteq/decision_logic_base.h"

namespace webrtc::neteq1 {

// Joins the controller interface to the shared decision state. The shared base holds the counters
// and the noise state; this class adds the delay manager, the level filter and the sample rate,
// and many overrides simply pass on to them.
class DecisionLogic : public NetEqController, public neteq_shared::DecisionLogicBase {
 public:
  explicit DecisionLogic(const NetEqController::Config& config);
  // Takes ownership of both helpers, so they can be supplied ready made. Neither may be null, as
  // they are used without a check.
  DecisionLogic(const NetEqController::Config& config,
                std::unique_ptr<DelayManager> delay_manager,
                std::unique_ptr<BufferLevelFilter> buffer_level_filter);
  ~DecisionLogic() override;

  // NetEqController
  void Reset() override;
  // Restarts the delay estimate and the level filter but keeps the noise state and the count of
  // consecutive expands.
  void SoftReset() override;
  Operations GetDecision(const NetEqStatus& status, bool* reset_decoder) override;
  // Empty packets have no influence on the delay estimate of this generation.
  void RegisterEmptyPacket() override {}
  void SetSampleRate(int fs_hz, size_t output_size_samples) override;
  // The delay setters return false when the delay manager rejects the value, and the former limit
  // then stays in force.
  bool SetMaximumDelay(int delay_ms) override { return delay_manager_->SetMaximumDelay(delay_ms); }
  bool SetMinimumDelay(int delay_ms) override { return delay_manager_->SetMinimumDelay(delay_ms); }
  bool SetBaseMinimumDelay(int delay_ms) override {
    return delay_manager_->SetBaseMinimumDelay(delay_ms);
  }
  int GetBaseMinimumDelay() const override { return delay_manager_->GetBaseMinimumDelay(); }
  bool CngRfc3389On() const override { return cng_state_ == kCngRfc3389On; }
  bool CngOff() const override { return cng_state_ == kCngOff; }
  void SetCngOff() override { cng_state_ = kCngOff; }
  // Reports whether the operation was a plain expand; every other operation, DTMF and noise
  // included, counts as not expanding.
  void ExpandDecision(Operations operation) override {
    CountExpand(operation == Operations::kExpand);
  }
  // Adds to the running value, whereas set_sample_memory replaces it.
  void AddSampleMemory(int32_t value) override { sample_memory_ += value; }
  int TargetLevelMs() const override { return delay_manager_->TargetDelayMs(); }
  int UnlimitedTargetLevelMs() const override { return delay_manager_->UnlimitedTargetLevelMs(); }
  std::optional<int> PacketArrived(int fs_hz, bool should_update_stats,
                                   const PacketArrivedInfo& info) override;
  void NotifyMutedState() override {}
  // Peaks are not tracked here, so the answer is constant.
  bool PeakFound() const override { return false; }
  // In samples, unlike TargetLevelMs, so the two need the sample rate before they can be compared.
  int GetFilteredBufferLevel() const override {
    return buffer_level_filter_->filtered_current_level();
  }
  void set_sample_memory(int32_t value) override { sample_memory_ = value; }
  size_t noise_fast_forward() const override { return noise_fast_forward_; }
  size_t packet_length_samples() const override { return packet_length_samples_; }
  void set_packet_length_samples(size_t value) override { packet_length_samples_ = value; }
  void set_prev_time_scale(bool value) override { prev_time_scale_ = value; }

  int sample_memory() const { return sample_memory_; }
  bool buffer_flush() const { return buffer_flush_; }
  // The references returned here and below are valid only as long as this object lives.
  const DelayManager& delay_manager() const { return *delay_manager_; }
  const BufferLevelFilter& buffer_level_filter() const { return *buffer_level_filter_; }
  // Overrides the correction that a decision to leave noise normally stores for the next
  // filtering.
  void set_time_stretched_cn_samples(int value) { time_stretched_cn_samples_ = value; }
  // The filtered level (samples) below the target.
  bool UnderTargetLevel() const;

 protected:
  Operations CngOperation(Modes last_mode, uint32_t target_timestamp, uint32_t packet_timestamp,
                          size_t generated_noise_samples);
  Operations NoPacket(bool play_dtmf) const;
  Operations ExpectedPacketAvailable(Modes last_mode, bool play_dtmf) const;
  // The first and the last argument have no effect on the result.
  Operations FuturePacketAvailable(size_t last_packet_samples, Modes last_mode,
                                   uint32_t target_timestamp, uint32_t packet_timestamp,
                                   bool play_dtmf, size_t generated_noise_samples,
                                   size_t span_samples_in_packet_buffer, size_t num_packets);

 private:
  // Call at most once per decision: it consumes the pending flush and the stretched-sample
  // correction.
  void FilterBufferLevel(size_t buffer_size_samples);
  // The target delay in samples at the current rate.
  int64_t TargetSamples() const;

  std::unique_ptr<DelayManager> delay_manager_;
  std::unique_ptr<BufferLevelFilter> buffer_level_filter_;
  // With 0, until SetSampleRate is called, every target in samples is 0 as well.
  int sample_rate_ = 0;
  size_t output_size_samples_ = 0;
  // Starts true so that the first speech packet begins a new arrival history.
  bool last_pack_cng_or_dtmf_ = true;
  // Set by an arrival, cleared when the level is next filtered.
  bool buffer_flush_ = false;
  // Fixed settings of this generation.
  const bool estimate_dtx_delay_ = true;
  const bool time_stretch_cn_ = true;
  // The full width: a decision during noise allows half of it, 50 ms, on either side of the
  // target.
  const int target_level_window_ms_ = 100;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_DECISION_LOGIC_H
