/*
 * Splits a total bitrate among track kinds that each have a minimum and a maximum. The simple path
 * answers each kind by a fixed rule; the priority path settles the clear cases, reserves the audio
 * share, spreads the rest and may then shift bitrate between the two video kinds. A strategy
 * adapter lets the webrtc call use the allocator. The audio cap, the priority working set and the
 * log time persist between calls without a lock, so calls on one allocator must not overlap.
 */
#include "audio/bitrate_allocator.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <map>
#include <vector>

#include "base/log/log.h"
#include "webrtc/call/bitrate_allocator.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

// The share is later multiplied and cast to an unsigned integer, which is undefined for NaN,
// infinity or a negative result; such shares become 0.
BitrateAllocationConfig sanitised(BitrateAllocationConfig config) {
  if (!std::isfinite(config.audio_share) || config.audio_share < 0) config.audio_share = 0;
  if (!std::isfinite(config.video_threshold)) config.video_threshold = 0.9;
  return config;
}

// Lowers a minimum above its maximum, so {500, 300} becomes {300, 300}. Without this, max - min in
// fill would wrap.
BitrateConstraint ordered(BitrateConstraint c) {
  if (c.min > c.max) c.min = c.max;
  return c;
}

uint32_t toU32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

class AllocatorStrategy final : public webrtc::BitrateAllocationStrategy {
 public:
  explicit AllocatorStrategy(const BitrateAllocationConfig& config) : allocator_(config) {}

  webrtc::TrackRates AllocateBitrates(uint32_t target_bps, const webrtc::TrackConfigs& tracks,
                                      uint8_t hard_caps) override {
    BitrateConstraints constraints;
    for (const auto& [track, config] : tracks) {
      // A track with a null config takes no part in the split and gets rate 0 in the loop below.
      if (config != nullptr) constraints[track] = {config->min_bitrate_bps, config->max_bitrate_bps};
    }
    const BitrateAllocation allocation = allocator_.Allocate(target_bps, constraints, hard_caps != 0);
    // The call stops the process on an answer that misses one of its
    // tracks.
    webrtc::TrackRates rates;
    for (const auto& [track, config] : tracks) {
      const auto found = allocation.find(track);
      rates[track] = found != allocation.end() ? found->second : 0;
    }
    return rates;
  }

 private:
  BitrateAllocator allocator_;
};

}  // namespace

// The working set of one priority allocation; sums are 64-bit so that
// constraints near UINT32_MAX cannot wrap.
class BitrateAllocator::PriorityCore {
 public:
  struct Entry {
    uint8_t kind = 0;
    uint64_t max = 0;
    uint64_t min = 0;
    uint64_t allocated = 0;
    bool done = false;
  };

  explicit PriorityCore(double audioShare) : share_(audioShare) {}

  void fill(const BitrateConstraints& constraints) {
    entries_.clear();
    for (const auto& [kind, raw] : constraints) {
      const BitrateConstraint c = ordered(raw);
      entries_[kind] = Entry{kind, c.max, c.min, 0, false};
    }
    order_.clear();
    // order_ holds pointers into entries_. std::map nodes do not move, so they stay valid until
    // the next fill, which rebuilds both.
    for (auto& [kind, entry] : entries_) order_.emplace(entry.max - entry.min, &entry);
  }

  // Settles every open entry at its max or min when the total allows no
  // choice; false when it does.
  bool minMax(uint64_t total) {
    // Settled entries are left out, so a second call after reserveAudio weighs only the others
    // against the rest. With minimums 100 and 200 and maximums 300 and 600, a total of 900 or more
    // gives the maximums, and 300 or less the minimums, even if these exceed the total.
    uint64_t sumMin = 0, sumMax = 0;
    for (auto& [kind, e] : entries_) {
      if (e.done) continue;
      sumMin += e.min;
      sumMax += e.max;
    }
    if (total >= sumMax) {
      for (auto& [kind, e] : entries_) {
        if (!e.done) e.allocated = e.max, e.done = true;
      }
      return true;
    }
    if (total <= sumMin) {
      for (auto& [kind, e] : entries_) {
        if (!e.done) e.allocated = e.min, e.done = true;
      }
      return true;
    }
    return false;
  }

