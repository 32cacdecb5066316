// Divides the send-side target rate among the media send streams of one
// call. Each stream registers as an observer with its minimum, maximum and
// pad-up rates, a priority and a track id; every rate change gives each a
// share, and the limit observer (the transport controller) learns the
// totals the streams need. An allocation strategy installed from outside
// may take over the division per track; the remote peers' feedback limits
// each track (PeerTrackLimits), and a ratio rule keeps the low-quality video
// track (3) below the high-quality one (2).
//
// Threading: any thread. Rate changes come from the congestion controller
// on the thread that brought the feedback (the network receive thread for
// transport feedback, the main queue for its timers) while streams register
// on the main queue; one recursive lock serialises them. Observers are
// called under it and may add or remove observers from inside
// OnBitrateUpdated; the limit observer is called after it is left.
#ifndef ZP_WEBRTC_CALL_BITRATE_ALLOCATOR_H
#define ZP_WEBRTC_CALL_BITRATE_ALLOCATOR_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webrtc/api/transport/network_types.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

// What an observer is told; rates in bps.
struct BitrateAllocationUpdate {
  uint32_t target_bitrate_bps = 0;
  uint8_t fraction_loss = 0;  // 0..255
  int64_t rtt_ms = 0;
  int64_t bwe_period_ms = 0;
  NetworkParams network_params;
};

class BitrateAllocatorObserver {
 public:
  virtual ~BitrateAllocatorObserver() = default;
  // Returns the part of the allocation spent on protection, in bps.
  virtual uint32_t OnBitrateUpdated(const BitrateAllocationUpdate& update) = 0;
};

// Told the totals the registered streams need whenever they change.
class BitrateAllocatorLimitObserver {
 public:
  virtual ~BitrateAllocatorLimitObserver() = default;
  virtual void OnAllocationLimitsChanged(uint32_t min_send_bitrate_bps, uint32_t max_padding_bitrate_bps,
                                         uint32_t total_bitrate_bps, bool has_packet_feedback) = 0;
};

// The estimate and the main track's strategy share, each when known.
struct TrackRateReport {
  std::optional<uint32_t> estimate_bps;
  std::optional<uint32_t> main_track_bps;
};

class TrackRateObserver {
 public:
  virtual ~TrackRateObserver() = default;
  virtual void OnTrackRates(const TrackRateReport& report) = 0;
};

struct MediaStreamAllocationConfig {
  uint32_t min_bitrate_bps = 0;  // 0: none
  uint32_t max_bitrate_bps = 0;
  uint32_t pad_up_bitrate_bps = 0;
  bool enforce_min_bitrate = true;
  // Its low byte keys the per-track tables: the ids of one allocator differ
  // in their low byte (1 audio, 2 and 3 the two video qualities).
  int32_t track_id = 0;
  double bitrate_priority = 1.0;
  bool has_packet_feedback = false;
  bool counts_in_limits = true;  // false: left out of the totals
};

struct ObserverConfig {
  virtual ~ObserverConfig() = default;
  uint8_t track() const { return static_cast<uint8_t>(track_id & 0xFF); }
  // The minimum until the first allocation.
  uint32_t LastAllocatedBitrate() const {
    return allocated_bitrate_bps == -1 ? min_bitrate_bps : static_cast<uint32_t>(allocated_bitrate_bps);
  }

  uint32_t min_bitrate_bps = 0;
  uint32_t max_bitrate_bps = 0;
  bool enforce_min_bitrate = true;
  int32_t track_id = 0;
  BitrateAllocatorObserver* observer = nullptr;  // not owned
  uint32_t pad_up_bitrate_bps = 0;
  int64_t allocated_bitrate_bps = -1;  // -1: never allocated
  double media_ratio = 1.0;
  double bitrate_priority = 1.0;
  bool has_packet_feedback = false;
  bool counts_in_limits = true;
};

