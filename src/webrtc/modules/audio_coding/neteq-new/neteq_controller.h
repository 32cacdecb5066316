// Generation 1's controller interface: the jitter buffer hands it packet
// arrivals and, every 10 ms, its status, and asks for the next operation.
// The decision logic is its only implementation. No lock: called under the
// jitter buffer's.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_CONTROLLER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_CONTROLLER_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "webrtc/modules/audio_coding/neteq-new/neteq_operations.h"
#include "webrtc/modules/audio_coding/neteq-new/tick_timer.h"

namespace webrtc::neteq1 {

// What the jitter buffer knows when it asks for a decision.
struct NetEqStatus {
  struct PacketInfo {
    uint32_t timestamp = 0;
    bool is_dtx = false;
    bool is_cng = false;
  };
  struct PacketBufferInfo {
    bool dtx_or_cng = false;
    size_t num_samples = 0;
    size_t span_samples = 0;
    size_t span_samples_no_dtx = 0;
    size_t num_packets = 0;
  };
  uint32_t target_timestamp = 0;      // the sync buffer's end timestamp
  int16_t expand_mutefactor = 16384;  // Q14, channel 0 of the concealment
  size_t last_packet_samples = 0;
  std::optional<PacketInfo> next_packet;
  Modes last_mode = Modes::kModeNormal;
  bool play_dtmf = false;
  size_t generated_noise_samples = 0;
  PacketBufferInfo packet_buffer_info;
};

// One inserted packet, as the controller sees it.
struct PacketArrivedInfo {
  size_t packet_length_samples = 0;
  uint32_t main_timestamp = 0;
  uint16_t main_sequence_number = 0;
  bool is_cng_or_dtmf = false;
  bool is_dtx = false;
  bool buffer_flush = false;
};

class NetEqController {
 public:
  struct Config {
    bool allow_time_stretching = true;
    int max_packets_in_buffer = 200;
    int base_min_delay_ms = 0;
    const TickTimer* tick_timer = nullptr;  // required; must outlive the controller
  };

  virtual ~NetEqController() = default;

  virtual void Reset() = 0;
  virtual void SoftReset() = 0;
  // The operation for the next output block; sets `*reset_decoder` after
  // more than 100 consecutive expands.
  virtual Operations GetDecision(const NetEqStatus& status, bool* reset_decoder) = 0;
  virtual void RegisterEmptyPacket() = 0;
  virtual void SetSampleRate(int fs_hz, size_t output_size_samples) = 0;
  virtual bool SetMaximumDelay(int delay_ms) = 0;
  virtual bool SetMinimumDelay(int delay_ms) = 0;
  virtual bool SetBaseMinimumDelay(int delay_ms) = 0;
  virtual int GetBaseMinimumDelay() const = 0;
  virtual bool CngRfc3389On() const = 0;
  virtual bool CngOff() const = 0;
  virtual void SetCngOff() = 0;
  virtual void ExpandDecision(Operations operation) = 0;
  virtual void AddSampleMemory(int32_t value) = 0;
  virtual int TargetLevelMs() const = 0;
  virtual int UnlimitedTargetLevelMs() const = 0;
  // The packet's relative arrival delay in ms when the statistics were
  // updated with it.
  virtual std::optional<int> PacketArrived(int fs_hz, bool should_update_stats,
                                           const PacketArrivedInfo& info) = 0;
  virtual void NotifyMutedState() = 0;
  virtual bool PeakFound() const = 0;
  virtual int GetFilteredBufferLevel() const = 0;
  virtual void set_sample_memory(int32_t value) = 0;
  virtual size_t noise_fast_forward() const = 0;
  virtual size_t packet_length_samples() const = 0;
  virtual void set_packet_length_samples(size_t value) = 0;
  virtual void set_prev_time_scale(bool value) = 0;
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_NETEQ_CONTROLLER_H