  // Gives kind 1 its share and returns what is left of `total`.
  uint64_t reserveAudio(uint64_t total) {
    // Runs only after minMax returned false, so every entry is still open and the sums below
    // include audio; the subtractions of a.min and a.max rely on that.
    auto audio = entries_.find(kAudio);
    if (audio == entries_.end()) return total;
    Entry& a = audio->second;
    uint64_t sumMin = 0, sumMax = 0;
    for (auto& [kind, e] : entries_) {
      if (e.done) continue;
      sumMin += e.min;
      sumMax += e.max;
    }
    uint64_t cap = total;
    if (entries_.count(kVideo) != 0) {
      // The share is relative to the rest, not to the total: 0.25 with a total of 1000 gives 0.25
      // / 1.25 * 1000 = 200. From 90% of the summed maximums upwards, audio may have its own
      // maximum.
      const uint64_t shared = total >= 0.9 * static_cast<double>(sumMax)
                                  ? a.max
                                  : static_cast<uint64_t>(share_ / (1.0 + share_) * static_cast<double>(total));
      cap = std::min(a.max, shared);
    }
    const uint64_t othersMin = sumMin - a.min;
    // Audio gives way to the other minimums: with a total of 1000, others needing 900 and a cap of
    // 200, it gets 100.
    uint64_t r = othersMin + cap <= total ? cap : (total > othersMin ? total - othersMin : 0);
    const uint64_t othersMax = sumMax - a.max;
    // Audio takes what the others cannot use. With a total of 600, a share of 120 and the others'
    // maximum at 300, it rises to 300, subject to its own maximum.
    if (r + othersMax < total) r = total - othersMax;
    r = std::min(r, a.max);
    a.allocated = r;
    a.done = true;
    return total - std::min(r, total);
  }

  void distribute(uint64_t total) {
    uint64_t sumMin = 0, n = 0;
    for (auto& [kind, e] : entries_) {
      if (e.done) continue;
      sumMin += e.min;
      ++n;
    }
    uint64_t remainder = total > sumMin ? total - sumMin : 0;
    // Narrow spreads go first, so what they cannot take passes to wider ones. For a total of 1000
    // with {100, 200} and {200, 2000}, the remainder is 700: the first is offered 450 and keeps
    // 200, the remainder becomes 600, and the second gets 800.
    for (auto& [spread, e] : order_) {
      if (e->done || n == 0) continue;
      const uint64_t share = e->min + remainder / n;
      e->allocated = std::min(share, e->max);
      e->done = true;
      // Adding the minimum before subtracting keeps the unsigned value from wrapping, as the
      // allocation never exceeds minimum plus remainder.
      remainder = remainder + e->min - e->allocated;
      --n;
    }
  }

  const std::map<uint8_t, Entry>& entries() const { return entries_; }

 private:
  const double share_;
  std::map<uint8_t, Entry> entries_;
  std::multimap<uint64_t, Entry*> order_;  // smaller spreads first
};

BitrateAllocator::BitrateAllocator(const BitrateAllocationConfig& config) : config_(sanitised(config)) {}

BitrateAllocator::~BitrateAllocator() = default;

BitrateAllocation BitrateAllocator::Allocate(uint32_t total, const BitrateConstraints& constraints,
                                             bool preferSimple) {
  if (!config_.use_priority || preferSimple) return allocateSimple(total, constraints);
  return allocatePriority(total, constraints);
}

