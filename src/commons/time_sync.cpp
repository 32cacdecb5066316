#include "commons/time_sync.h"

#include <cstdarg>
#include <cstdlib>

#include "base/log/log.h"
#include "commons/clock.h"

namespace zorva::commons {
namespace {

using ull = unsigned long long;

// Built-in round-trip limits of mode 0.
constexpr uint16_t kDefaultBestRttMs = 50;
constexpr uint16_t kDefaultMaxRttMs = 100;
constexpr uint16_t kDefaultAcceptableRttMs = 100;

constexpr int kVotesPerRound = 3;
// A sample whose server time is this far from the local estimate is dropped.
constexpr int64_t kPlausibleServerTimeMs = 5000;
// The weighted rtt grows by 1 ms every 2^15 ms since the last sync.
constexpr unsigned kRttAgeingShift = 15;
constexpr uint64_t kStableLogIntervalMs = 5000;
// Ageing beyond the acceptable rtt asks for a resync after this long since the
// last vote, or after the shorter time when far beyond it.
constexpr uint64_t kAgedResyncAfterMs = 10000;
constexpr int64_t kFarBeyondAcceptableMs = 50;
constexpr uint64_t kFarAgedResyncAfterMs = 3000;
// A bound this far above the best rtt that the weighted rtt exceeds asks for
// a resync.
constexpr int64_t kBoundSlackMs = 20;
// Link silence that makes the detector inactive / that counts as silence.
constexpr uint64_t kInactiveAfterMs = 4000;
constexpr uint64_t kSilenceFromMs = 20000;
// Wall against boot clock drift that counts as a jump.
constexpr int64_t kJumpToleranceMs = 49;

TimeJumpDetector& processJumpDetector() {
  static TimeJumpDetector detector;
  return detector;
}

}  // namespace

// ---- TimeJumpDetector ----

bool TimeJumpDetector::detectJump() {
  if ((flags & kJumped) != 0) return true;
  if (baselineBootMs == 0 || lastActivityMs == 0) return false;
  const int64_t sysDiff = static_cast<int64_t>(wallClockMs() - baselineWallMs);
  const int64_t bootDiff = static_cast<int64_t>(monotonicRawMs() - baselineBootMs);
  const int32_t drift = static_cast<int32_t>(static_cast<uint64_t>(sysDiff - bootDiff));
  if (std::llabs(static_cast<long long>(drift)) > kJumpToleranceMs) {
    if ((flags & kArmed) != 0) flags = kJumped;
    base::log(base::kLogInfo, "[timeSync] detect a time-jumping, sys_diff:%lld, boot_diff:%lld",
              static_cast<long long>(sysDiff), static_cast<long long>(bootDiff));
  }
  return (flags & kJumped) != 0;
}

// ---- TimeSync ----

TimeSync& TimeSync::instance() {
  static TimeSync sync;
  return sync;
}

int TimeSync::initialize(const TimeSyncConfig& config) {
  if (initialised_) {
    maxRttMs_ = config.maxRttMs;
    guardEnabled_ = config.guardEnabled;
    aliveTimeMs_ = config.aliveTimeMs;
    return 0;
  }
  if (config.mode != 0 && config.mode != 1) {
    base::log(base::kLogInfo, "[timeSync] initialize() failed, cannot recognize ntp mode %d",
              static_cast<int>(config.mode));
    return 5;
  }
  jumpDetector_ = &processJumpDetector();
  state_.store(kStateRequired);
  diffTime_ = 0;
  voteCount_ = 0;
  lastVoteTime_ = 0;
  mode_ = config.mode;
  syncIntervalMs_ = config.syncIntervalMs;
  guardEnabled_ = config.guardEnabled;
  aliveTimeMs_ = config.aliveTimeMs;
  if (config.mode == 0) {
    bestRttMs_ = kDefaultBestRttMs;
    maxRttMs_ = kDefaultMaxRttMs;
    acceptableRttMs_ = kDefaultAcceptableRttMs;
  } else {
    bestRttMs_ = config.bestRttMs;
    maxRttMs_ = config.maxRttMs;
    acceptableRttMs_ = config.acceptableRttMs;
  }
  initialised_ = true;
  return 0;
}

bool TimeSync::needsSync() const {
  const int32_t state = state_.load();
  return state == kStateKindlyRequired || state == kStateRequired;
}

uint32_t TimeSync::weightedRtt(uint64_t now) const {
  if (rtt_ == 0) return 0;
  return static_cast<uint32_t>(rtt_ + ((now - lastSyncTime_) >> kRttAgeingShift));
}

void TimeSync::rearmJumpDetector() {
  if (!guardEnabled_ || jumpDetector_ == nullptr) return;
  jumpDetector_->flags = TimeJumpDetector::kArmed;
  jumpDetector_->active = true;
  jumpDetector_->baselineBootMs = 0;
  jumpDetector_->baselineWallMs = 0;
  jumpDetector_->lastActivityMs = 0;
}

bool TimeSync::timeValidityCheck(uint64_t t1, uint64_t t2, int64_t limit) {
  const int64_t diff = static_cast<int64_t>(t1 - t2);
  // The magnitude as unsigned, so that INT64_MIN does not overflow.
  const uint64_t magnitude =
      diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
  if (limit > 0 && magnitude < static_cast<uint64_t>(limit)) return true;
  base::log(base::kLogInfo, "[timeSync] timeValidityCheck failed, t1 %llu, t2 %llu",
            static_cast<ull>(t1), static_cast<ull>(t2));
  return false;
}

int TimeSync::onTimeSyncResponse(const NtpSample* sample, int count) {
  const uint64_t now = monotonicRawMs();
  if (voteCount_ >= kVotesPerRound) {
    // A full round: this response only closes it, whatever it holds.
    const int32_t state = state_.load();
    if (state != kStateRequired && state != kStateKindlyRequired) return 2;
    finishVoting(now);
    return 0;
  }

  if (sample == nullptr || count != kNtpSampleTimestamps) return 1;
  const NtpSample& s = *sample;
  if (s.t1 < s.t0) {
    base::log(base::kLogInfo,
              "[timeSync] WARNING: Ntp packet with wrong timestamp T0:%llu, T1:%llu.",
              static_cast<ull>(s.t0), static_cast<ull>(s.t1));
  }
  // Unsigned arithmetic throughout; the halving is a logical shift.
  const uint64_t rtt = (s.t3 - s.t0) - (s.t2 - s.t1);
  const uint64_t offset = ((s.t1 - s.t0) + (s.t2 - s.t3)) >> 1;

  if (!timeValidityCheck(s.t1, now + offset, kPlausibleServerTimeMs)) return 2;

  if (rtt <= bestRttMs_) {
    diffTime_ = offset;
    rtt_ = static_cast<uint32_t>(rtt);
    lastSyncTime_ = now;
    state_.store(kStateSynced);
    votes_.clear();
    voteCount_ = 0;
    rearmJumpDetector();
    base::log(base::kLogInfo,
              "[timeSync] sync success, rtt %llu, choose diffTime: %llu, currentTs: %llu",
              static_cast<ull>(rtt), static_cast<ull>(offset), static_cast<ull>(now + diffTime_));
    return 0;
  }
  if (rtt < maxRttMs_) {
    votes_[rtt] = offset;
    ++voteCount_;
    base::log(base::kLogInfo, "[timeSync] voting with rtt: %llu, diffTime: %llu, votes: %d",
              static_cast<ull>(rtt), static_cast<ull>(offset), voteCount_);
    return 6;
  }
  base::log(base::kLogInfo, "[timeSync] get bad rtt packet: %llu, status %d, currentTs: %llu",
            static_cast<ull>(rtt), static_cast<int>(state_.load()),
            static_cast<ull>(now + diffTime_));
  return 6;
}

void TimeSync::finishVoting(uint64_t now) {
  if (!votes_.empty()) {
    const auto best = votes_.begin();
    if (state_.load() == kStateKindlyRequired && weightedRtt(now) < best->first) {
      base::log(base::kLogInfo, "[timeSync] voting completed, no update");
    } else {
      diffTime_ = best->second;
      rtt_ = static_cast<uint32_t>(best->first);
      lastSyncTime_ = now;
      base::log(base::kLogInfo,
                "[timeSync] voting completed, choose diffTime: %llu, currentTs: %llu",
                static_cast<ull>(diffTime_), static_cast<ull>(now + diffTime_));
    }
  }
  state_.store(kStateSynced);
  rearmJumpDetector();
  votes_.clear();
  voteCount_ = 0;
  lastVoteTime_ = now;
}

int TimeSync::getStableNTP(uint64_t& timeMs, uint32_t* rtt, uint32_t* weightedRttOut,
                           int64_t boundMs) {
  const uint64_t now = monotonicRawMs();
  if (!initialised_) return 5;
  if (state_.load() == kStateRequired) return 2;

  timeMs = 0;
  const uint32_t weighted = weightedRtt(now);
  if (rtt != nullptr) *rtt = rtt_;
  if (weightedRttOut != nullptr) *weightedRttOut = weighted;

  TimeJumpDetector* detector = jumpDetector_;
  if (guardEnabled_ && state_.load() == kStateSynced && detector != nullptr && !detector->active &&
      (detector->detectJump() || static_cast<uint64_t>(aliveTimeMs_) < detector->silenceMs)) {
    base::log(base::kLogInfo, "[timeSync] time-sync is required.");
    state_.store(kStateRequired);
    return 2;
  }

  if (boundMs > 0 && static_cast<int64_t>(weighted) > boundMs) {
    timeMs = 0;
    if (state_.load() == kStateSynced && boundMs > bestRttMs_ + kBoundSlackMs) {
      base::log(base::kLogInfo, "[timeSync] time-sync is kindly required.");
      state_.store(kStateKindlyRequired);
    }
    return 7;
  }

  timeMs = now + diffTime_;
  if (lastStableLogMs_ == 0 || now - lastStableLogMs_ >= kStableLogIntervalMs) {
    lastStableLogMs_ = now;
    base::log(base::kLogInfo,
              "[timeSync] getStableNTP, rtt_w: %u, diffTime: %llu, bootTime: %llu, currentTs: %llu",
              weighted, static_cast<ull>(diffTime_), static_cast<ull>(now),
              static_cast<ull>(timeMs));
  }

  if (state_.load() == kStateSynced) {
    // Written as a difference so that a huge interval cannot wrap.
    if (now - lastSyncTime_ > syncIntervalMs_) state_.store(kStateKindlyRequired);
    const uint64_t elapsed = now - lastVoteTime_;
    const int64_t beyond = static_cast<int64_t>(weighted) - static_cast<int64_t>(acceptableRttMs_);
    if ((beyond > 0 && elapsed > kAgedResyncAfterMs) ||
        (beyond > kFarBeyondAcceptableMs && elapsed > kFarAgedResyncAfterMs)) {
      state_.store(kStateKindlyRequired);
      base::log(base::kLogInfo,
                "[timeSync] time-sync is kindly required since its away from acceptable rtt %d "
                "rtt_w %d elapsed time %llu.",
                static_cast<int>(acceptableRttMs_), static_cast<int>(weighted),
                static_cast<ull>(elapsed));
    }
  }
  return 0;
}

void TimeSync::updateJumpBaseline(bool activity) {
  TimeJumpDetector* detector = jumpDetector_;
  if (!initialised_ || !guardEnabled_ || detector == nullptr) return;
  const uint64_t boot = monotonicRawMs();
  if (activity) {
    detector->lastActivityMs = boot;
    return;
  }
  if (detector->baselineBootMs != 0 && detector->lastActivityMs != 0) {
    const uint64_t gap = boot - detector->lastActivityMs;
    detector->silenceMs = gap >= kSilenceFromMs ? gap : 0;
    if (gap > kInactiveAfterMs) detector->active = false;
  }
  // While inactive, a detected jump keeps the old baseline so that the guard
  // still sees it.
  if (detector->active || !detector->detectJump()) {
    detector->baselineWallMs = wallClockMs();
    detector->baselineBootMs = boot;
  }
}

void TimeSync::resetForTest() {
  mode_ = 0;
  syncIntervalMs_ = 0;
  bestRttMs_ = 0;
  maxRttMs_ = 0;
  acceptableRttMs_ = 0;
  guardEnabled_ = false;
  aliveTimeMs_ = 0;
  diffTime_ = 0;
  lastSyncTime_ = 0;
  lastVoteTime_ = 0;
  rtt_ = 0;
  initialised_ = false;
  votes_.clear();
  voteCount_ = 0;
  jumpDetector_ = nullptr;
  lastStableLogMs_ = 0;
  state_.store(kStateRequired);
  processJumpDetector() = TimeJumpDetector{};
}

uint64_t getNtpTimeMs() {
  uint64_t timeMs = 0;
  TimeSync::instance().getStableNTP(timeMs, nullptr, nullptr, -1);
  return timeMs == 0 ? 0 : timeMs + kNtpEpochOffsetMs;
}

}  // namespace zorva::commons
