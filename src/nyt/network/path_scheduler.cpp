#include "nyt/network/path_scheduler.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "nyt/base/logging.h"
#include "nyt/network/path.h"
#include "nyt/network/path_stats.h"

namespace zorva::nyt {

PathScheduler::PathScheduler(const std::map<uint8_t, Path*>& paths, std::function<std::string()> prefix)
    : paths_(paths), prefix_(std::move(prefix)) {}

uint8_t PathScheduler::IdOf(const Path* path) { return path->path_id().value_or(Path::kNoPathId); }

bool PathScheduler::InPathSet(uint8_t id) const {
  for (const auto& [key, path] : paths_) {
    if (IdOf(path) == id) return true;
  }
  return false;
}

bool PathScheduler::link_quality_probing(const Path* path) const { return link_quality_.count(IdOf(path)) != 0; }
bool PathScheduler::aliveness_probing(const Path* path) const { return aliveness_.count(IdOf(path)) != 0; }

std::string PathScheduler::Describe(const Path* path) const {
  std::ostringstream out;
  const PathStats& stats = path->GetStats();
  out << path->GetLocalEndpoint().ToString() << "->" << path->GetRemoteEndpoint().ToString()
      << ", predict transfer time: " << path->predicted_expiry() / 1000
      << "ms, rtt : " << path->rtt().SmoothedOrInitialRtt() / 1000 << "ms, loss " << stats.link_loss_ratio.value_or(0.0f);
  return out.str();
}

void PathScheduler::Refresh(int64_t now) {
  last_refresh_ = now;
  RebuildCandidates();
  SelectBestPath(now);
}

void PathScheduler::OnTick(int64_t now) {
  if (last_refresh_ <= 0 || now >= last_refresh_ + kRefreshInterval) Refresh(now);
}

void PathScheduler::OnPathAdded(int64_t now, Path* path) {
  StartLinkQualityProbing(path, now, kProbeMaxRate, kProbeMinRate);
  Refresh(now);
}

void PathScheduler::StartAlivenessProbing(Path* path, int64_t now, bool tlp) {
  StopLinkQualityProbing(path, now);
  if (aliveness_.emplace(IdOf(path), now).second) {
    NYT_LOG(1) << prefix_() << " start aliveness probing, tlp " << tlp << ", now " << now << ", ack stuck "
               << path->unresponsive();
  }
  if (candidates_.size() > 1) SelectBestPath(now);
}

void PathScheduler::StopAlivenessProbing(Path* path, int64_t now, uint8_t mode) {
  if (aliveness_.count(IdOf(path)) == 0) return;
  NYT_LOG(1) << prefix_() << " stop aliveness probing ->" << static_cast<int>(mode);
  StartLinkQualityProbing(path, now, kProbeMaxRate, kProbeMinRate);
}

void PathScheduler::OnAckStuck(Path* path, int64_t now, bool stuck) {
  NYT_LOG(1) << prefix_() << " ack stuck " << stuck << ", now " << now << ", tlp "
             << (path->retransmission().consecutive_timeouts() > 1) << " predict " << path->predicted_expiry()
             << ", rtt " << path->rtt().SmoothedOrInitialRtt() / 1000 << ", loss " << path->GetStats().link_loss_ratio.value_or(0.0f);
  if (!candidates_.empty()) SelectBestPath(now);
}

void PathScheduler::SetBestPathPaddingRate(int64_t min_rate, int64_t max_rate) {
  best_min_ = min_rate;
  best_max_ = max_rate;
  if (best_ != nullptr) best_->SetPaddingRate(min_rate, max_rate);
}

void PathScheduler::RebuildCandidates() {
  candidates_.clear();
  for (const auto& [key, path] : paths_) candidates_.push_back(path);
  for (auto it = link_quality_.begin(); it != link_quality_.end();) {
    it = InPathSet(it->first) ? std::next(it) : link_quality_.erase(it);
  }
  for (auto it = aliveness_.begin(); it != aliveness_.end();) {
    it = InPathSet(it->first) ? std::next(it) : aliveness_.erase(it);
  }
  bool best_present = false;
  for (Path* p : candidates_) best_present |= p == best_;
  if (!best_present) best_ = nullptr;
}

void PathScheduler::SelectBestPath(int64_t now) {
  for (auto it = link_quality_.begin(); it != link_quality_.end();) {
    Path* path = nullptr;
    for (const auto& [key, p] : paths_) {
      if (IdOf(p) == it->first) path = p;
    }
    if (path == nullptr) {
      it = link_quality_.erase(it);
    } else if (now < it->second + kLinkQualityDuration) {
      ++it;
    } else {
      ++it;
      StopLinkQualityProbing(path, now);
    }
  }
  if (candidates_.empty()) return;
  auto score = [this](const Path* p) {
    return (p->state() == Path::kActive ? 8 : 0) | (aliveness_.count(IdOf(p)) == 0 ? 4 : 0) |
           (!p->unresponsive() ? 2 : 0) | (link_quality_.count(IdOf(p)) == 0 ? 1 : 0);
  };
  std::sort(candidates_.begin(), candidates_.end(), [&](const Path* a, const Path* b) {
    const int sa = score(a);
    const int sb = score(b);
    if (sa != sb) return sa > sb;
    return a->predicted_expiry() < b->predicted_expiry();
  });
  Path* old = best_;
  best_ = candidates_.front();
  if (best_ != old) {
    NYT_LOG(1) << prefix_() << now << " switch best path to " << Describe(best_);
    if (old != nullptr) {
      const double tenth = 0.1 * static_cast<double>(old->GetStats().retransmittable_sent_bitrate);
      const int64_t rate = std::min<int64_t>(std::llround(tenth), kReplacedMaxRate);
      if (aliveness_.count(IdOf(old)) == 0) {
        StartLinkQualityProbing(old, now, std::max<int64_t>(rate, kProbeMaxRate), kProbeMinRate);
      }
    }
    StopLinkQualityProbing(best_, now);
  }
  best_->SetPaddingRate(best_min_, best_max_);
}

void PathScheduler::StartLinkQualityProbing(Path* path, int64_t now, int64_t max_rate, int64_t min_rate) {
  NYT_LOG(1) << prefix_() << now << " start link quality probing " << Describe(path);
  link_quality_[IdOf(path)] = now;
  aliveness_.erase(IdOf(path));
  path->SetPaddingRate(min_rate, max_rate);
}

void PathScheduler::StopLinkQualityProbing(Path* path, int64_t now) {
  if (link_quality_.erase(IdOf(path)) != 0) {
    NYT_LOG(1) << prefix_() << now << " stop link quality probing " << Describe(path);
  }
  path->SetPaddingRate(0, 0);
}

}  // namespace zorva::nyt