BitrateAllocation BitrateAllocator::allocateSimple(uint32_t total, const BitrateConstraints& constraints) {
  BitrateAllocation result;
  for (const auto& [kind, raw] : constraints) {
    const BitrateConstraint c = ordered(raw);
    switch (kind) {
      case kVideo:
        result[kind] = std::min(c.max, total);
        if (config_.cap_audio_by_video) {
          // Zero means no cap. With a maximum of 1000, threshold 0.9 and share 0.25, a total of
          // 800 caps audio at 200 and a total of 950 lifts the cap. The value is a member, so
          // audio visited before video uses the one left by the previous call.
          audio_cap_ = static_cast<double>(total) >= static_cast<double>(c.max) * config_.video_threshold
                           ? 0
                           : toU32(static_cast<uint64_t>(config_.audio_share * static_cast<double>(total)));
        }
        break;
      case kAudio:
        if (config_.audio_at_max) {
          result[kind] = c.max;
        } else if (config_.audio_takes_total) {
          result[kind] = total;
        } else {
          result[kind] = (audio_cap_ != 0 && audio_cap_ < c.max) ? audio_cap_ : c.max;
        }
        break;
      case kVideoLow:
        // Given in full whatever the total is, so the simple results can add up to more than the
        // total.
        result[kind] = c.max;
        break;
      default:
        break;
    }
  }
  return result;
}

BitrateAllocation BitrateAllocator::allocatePriority(uint32_t total, const BitrateConstraints& constraints) {
  if (!core_) core_ = std::make_unique<PriorityCore>(config_.audio_share);
  core_->fill(constraints);
  if (!core_->minMax(total)) {
    const uint64_t rest = core_->reserveAudio(total);
    // The rest may now cover all remaining maximums or only the minimums; distribute handles just
    // the range between.
    if (!core_->minMax(rest)) core_->distribute(rest);
  }
  BitrateAllocation result;
  result.max_load_factor(1.0f);
  for (const auto& [kind, raw] : constraints) {
    const auto found = core_->entries().find(kind);
    result[kind] = found != core_->entries().end() && found->second.done ? toU32(found->second.allocated) : 0;
  }
  if (config_.keep_ratio) keepRatio(result, constraints);

  const int64_t now = static_cast<int64_t>(xpal_tick_now());
  // Logs the first allocation, then at most one per interval; the copy into a std::map prints the
  // kinds in ascending order.
  if (!logged_ || now - last_log_ms_ > kLogIntervalMs) {
    std::map<uint8_t, uint32_t> sorted(result.begin(), result.end());
    for (const auto& [kind, bitrate] : sorted) {
      base::log(base::kLogDebug, "bitrate allocate <type:%d, bitrate:%u>, total:%u, nows:%" PRId64, kind, bitrate,
                total, now);
    }
    logged_ = true;
    last_log_ms_ = now;
  }
  return result;
}

// Moves bitrate from kVideoLow to kVideo while keeping their sum. With 300 each and min_ratio 2,
// the sum of 600 splits into 400 and 200.
void BitrateAllocator::keepRatio(BitrateAllocation& result, const BitrateConstraints& constraints) const {
  const auto a2 = result.find(kVideo);
  const auto a3 = result.find(kVideoLow);
  if (a2 == result.end() || a3 == result.end() || a2->second == 0 || a3->second == 0) return;
  // Written as a negation so that a NaN ratio is turned away too.
  if (!(config_.min_ratio > 0.0f)) return;
  if (static_cast<double>(a2->second) / a3->second >= config_.min_ratio) return;
  const uint64_t sum = uint64_t{a2->second} + a3->second;
  uint64_t new3 = static_cast<uint64_t>(static_cast<double>(sum) / (config_.min_ratio + 1.0));
  const auto c3 = constraints.find(kVideoLow);
  // The low stream's minimum beats the ratio: a minimum of 250 in that example gives 350 and 250.
  if (c3 != constraints.end()) new3 = std::max<uint64_t>(new3, ordered(c3->second).min);
  new3 = std::min(new3, sum);
  uint64_t new2 = sum - new3;
  const auto c2 = constraints.find(kVideo);
  // Applied last, so kVideo's maximum beats the ratio as well, and the excess goes back to
  // kVideoLow.
  if (c2 != constraints.end() && new2 > ordered(c2->second).max) {
    new2 = ordered(c2->second).max;
    new3 = sum - new2;
  }
  a2->second = toU32(new2);
  a3->second = toU32(new3);
}

// Each strategy owns its own allocator, so the audio cap and log timing are not shared between
// strategies.
std::unique_ptr<webrtc::BitrateAllocationStrategy> makeBitrateAllocationStrategy(
    const BitrateAllocationConfig& config) {
  return std::make_unique<AllocatorStrategy>(config);
}

}  // namespace zorva::audio
