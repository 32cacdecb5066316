/*
 * Splits one target rate among the registered observers and tells each its share. A network update
 * stores the rate, loss and round-trip time, derives per-track limits from peer feedback, computes
 * the allocation, calls the observers and then recomputes the totals for the limit observer. The
 * split comes from the strategy when one is set, otherwise from minimum, maximum and priority
 * rules. Methods that change state hold an Entry, which keeps the re-entrant lock for the whole
 * call, observer callbacks included. Changed totals are only marked as pending under the lock and
 * go out when the outermost Entry ends.
 */
#include "webrtc/call/bitrate_allocator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/voice_engine/field_trial.h"

namespace webrtc {

namespace {

constexpr char kMultiplierTrial[] = "WebRTC-TransmissionMaxBitrateMultiplier";
// Far enough below the largest double (about 1.8e308) that the priorities of all 256 possible
// tracks add up to a finite sum.
constexpr double kMaxPriority = 1e300;

// 1 or 2 when the trial says so, else the default 2.
uint8_t allocatorMultiplierFromTrial(const std::string& value) {
  // At most nine digits and nothing else, so std::stoul can neither throw nor overflow: the
  // largest accepted text is 999999999.
  if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return 2;
  const unsigned long parsed = std::stoul(value);
  if (parsed != 1 && parsed != 2) return 2;
  RTC_LOG(Info, "TransmissionMaxBitrateMultiplier is set to ", parsed);
  return static_cast<uint8_t>(parsed);
}

// A priority the arithmetic can use: NaN and negatives count as 0, and the
// sum of a few never overflows.
double allocatorPriority(double priority) {
  // Written as a negated comparison because NaN fails every comparison; priority <= 0 would let it
  // through.
  if (!(priority > 0)) return 0;
  return std::min(priority, kMaxPriority);
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t allocatorSaturate(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// By key, equal keys in their first order. The index in each pair is
// unique, so the plain sort of the pairs is stable on the key; the stable
// sort took a temporary buffer from the heap on every allocation.
void allocatorSortInOrder(std::vector<std::pair<double, size_t>>& order) { std::sort(order.begin(), order.end()); }

// Half away from zero; a non-finite duration reads as 0.
int64_t allocatorRoundMs(TimeDelta d) { return d.IsFinite() ? d.ms() : 0; }

}  // namespace

// ---- PeerTrackLimits ---------------------------------------------------------

void PeerTrackLimits::Update(const PeerFeedbackMap& peer_feedback, const TrackConfigs& tracks,
                             NetworkParams& params) {
  // Unchanged feedback keeps the limits of the last pass and returns before anything is written to
  // params.
  if (!strategy_ || peerFeedbackMapsEqual(peer_feedback, last_peer_feedback_)) return;
  limits_.clear();
  TrackConfigs subset;
  for (const auto& [user_id, feedback] : peer_feedback) {
    // Each peer's rate is split by the strategy over just the tracks that peer receives. A track's
    // limit then becomes the highest rate that any peer got for it.
    subset.clear();
    for (const auto& [track, config] : tracks) {
      if (feedback.sub_stream_types.count(track)) subset.emplace(track, config);
    }
    if (subset.empty()) continue;
    // The upper bound is 4294967 kbps, so the product is at most 4294967000 and fits 32 bits.
    const int64_t peer_bps = std::clamp<int64_t>(feedback.allocated_kbps, 0, 0xFFFFFFFF / 1000) * 1000;
    const TrackRates allocation = strategy_->AllocateBitrates(static_cast<uint32_t>(peer_bps), subset, 0);
    for (const auto& [track, rate] : allocation) {
      if (track == BitrateAllocator::kMainVideoTrack) {
        TrackLimit& main = limits_[track];
        // The grade is the lowest over all peers that get the main video, including those whose
        // rate does not raise the cap below.
        main.loss_grade = std::min<uint32_t>(
            main.loss_grade, static_cast<uint32_t>(lossGradeForRatio(feedback.max_loss_255 / 255.0)));
        params.peer_summary[user_id].bitrate_kbps = rate / 1000;
        params.min_target_kbps = std::min(params.min_target_kbps, allocatorSaturate(static_cast<uint64_t>(
                                                                      std::max<int64_t>(feedback.allocated_kbps, 0))));
      }
      const auto it = limits_.find(track);
      // The peer with the highest rate supplies the cap and, with it, the loss and round-trip
      // time. With peers at 600000 and 900000 the limit is 900000 with the second peer's loss; on
      // a tie the earlier peer stays.
      if (it != limits_.end() && it->second.cap_bps >= rate) continue;
      TrackLimit& limit = limits_[track];
      limit.cap_bps = rate;
      limit.loss_255 = feedback.loss_255;
      limit.stats = feedback.stats;
      limit.rtt_ms = feedback.stats ? feedback.stats->avg_rtt_ms : feedback.rtt_ms;
      if (track == BitrateAllocator::kMainVideoTrack) {
        // Runs again whenever a later peer raises the main video's cap, so the statistics end up
        // being those of the peer that set it.
        params.peer_stats = limit.stats;
        if (!params.peer_stats) params.peer_stats.emplace();
        params.peer_stats->avg_rtt_ms = limit.rtt_ms;
        params.peer_stats->avg_loss_x100 = limit.loss_255;
      }
    }
  }
  last_peer_feedback_ = peer_feedback;
}

// ---- BitrateAllocator -------------------------------------------------------

BitrateAllocator::BitrateAllocator(BitrateAllocatorLimitObserver* limit_observer, TrackRateObserver* rate_observer)
    : BitrateAllocator(limit_observer, rate_observer, FieldTrial::FindFullName(kMultiplierTrial)) {}

BitrateAllocator::BitrateAllocator(BitrateAllocatorLimitObserver* limit_observer, TrackRateObserver* rate_observer,
                                   const std::string& multiplier_trial)
    : limit_observer_(limit_observer),
      rate_observer_(rate_observer),
      transmission_max_bitrate_multiplier_(allocatorMultiplierFromTrial(multiplier_trial)) {
  // Rounds with up to 16 observers run without growing these vectors.
  allocation_.reserve(16);
  notify_.reserve(16);
  order_.reserve(16);
}

std::unique_ptr<BitrateAllocator> BitrateAllocator::CreateWithMultiplierTrialForTest(
    BitrateAllocatorLimitObserver* limit_observer, TrackRateObserver* rate_observer, std::string_view trial) {
  return std::unique_ptr<BitrateAllocator>(new BitrateAllocator(limit_observer, rate_observer, std::string(trial)));
}

BitrateAllocator::~BitrateAllocator() {
  // The count includes resumes as well as pauses, both only for rounds with a target above zero.
  RTC_LOG(Info, "WebRTC.Call.NumberOfPauseEvents ", num_pause_events_);
}

// Adds an observer or updates a known one, which is recognised by its pointer and not by its track
// id. An update leaves the track id, the feedback flag, the last allocation and the media ratio as
// they were.
void BitrateAllocator::AddObserver(BitrateAllocatorObserver* observer, bool update_now,
                                   const MediaStreamAllocationConfig& config) {
  const Entry entry(*this);
  ObserverConfig* found = nullptr;
  for (auto& [id, c] : configs_) {
    if (c.observer == observer) found = &c;
  }
  const double priority = allocatorPriority(config.bitrate_priority);
  if (found) {
    // Changed in place without a new generation: the cached track map points at this same config
    // and sees the new values.
    found->min_bitrate_bps = config.min_bitrate_bps;
    found->max_bitrate_bps = config.max_bitrate_bps;
    found->pad_up_bitrate_bps = config.pad_up_bitrate_bps;
    found->enforce_min_bitrate = config.enforce_min_bitrate;
    found->bitrate_priority = priority;
    found->counts_in_limits = config.counts_in_limits;
  } else {
    // Track ids 1 and 257 share the low byte 1, so the second of them is refused.
    const auto track = static_cast<uint8_t>(config.track_id & 0xFF);
    // The per-track tables and the strategy's answer are keyed by the low
    // byte: a second observer on one byte would make the strategy answer
    // fewer tracks than there are observers.
    if (FindByTrack(track)) {
      RTC_LOG(Warning, "BitrateAllocator: track id ", config.track_id, " clashes with a registered track ",
              static_cast<int>(track), "; observer not added");
      return;
    }
    ObserverConfig c;
    c.min_bitrate_bps = config.min_bitrate_bps;
    c.max_bitrate_bps = config.max_bitrate_bps;
    c.enforce_min_bitrate = config.enforce_min_bitrate;
    c.track_id = config.track_id;
    c.observer = observer;
    c.pad_up_bitrate_bps = config.pad_up_bitrate_bps;
    c.bitrate_priority = priority;
    c.has_packet_feedback = config.has_packet_feedback;
    c.counts_in_limits = config.counts_in_limits;
    configs_.emplace(config.track_id, c);
    // Makes Tracks() rebuild its map, which would otherwise lack the new config.
    ++configs_generation_;
  }
  if (update_now) {
    // With a known rate everyone is allocated afresh, because a new observer changes the shares of
    // the others too.
    if (last_bitrate_bps_ != 0) {
      AllocateAndNotify(last_bitrate_bps_);
    } else {
      // The new observer alone learns that no rate exists yet.
      const ObserverConfig* c = nullptr;
      for (const auto& [id, cfg] : configs_) {
        if (cfg.observer == observer) c = &cfg;
      }
      if (c) {
        BitrateAllocationUpdate update;
        update.target_bitrate_bps = 0;
        update.fraction_loss = track_fraction_loss_[c->track()];
        update.rtt_ms = track_rtt_ms_[c->track()];
        update.bwe_period_ms = last_bwe_period_ms_;
        update.network_params = last_network_params_;
        observer->OnBitrateUpdated(update);
      }
    }
  }
  // Comes after the allocation, because the padding total depends on which streams are now paused.
  UpdateAllocationLimits();
}

// The freed rate is not handed out here; the others get it at the next network update or the next
// add with update_now. An unknown observer changes nothing.
void BitrateAllocator::RemoveObserver(BitrateAllocatorObserver* observer) {
  const Entry entry(*this);
  for (auto it = configs_.begin(); it != configs_.end(); ++it) {
    if (it->second.observer == observer) {
      configs_.erase(it);
      // The cached track map still points at the erased config, so it must be rebuilt before its
      // next use.
      ++configs_generation_;
      break;
    }
  }
  UpdateAllocationLimits();
}

// An estimate for a stream that has no allocation yet. With a last non-zero rate of 300000 and two
// observers, a registered one without an allocation gets 150000, and an unknown one gets 100000 as
// if it were the third. The divisor is never zero, since the loop body implies at least one
// config.
int32_t BitrateAllocator::GetStartBitrate(BitrateAllocatorObserver* observer) const {
  rtc::CritScope guard(&lock_);
  for (const auto& [id, c] : configs_) {
    if (c.observer != observer) continue;
    if (c.allocated_bitrate_bps == -1) return static_cast<int32_t>(last_non_zero_bitrate_bps_ / configs_.size());
    return static_cast<int32_t>(std::min<int64_t>(c.allocated_bitrate_bps, INT32_MAX));
  }
  return static_cast<int32_t>(last_non_zero_bitrate_bps_ / (configs_.size() + 1));
}

void BitrateAllocator::SetBitrateAllocationStrategy(std::unique_ptr<BitrateAllocationStrategy> strategy) {
  const Entry entry(*this);
  strategy_ = std::move(strategy);
  // The limits keep a plain pointer to the strategy, so it has to be replaced under the same lock
  // as the owner.
  peer_limits_.SetStrategy(strategy_.get());
}

void BitrateAllocator::SetHighLowVideoRatio(bool enabled, double ratio) {
  const Entry entry(*this);
  high_low_ratio_enabled_ = enabled;
  // A ratio that is not finite or not above 1 leaves the previous one in force, while the enabled
  // flag is still taken over. This also keeps zero out of the division in
  // EnforceHighLowVideoRatio.
  if (ratio > 1.0 && std::isfinite(ratio)) high_low_ratio_ = ratio;
  RTC_LOG(Info, "high/low video ratio status: ", enabled, ", ratio: ", high_low_ratio_);
}

const ObserverConfig* BitrateAllocator::FindByTrack(uint8_t track) const {
  for (const auto& [id, c] : configs_) {
    if (c.track() == track) return &c;
  }
  return nullptr;
}

// A cached map of pointers into configs_. Each insertion or erasure there must raise
// configs_generation_, or the strategy would be given dangling or missing entries.
const TrackConfigs& BitrateAllocator::Tracks() {
  if (tracks_generation_ != configs_generation_) {
    tracks_.clear();
    for (const auto& [id, c] : configs_) tracks_.emplace(c.track(), &c);
    tracks_generation_ = configs_generation_;
  }
  return tracks_;
}

void BitrateAllocator::OnNetworkChanged(const TargetTransferRate& update) {
  const Entry entry(*this);
  const DataRate bandwidth = update.network_estimate.bandwidth;
  const uint32_t estimate_bps =
      bandwidth.IsFinite() ? allocatorSaturate(static_cast<uint64_t>(std::max<int64_t>(bandwidth.bps(), 0)))
                           : 0xFFFFFFFFu;
  if (strategy_) {
    // The strategy is asked twice per update: here with the bandwidth estimate, whose answer
    // serves as a ceiling per track, and in AllocateBitrates with the target rate.
    track_caps_bps_ = strategy_->AllocateBitrates(estimate_bps, Tracks(), update.network_params.min_target_limited);
    const auto main = track_caps_bps_.find(kMainVideoTrack);
    if (main != track_caps_bps_.end() && rate_observer_)
      rate_observer_->OnTrackRates({estimate_bps, main->second});
  }
  const int64_t target = update.target_rate.IsFinite() ? std::max<int64_t>(update.target_rate.bps(), 0) : 0xFFFFFFFF;
  last_bitrate_bps_ = allocatorSaturate(static_cast<uint64_t>(target));
  // Survives a target of 0, so GetStartBitrate can still offer a useful rate during an outage.
  if (target > 0) last_non_zero_bitrate_bps_ = last_bitrate_bps_;
  const double loss = static_cast<double>(update.network_estimate.loss_rate_ratio) * 255.0;
  // Maps a ratio to 0..255: 0.1 gives 25.5, stored as 25. NaN needs its own case because it would
  // pass through the clamp, and converting it to an integer is undefined.
  last_fraction_loss_ = std::isnan(loss) ? 0 : static_cast<uint8_t>(std::clamp(loss, 0.0, 255.0));
  last_rtt_ms_ = allocatorRoundMs(update.network_estimate.round_trip_time);
  // Resetting every track first drops the peer values of the previous update, which
  // ApplyPeerTrackLimits would otherwise carry on through its maximum.
  track_fraction_loss_.fill(last_fraction_loss_);
  track_rtt_ms_.fill(static_cast<uint32_t>(std::clamp<int64_t>(last_rtt_ms_, 0, 0xFFFFFFFF)));
  last_bwe_period_ms_ = allocatorRoundMs(update.network_estimate.bwe_period);
  last_network_params_ = update.network_params;
  // Must follow the copy above, since the peer limits write into the stored parameters, and
  // precede the allocation that uses both.
  peer_limits_.Update(update.peer_feedback, Tracks(), last_network_params_);
  AllocateAndNotify(last_bitrate_bps_);
  UpdateAllocationLimits();
}

void BitrateAllocator::AllocateAndNotify(uint32_t target_bps) {
  AllocateBitrates(target_bps);
  if (high_low_ratio_enabled_) EnforceHighLowVideoRatio();
  // Observers may add or remove observers from inside their call, which
  // re-enters this function: each level walks its own copy of the answer
  // and looks every config up again before touching it.
  std::vector<NotifyEntry> local;
  // The outermost level reuses the member vector; a nested call needs its own, as the outer loop
  // is still walking that one.
  std::vector<NotifyEntry>& entries = notify_depth_ == 0 ? notify_ : local;
  entries.clear();
  for (const auto& [c, bps] : allocation_) entries.push_back({c->track_id, c->observer, bps});
  ++notify_depth_;
  const uint64_t round = ++allocation_round_;
  for (const NotifyEntry& entry : entries) {
    auto it = configs_.find(entry.track_id);
    // Comparing the pointer as well catches a track id that was freed and taken by another
    // observer during this round.
    if (it == configs_.end() || it->second.observer != entry.observer) continue;
    const uint32_t allocated = entry.bps;
    const uint8_t track = it->second.track();
    BitrateAllocationUpdate update;
    update.target_bitrate_bps = allocated;
    update.fraction_loss = track_fraction_loss_[track];
    update.rtt_ms = track_rtt_ms_[track];
    update.bwe_period_ms = last_bwe_period_ms_;
    update.network_params = last_network_params_;
    // Read before the callback, which may remove the config.
    const int64_t previous = it->second.allocated_bitrate_bps;
    const uint32_t min_bps = it->second.min_bitrate_bps;
    const uint32_t protection = entry.observer->OnBitrateUpdated(update);
    // The observer may be gone, and with it its config; or a join inside
    // the call allocated afresh, and that allocation is the one in force.
    if (allocation_round_ != round) continue;
    it = configs_.find(entry.track_id);
    if (it == configs_.end() || it->second.observer != entry.observer) continue;
    ObserverConfig& config = it->second;
    if (allocated > 0) {
      // Only 0 means paused. A stream that was never allocated holds -1, and its first rate does
      // not count as a resume.
      if (previous == 0) {
        if (target_bps != 0) ++num_pause_events_;
        RTC_LOG(Info, "Resuming observer ", static_cast<const void*>(entry.observer), ", configured min bitrate ",
                min_bps, ", current allocation ", allocated, " and protection bitrate ", protection);
      }
      // A protection above the allocation would make the ratio negative.
      config.media_ratio = protection == 0 ? 1.0
                           : protection >= allocated
                               ? 0.0
                               : static_cast<double>(allocated - protection) / static_cast<double>(allocated);
    } else if (previous > 0) {
      // A target of 0 stops the streams without counting as a pause. The media ratio is left
      // alone, so the last known protection share still raises the rate needed to resume.
      if (target_bps != 0) ++num_pause_events_;
      RTC_LOG(Info, "Pausing observer ", static_cast<const void*>(entry.observer), " with configured min bitrate ",
              min_bps, " and current estimate of ", target_bps, " and protection bitrate ",
              static_cast<uint32_t>((1 - config.media_ratio) * min_bps));
    }
    config.allocated_bitrate_bps = allocated;
  }
  --notify_depth_;
}

uint32_t& BitrateAllocator::AllocationOf(const ObserverConfig& config) {
  for (auto& [c, bps] : allocation_) {
    if (c == &config) return bps;
  }
  // Every config has its entry before any rule runs.
  RTC_CHECK(false, "allocation entry missing");
  return allocation_.front().second;
}

// Every config gets an entry, starting at 0. With ranges of 30000..50000 and 100000..500000 the
// sums are 130000 and 550000: a rate of 80000 takes the low path, 800000 the maximum path, and
// 300000 the normal path if the hysteresis check also passes.
void BitrateAllocator::AllocateBitrates(uint32_t bitrate) {
  allocation_.clear();
  for (const auto& [id, c] : configs_) allocation_.emplace_back(&c, 0);
  if (configs_.empty()) return;
  if (strategy_) {
    NetworkParams& params = last_network_params_;
    TrackRates bitrate_map = strategy_->AllocateBitrates(bitrate, Tracks(), params.min_target_limited);
    if (!peer_limits_.Limits().empty()) ApplyPeerTrackLimits(bitrate_map, params);
    // Equal sizes here, together with the lookup of every track below, prove that the answer
    // covers exactly the registered tracks.
    RTC_CHECK(bitrate_map.size() == configs_.size(), "bitrate_map.size() == bitrate_observer_configs_.size()");
    for (auto& [c, bps] : allocation_) {
      const auto it = bitrate_map.find(c->track());
      RTC_CHECK(it != bitrate_map.end(), "strategy answer without a registered track");
      bps = it->second;
    }
    // A strategy's answer is final: the minimum, maximum and hysteresis rules below do not apply
    // to it.
    return;
  }
  // No rate at all leaves every stream at 0, even those with an enforced minimum.
  if (bitrate == 0) return;
  uint64_t sum_min = 0;
  uint64_t sum_max = 0;
  for (const auto& [id, c] : configs_) {
    sum_min += c.min_bitrate_bps;
    sum_max += c.max_bitrate_bps;
  }
  if (!EnoughBitrateForAllObservers(bitrate, allocatorSaturate(sum_min))) {
    LowRateAllocation(bitrate);
  } else if (bitrate <= sum_max) {
    NormalRateAllocation(bitrate, static_cast<uint32_t>(sum_min));
  } else {
    MaxRateAllocation(bitrate, sum_max);
  }
}

// The rate a stream must be offered to run. A paused one needs a margin on top of its minimum, so
// a rate hovering around the minimum does not switch it on and off.
uint32_t BitrateAllocator::MinBitrateWithHysteresis(const ObserverConfig& config) {
  uint64_t m = config.min_bitrate_bps;
  if (config.LastAllocatedBitrate() == 0)
    m += std::max(static_cast<uint32_t>(kToggleFactor * config.min_bitrate_bps), kMinToggleBitrateBps);
  // Adds the protection share on top: a minimum of 30000 with a media ratio of 0.75 becomes 30000
  // * 1.25 = 37500. Ratios of 0 and 1 add nothing.
  if (config.media_ratio > 0.0 && config.media_ratio < 1.0)
    m = static_cast<uint64_t>(static_cast<double>(m) + static_cast<double>(m) * (1.0 - config.media_ratio));
  return allocatorSaturate(m);
}

bool BitrateAllocator::EnoughBitrateForAllObservers(uint32_t bitrate, uint32_t sum_min) const {
  if (bitrate < sum_min) return false;
  // Tests each stream against an equal part of the surplus. At 160000 with minimums summing to
  // 130000, two streams get 15000 extra each, so one with a minimum of 30000 passes if it needs at
  // most 45000. The caller has ruled out an empty set, which would divide by zero.
  const uint64_t extra = (bitrate - sum_min) / configs_.size();
  for (const auto& [id, c] : configs_) {
    if (c.min_bitrate_bps + extra < MinBitrateWithHysteresis(c)) return false;
  }
  return true;
}

// Serves enforced minimums first, then running streams, then paused ones. At 100000, with 30000
// enforced and a running stream that needs 50000, the last 20000 cannot resume a third stream that
// needs more, so the two active ones get 10000 each, up to their maximums.
void BitrateAllocator::LowRateAllocation(uint32_t bitrate) {
  // Signed, because enforced minimums are granted even when their sum exceeds the rate.
  int64_t remaining = bitrate;
  for (auto& [c, bps] : allocation_) {
    bps = c->enforce_min_bitrate ? c->min_bitrate_bps : 0;
    remaining -= bps;
  }
  // Streams that ran keep running before paused ones resume.
  for (const bool paused_pass : {false, true}) {
    if (remaining <= 0) break;
    for (auto& [c, bps] : allocation_) {
      if (c->enforce_min_bitrate || (c->LastAllocatedBitrate() == 0) != paused_pass) continue;
      const uint32_t needed = MinBitrateWithHysteresis(*c);
      // A stream that does not fit is passed over, and a later one with a smaller need can still
      // be served.
      if (remaining >= needed) {
        bps = needed;
        remaining -= needed;
      }
    }
  }
  if (remaining > 0) DistributeBitrateEvenly(static_cast<uint64_t>(remaining), false, 1);
}

void BitrateAllocator::NormalRateAllocation(uint32_t bitrate, uint32_t sum_min) {
  for (auto& [c, bps] : allocation_) bps = c->min_bitrate_bps;
  // Cannot wrap: this path is taken only after the rate was found to be at least the sum of the
  // minimums.
  DistributeBitrateRelatively(bitrate - sum_min);
}

void BitrateAllocator::MaxRateAllocation(uint32_t bitrate, uint64_t sum_max) {
  for (auto& [c, bps] : allocation_) bps = c->max_bitrate_bps;
  // Every stream may go beyond its maximum up to the multiplier; what is left after that stays
  // unassigned.
  DistributeBitrateEvenly(bitrate - sum_max, true, transmission_max_bitrate_multiplier_);
}

// One pass in order of rising maximum, so what a small stream cannot take flows on to larger ones.
// Sharing 100000 at multiplier 1 between A (40000, maximum 50000) and B (60000, maximum 200000), A
// is offered 50000, keeps 10000 and returns 40000, and B ends at 150000.
void BitrateAllocator::DistributeBitrateEvenly(uint64_t bitrate, bool include_zero, uint32_t multiplier) {
  order_.clear();
  for (size_t i = 0; i < allocation_.size(); ++i) {
    if (include_zero || allocation_[i].second > 0)
      order_.emplace_back(static_cast<double>(allocation_[i].first->max_bitrate_bps), i);
  }
  allocatorSortInOrder(order_);
  size_t left = order_.size();
  for (const auto& [max, index] : order_) {
    auto& [c, bps] = allocation_[index];
    // The last stream divides by 1, so it also receives the remainders of the earlier integer
    // divisions.
    const uint64_t extra = bitrate / left;
    uint64_t total = bps + extra;
    bitrate -= extra;
    const uint64_t cap = uint64_t{multiplier} * c->max_bitrate_bps;
    if (total > cap) {
      bitrate += total - cap;
      total = cap;
    }
    bps = allocatorSaturate(total);
    --left;
  }
}

// Shares by priority, filling streams that reach their maximum first. For 170000 at equal
// priority, with A at 30000 of 50000 and B at 100000 of 500000, A's share of 85000 exceeds its
// room of 20000, so it is filled; B takes the other 150000 and ends at 250000.
void BitrateAllocator::DistributeBitrateRelatively(uint64_t remaining_bitrate) {
  double remaining = static_cast<double>(remaining_bitrate);
  double priority_sum = 0;
  order_.clear();
  for (size_t i = 0; i < allocation_.size(); ++i) {
    const ObserverConfig& c = *allocation_[i].first;
    priority_sum += c.bitrate_priority;
    // Computed in double, since an unsigned difference would wrap if the maximum were below the
    // minimum.
    const double capacity = static_cast<double>(c.max_bitrate_bps) - static_cast<double>(c.min_bitrate_bps);
    // A stream of priority 0 comes last and takes only what is left.
    const double key =
        c.bitrate_priority > 0 ? std::max(capacity, 0.0) / c.bitrate_priority : std::numeric_limits<double>::infinity();
    order_.emplace_back(key, i);
  }
  allocatorSortInOrder(order_);
  size_t k = 0;
  for (; k < order_.size(); ++k) {
    auto& [c, bps] = allocation_[order_[k].second];
    const double capacity =
        std::max(static_cast<double>(c->max_bitrate_bps) - static_cast<double>(c->min_bitrate_bps), 0.0);
    // The order is by room per unit of priority, so once one stream cannot be filled, none after
    // it can, and the rest are shared proportionally.
    if (!(priority_sum > 0) || c->bitrate_priority / priority_sum * remaining < capacity) break;
    bps = allocatorSaturate(static_cast<uint64_t>(bps) + static_cast<uint64_t>(capacity));
    remaining -= capacity;
    // Summed again rather than subtracted: a huge priority beside small
    // ones would cancel the small ones out.
    priority_sum = 0;
    for (size_t j = k + 1; j < order_.size(); ++j) priority_sum += allocation_[order_[j].second].first->bitrate_priority;
  }
  for (; k < order_.size(); ++k) {
    auto& [c, bps] = allocation_[order_[k].second];
    // A priority sum of 0 gives a share of 0 in place of a division by zero.
    const double share = priority_sum > 0 ? c->bitrate_priority / priority_sum * remaining : 0.0;
    if (!(share > 0)) continue;
    bps = allocatorSaturate(static_cast<uint64_t>(bps) + static_cast<uint64_t>(std::min(share, 4294967295.0)));
  }
}

void BitrateAllocator::EnforceHighLowVideoRatio() {
  const ObserverConfig* high_config = FindByTrack(kMainVideoTrack);
  const ObserverConfig* low_config = FindByTrack(kLowVideoTrack);
  if (!high_config || !low_config) return;
  const uint32_t high = AllocationOf(*high_config);
  uint32_t& low = AllocationOf(*low_config);
  // The ratio is not enforced when both tracks have reached their maximums. Otherwise the low
  // track is cut: at a ratio of 2, 600000 and 400000 become 600000 and 300000. The 100000 taken
  // away is not given to another stream.
  if (high < high_config->max_bitrate_bps || low < low_config->max_bitrate_bps) {
    if (low > 0 && static_cast<double>(high) / static_cast<double>(low) < high_low_ratio_)
      low = static_cast<uint32_t>(static_cast<double>(high) / high_low_ratio_);
  }
}

// Adjusts the strategy's answer by what the peers can take. With min_target_limited set, a peer
// cap can only raise a rate: 500000 with a cap of 800000 becomes 800000. Without it the cap can
// only lower: 500000 with a cap of 300000 becomes 300000.
void BitrateAllocator::ApplyPeerTrackLimits(TrackRates& bitrate_map, NetworkParams& params) {
  const auto& limits = peer_limits_.Limits();
  for (const auto& [id, c] : configs_) {
    const uint8_t t = c.track();
    const auto limit = limits.find(t);
    if (limit == limits.end()) continue;
    const PeerTrackLimits::TrackLimit& l = limit->second;
    uint32_t& rate = bitrate_map[t];
    const uint32_t limit_rtt = static_cast<uint32_t>(std::max<int64_t>({last_rtt_ms_, l.rtt_ms, 0}));
    if (params.min_target_limited) {
      if (l.cap_bps > rate) {
        rate = l.cap_bps;
        // Loss and round-trip time follow the peer only when its cap takes effect; the other
        // branch adopts them in any case.
        track_fraction_loss_[t] = std::max(track_fraction_loss_[t], l.loss_255);
        track_rtt_ms_[t] = limit_rtt;
        if (t == kMainVideoTrack)
          params.encode_level = std::min<int32_t>(params.encode_level, static_cast<int32_t>(l.loss_grade));
      }
    } else {
      track_fraction_loss_[t] = std::max(track_fraction_loss_[t], l.loss_255);
      track_rtt_ms_[t] = limit_rtt;
      rate = std::min(rate, l.cap_bps);
    }
    if (t == kMainVideoTrack) {
      if (!params.peer_stats) params.peer_stats.emplace();
      params.peer_stats->last_output_bps = static_cast<int32_t>(std::min<uint32_t>(rate, INT32_MAX));
    }
  }
  // Runs last so that the ceiling from the bandwidth estimate also holds for rates raised above:
  // 800000 under a ceiling of 700000 ends at 700000.
  for (const auto& [track, cap] : track_caps_bps_) {
    const auto it = bitrate_map.find(track);
    if (it != bitrate_map.end()) it->second = std::min(it->second, cap);
  }
}

void BitrateAllocator::UpdateAllocationLimits() {
  uint64_t padding = 0;
  uint64_t min = 0;
  uint64_t max = 0;
  bool has_feedback = false;
  for (const auto& [id, c] : configs_) {
    if (!c.counts_in_limits) continue;
    if (!c.enforce_min_bitrate && c.allocated_bitrate_bps == 0) {
      // A paused stream asks for padding of at least the rate it needs to resume, not merely its
      // configured padding.
      padding += std::max(MinBitrateWithHysteresis(c), c.pad_up_bitrate_bps);
    } else {
      padding += c.pad_up_bitrate_bps;
    }
    if (c.enforce_min_bitrate) min += c.min_bitrate_bps;
    max += c.max_bitrate_bps;
    if (c.allocated_bitrate_bps > 0 && c.has_packet_feedback) has_feedback = true;
  }
  const uint32_t total_padding = allocatorSaturate(padding);
  const uint32_t total_min = allocatorSaturate(min);
  const uint32_t total_max = allocatorSaturate(max);
  // Returning here leaves limits_pending_ as it is, so an earlier change still waiting for
  // delivery is not lost.
  if (total_padding == total_padding_bps_ && total_min == total_min_bps_ && total_max == total_max_bps_ &&
      has_feedback == total_has_packet_feedback_)
    return;
  total_padding_bps_ = total_padding;
  total_min_bps_ = total_min;
  total_max_bps_ = total_max;
  total_has_packet_feedback_ = has_feedback;
  RTC_LOG(Verbose, "UpdateAllocationLimits : total_requested_min_bitrate: ", total_min,
          "bps, total_requested_padding_bitrate: ", total_padding, "bps, total_requested_max_bitrate: ", total_max,
          "bps");
  for (const auto& [id, c] : configs_)
    RTC_LOG(Info, "bitrate_observer_configs_: track_id ", c.track_id, " min ", c.min_bitrate_bps, " max ",
            c.max_bitrate_bps);
  // Without a limit observer nothing ever becomes pending, which is what keeps
  // DeliverPendingLimits from calling through a null pointer.
  limits_pending_ = limit_observer_ != nullptr;
}

// ---- threading ------------------------------------------------------------------

BitrateAllocator::Entry::Entry(BitrateAllocator& allocator) : allocator_(allocator) {
  allocator_.lock_.Enter();
  ++allocator_.entry_depth_;
}

BitrateAllocator::Entry::~Entry() {
  // Decided while the lock is still held, because another thread may change the depth as soon as
  // it is left. A nested Entry must not deliver, as the outer one still holds the lock.
  const bool outermost = --allocator_.entry_depth_ == 0;
  allocator_.lock_.Leave();
  if (outermost) allocator_.DeliverPendingLimits();
}

// The limit observer leads back into the congestion controller, whose
// observer path takes the transport controller's lock before it calls the
// allocator: told under the allocator's lock, two threads could wait on each
// other. So the totals go out after the lock is left, by one thread at a
// time, always the newest; a thread that finds another delivering leaves
// its totals to it.
void BitrateAllocator::DeliverPendingLimits() {
  for (;;) {
    bool expected = false;
    if (!delivering_limits_.compare_exchange_strong(expected, true)) return;
    for (;;) {
      uint32_t min = 0;
      uint32_t padding = 0;
      uint32_t max = 0;
      bool feedback = false;
      {
        rtc::CritScope guard(&lock_);
        // The totals are copied and the mark is cleared in one locked step, so a change made
        // during the call below sets the mark again and is picked up by the next turn.
        if (!limits_pending_) break;
        limits_pending_ = false;
        min = total_min_bps_;
        padding = total_padding_bps_;
        max = total_max_bps_;
        feedback = total_has_packet_feedback_;
      }
      // The observer may call back into the allocator: the inner Entry finds the delivery flag
      // taken and returns, and this loop sends its totals.
      limit_observer_->OnAllocationLimitsChanged(min, padding, max, feedback);
    }
    delivering_limits_.store(false);
    // Totals set while this thread held the flag but after its last look.
    rtc::CritScope guard(&lock_);
    // Another thread may have seen the flag taken and gone away just before it was cleared; going
    // round again keeps its totals from being stranded.
    if (!limits_pending_) return;
  }
}

}  // namespace webrtc