using TrackConfigs = std::unordered_map<uint8_t, const ObserverConfig*>;
using TrackRates = std::unordered_map<uint8_t, uint32_t>;

// Divides a rate among tracks. Installed from outside.
class BitrateAllocationStrategy {
 public:
  virtual ~BitrateAllocationStrategy() = default;
  // One entry per track given.
  virtual TrackRates AllocateBitrates(uint32_t target_bps, const TrackConfigs& tracks, uint8_t hard_caps) = 0;
};

// Per-track limits from the remote peers' feedback: for each peer the
// strategy divides the rate that peer can take over the tracks it
// subscribes, and each track keeps the limit of the peer allowing most.
class PeerTrackLimits {
 public:
  struct TrackLimit {
    uint32_t cap_bps = 0;
    uint8_t loss_255 = 0;
    uint32_t loss_grade = 5;  // smallest grade seen; kept for the main track only
    int32_t rtt_ms = 0;
    std::optional<VosCcStats> stats;
  };

  void SetStrategy(BitrateAllocationStrategy* strategy) { strategy_ = strategy; }  // borrowed
  // Recomputes the limits unless no strategy is set or the table is the
  // one last seen; writes the main track's summaries into `params`.
  void Update(const PeerFeedbackMap& peer_feedback, const TrackConfigs& tracks, NetworkParams& params);
  const std::unordered_map<uint8_t, TrackLimit>& Limits() const { return limits_; }

 private:
  PeerFeedbackMap last_peer_feedback_;
  std::unordered_map<uint8_t, TrackLimit> limits_;
  BitrateAllocationStrategy* strategy_ = nullptr;
};

class BitrateAllocator {
 public:
  static constexpr uint32_t kDefaultStartBitrateBps = 300000;
  static constexpr double kToggleFactor = 0.1;
  static constexpr uint32_t kMinToggleBitrateBps = 20000;
  static constexpr uint8_t kMainVideoTrack = 2;
  static constexpr uint8_t kLowVideoTrack = 3;

  // Both borrowed and outliving the allocator; `rate_observer` may be null.
  BitrateAllocator(BitrateAllocatorLimitObserver* limit_observer, TrackRateObserver* rate_observer);
  // As above with the multiplier trial's value given instead of looked up.
  static std::unique_ptr<BitrateAllocator> CreateWithMultiplierTrialForTest(
      BitrateAllocatorLimitObserver* limit_observer, TrackRateObserver* rate_observer, std::string_view trial);
  ~BitrateAllocator();
  BitrateAllocator(const BitrateAllocator&) = delete;
  BitrateAllocator& operator=(const BitrateAllocator&) = delete;

  // Registers `observer` (borrowed until removed) or updates its rates
  // (its track id and feedback flag keep their first values). A new
  // observer whose track id's low byte is already taken is refused, logged,
  // and nothing is added. With `update_now` the new allocation goes out at
  // once; then the limit observer hears of changed totals.
  void AddObserver(BitrateAllocatorObserver* observer, bool update_now, const MediaStreamAllocationConfig& config);
  void AddObserver(BitrateAllocatorObserver* observer, const MediaStreamAllocationConfig& config) {
    AddObserver(observer, true, config);
  }
  // Unknown observers are ignored.
  void RemoveObserver(BitrateAllocatorObserver* observer);
  // A fair share for an unregistered or never allocated observer.
  int32_t GetStartBitrate(BitrateAllocatorObserver* observer) const;
  void OnNetworkChanged(const TargetTransferRate& update);
  void SetBitrateAllocationStrategy(std::unique_ptr<BitrateAllocationStrategy> strategy);
  // `ratio` is taken only when above 1.
  void SetHighLowVideoRatio(bool enabled, double ratio);

  uint8_t transmission_max_bitrate_multiplier_for_test() const { return transmission_max_bitrate_multiplier_; }
  int32_t num_pause_events_for_test() const { return num_pause_events_; }

