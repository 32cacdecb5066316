// The split of a connection's send-side estimate among the kinds of media it
// sends (kind 1 audio, kinds 2 and 3 the others). Two strategies: a simple
// rule-based one, and a priority one that settles minimum and maximum first,
// reserves audio its share, then spreads the rest evenly in order of each
// kind's spread (max - min).
//
// Threading: one connection's estimate updates, in order; not thread-safe.
#ifndef ZP_AUDIO_BITRATE_ALLOCATOR_H
#define ZP_AUDIO_BITRATE_ALLOCATOR_H

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace webrtc {
class BitrateAllocationStrategy;
}  // namespace webrtc

namespace zorva::audio {

struct BitrateAllocationConfig {
  bool cap_audio_by_video = true;
  double audio_share = 0.0;
  bool audio_takes_total = false;
  bool use_priority = false;
  double video_threshold = 0.9;
  bool audio_at_max = false;
  bool keep_ratio = false;
  float min_ratio = 0.0f;
};

struct BitrateConstraint {
  uint32_t min = 0;
  uint32_t max = 0;
};

using BitrateConstraints = std::unordered_map<uint8_t, BitrateConstraint>;
using BitrateAllocation = std::unordered_map<uint8_t, uint32_t>;

class BitrateAllocator {
 public:
  static constexpr uint8_t kAudio = 1;
  static constexpr uint8_t kVideo = 2;
  static constexpr uint8_t kVideoLow = 3;
  // The allocation line is written at most once per this many ms.
  static constexpr int64_t kLogIntervalMs = 1000;

  // A negative or non-finite audio share counts as 0.
  explicit BitrateAllocator(const BitrateAllocationConfig& config);
  virtual ~BitrateAllocator();

  // The simple strategy when use_priority is false or `preferSimple`;
  // otherwise the priority one. A constraint whose minimum is above its
  // maximum is taken with the minimum lowered to the maximum.
  virtual BitrateAllocation Allocate(uint32_t total, const BitrateConstraints& constraints, bool preferSimple);

  uint32_t simpleAudioCapForTest() const { return audio_cap_; }

 private:
  class PriorityCore;

  BitrateAllocation allocateSimple(uint32_t total, const BitrateConstraints& constraints);
  BitrateAllocation allocatePriority(uint32_t total, const BitrateConstraints& constraints);
  void keepRatio(BitrateAllocation& result, const BitrateConstraints& constraints) const;

  const BitrateAllocationConfig config_;
  uint32_t audio_cap_ = 0;  // the simple strategy's kind-1 cap, kept between calls
  std::unique_ptr<PriorityCore> core_;  // made on first priority allocation
  bool logged_ = false;
  int64_t last_log_ms_ = 0;
};

// The allocator as the voice engine's call runs it: on every estimate the
// call hands over its streams' tracks (a track id is a kind) with their
// minimum and maximum, and each track gets the share answered; a track the
// simple strategy does not know gets 0. A hard-caps estimate (the peers'
// limits are caps) takes the simple strategy.
std::unique_ptr<webrtc::BitrateAllocationStrategy> makeBitrateAllocationStrategy(
    const BitrateAllocationConfig& config);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_BITRATE_ALLOCATOR_H
