#include "rtc/stats/rtc_stats_collector.h"

#include "rtc/call/call_timer.h"
#include "rtc/stats/call_statistics.h"

namespace zorva::rtc {

RtcStatsCollector::RtcStatsCollector(TimerFactory timers) : timers_(std::move(timers)) {
  if (!timers_) timers_ = makeMainQueueTimer;
}

RtcStatsCollector::~RtcStatsCollector() { stop(); }

void RtcStatsCollector::start() {
  if (timer_) return;
  timer_ = timers_([this] { collect(); }, kIntervalMs);
}

void RtcStatsCollector::stop() { timer_.reset(); }

void RtcStatsCollector::registerCallStatistics(CallStatistics* stats) {
  if (stats == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  calls_.try_emplace(stats);
}

void RtcStatsCollector::onCallEnded(const CallInfoSnapshot& snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  lastEndedCall_ = snapshot;
}

void RtcStatsCollector::onPeerOffline(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  lastOfflinePeer_ = uid;
}

std::optional<CallInfoSnapshot> RtcStatsCollector::lastEndedCall() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastEndedCall_;
}

std::optional<uint32_t> RtcStatsCollector::lastOfflinePeer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastOfflinePeer_;
}

void RtcStatsCollector::unregisterCallStatistics(CallStatistics* stats) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.erase(stats);
}

void RtcStatsCollector::collect() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [stats, entry] : calls_) {
    entry.previous = std::move(entry.latest);
    entry.latest = stats->takeCounters();
  }
}

size_t RtcStatsCollector::registeredCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

std::optional<std::pair<CallCounters, CallCounters>> RtcStatsCollector::sets(
    const CallStatistics* stats) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(stats);
  if (it == calls_.end()) return std::nullopt;
  return std::make_pair(it->second.previous, it->second.latest);
}

std::unique_ptr<IRtcStatsCollector> createRtcStatsCollector() {
  return std::make_unique<RtcStatsCollector>();
}

void installRtcStatsCollector() {
  RtcGlobals::setDefaultStatsCollectorFactory(&createRtcStatsCollector);
  RtcGlobals::instance().ensureStatsCollector();
}

}  // namespace zorva::rtc