 private:
  BitrateAllocator(BitrateAllocatorLimitObserver* limit_observer, TrackRateObserver* rate_observer,
                   const std::string& multiplier_trial);

  using Allocation = std::vector<std::pair<const ObserverConfig*, uint32_t>>;

  // Allocates `target_bps` under last_network_params_ and tells every observer.
  void AllocateAndNotify(uint32_t target_bps);
  // Fills allocation_ in the order of configs_.
  void AllocateBitrates(uint32_t bitrate);
  void LowRateAllocation(uint32_t bitrate);
  void NormalRateAllocation(uint32_t bitrate, uint32_t sum_min);
  void MaxRateAllocation(uint32_t bitrate, uint64_t sum_max);
  void DistributeBitrateEvenly(uint64_t bitrate, bool include_zero, uint32_t multiplier);
  void DistributeBitrateRelatively(uint64_t remaining);
  bool EnoughBitrateForAllObservers(uint32_t bitrate, uint32_t sum_min) const;
  void EnforceHighLowVideoRatio();
  void ApplyPeerTrackLimits(TrackRates& bitrate_map, NetworkParams& params);
  void UpdateAllocationLimits();
  uint32_t& AllocationOf(const ObserverConfig& config);
  const ObserverConfig* FindByTrack(uint8_t track) const;
  const TrackConfigs& Tracks();
  static uint32_t MinBitrateWithHysteresis(const ObserverConfig& config);

  BitrateAllocatorLimitObserver* const limit_observer_;
  TrackRateObserver* const rate_observer_;
  const uint8_t transmission_max_bitrate_multiplier_;

  std::map<int32_t, ObserverConfig> configs_;  // by track id
  // Bumped on every registration change; the track table follows it.
  uint64_t configs_generation_ = 0;
  bool high_low_ratio_enabled_ = false;
  double high_low_ratio_ = 2.0;
  uint32_t last_bitrate_bps_ = 0;
  uint32_t last_non_zero_bitrate_bps_ = kDefaultStartBitrateBps;
  uint8_t last_fraction_loss_ = 0;
  int64_t last_rtt_ms_ = 0;
  int64_t last_bwe_period_ms_ = 0;
  NetworkParams last_network_params_;
  int32_t num_pause_events_ = 0;
  uint32_t total_padding_bps_ = 0;
  uint32_t total_min_bps_ = 0;
  uint32_t total_max_bps_ = 0;
  bool total_has_packet_feedback_ = false;
  std::unique_ptr<BitrateAllocationStrategy> strategy_;
  PeerTrackLimits peer_limits_;
  std::array<uint8_t, 256> track_fraction_loss_{};
  std::array<uint32_t, 256> track_rtt_ms_{};
  TrackRates track_caps_bps_;

  // Scratch reused by every allocation, so that the steady state allocates
  // nothing.
  Allocation allocation_;
  struct NotifyEntry {
    int32_t track_id;
    BitrateAllocatorObserver* observer;
    uint32_t bps;
  };
  std::vector<NotifyEntry> notify_;  // of the outermost notification
  int notify_depth_ = 0;
  uint64_t allocation_round_ = 0;  // bumped by every AllocateAndNotify
  std::vector<std::pair<double, size_t>> order_;
  TrackConfigs tracks_;
  uint64_t tracks_generation_ = ~uint64_t{0};

  // Holds the lock for one public operation; the outermost one delivers
  // the pending limits once the lock is left.
  class Entry {
   public:
    explicit Entry(BitrateAllocator& allocator);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    BitrateAllocator& allocator_;
  };
  void DeliverPendingLimits();

  rtc::CriticalSection lock_;
  int entry_depth_ = 0;          // under lock_
  bool limits_pending_ = false;  // under lock_: totals not yet told
  std::atomic<bool> delivering_limits_{false};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_BITRATE_ALLOCATOR_H
