/*
 * Probes for bandwidth in rounds of clusters with rising target rates, and combines the probing of
 * several controllers into one rate. A round starts in OnTick, which queues and activates the
 * first cluster; sent packets are tied to that cluster, and their acknowledgements feed the shared
 * estimator. Once a cluster is fully acknowledged, the controller either queues a faster one or
 * ends the round, and CompleteInterProbe schedules the next round or turns probing off.
 * ProbeControllerSet owns the controllers, passes packet events and ticks to them, and reports the
 * highest rate now being sent. A scheduled time of 0 means that nothing is scheduled.
 */
#include "nyt/network/probe_controller.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/path_stats.h"

namespace zorva::nyt {

ProbeController::ProbeController(ProbeControllerDelegate* delegate, RandomSource* random,
                                 const ProbeSendAlgorithm* send_algorithm, const PathStats* stats,
                                 ProbeBandwidthEstimator& estimator, uint16_t id, int64_t now)
    : delegate_(delegate),
      random_(random),
      send_algorithm_(send_algorithm),
      stats_(stats),
      next_inter_probe_time_(now),
      queue_(this),
      estimator_(estimator),
      id_(id) {}

int64_t ProbeController::window() const {
  const double intra = static_cast<double>(max_intra_count_) * static_cast<double>(intra_interval_);
  // The product is formed in floating point because a large count times the interval can exceed 64
  // bits. Converting a double outside the int64_t range is undefined, so values from 9.2e18 up
  // become INT64_MAX first.
  const int64_t intra_total = intra >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(intra);
  return std::max(intra_total, inter_interval_);
}

void ProbeController::WindowMaybeChanged(int64_t old_window) {
  const int64_t w = window();
  if (w != old_window && delegate_ != nullptr) delegate_->OnWindowChanged(this, old_window, w);
}

void ProbeController::SetIntraProbeInterval(int64_t t) {
  const int64_t old = window();
  intra_interval_ = t;
  WindowMaybeChanged(old);
}

void ProbeController::SetInterProbeInterval(int64_t t) {
  const int64_t old = window();
  inter_interval_ = t;
  WindowMaybeChanged(old);
}

void ProbeController::SetProbeBandwidth(int64_t max, int64_t min, int64_t initial) {
  if (max != 0) {
    max_bandwidth_ = std::max(max, kMinProbeBandwidth);
    // The minimum is first capped by the maximum and then raised to the floor, so min <= max holds
    // whatever the caller passes. The initial rate is stored as given and clamped in
    // StartInterProbe.
    min_bandwidth_ = std::max(std::min(min, max_bandwidth_), kMinProbeBandwidth);
    initial_bandwidth_ = initial;
    // Reaching 90 percent of the maximum ends a round early: for 10000000 bit/s the threshold is
    // 9000000.
    success_threshold_ = std::llround(0.9 * static_cast<double>(max_bandwidth_));
    NYT_LOG(0) << "[probe controller:" << static_cast<const void*>(this) << "] "
               << "set probe bandwidth : (max, min, initial) = ( " << max_bandwidth_ << " , " << min_bandwidth_
               << " , " << std::max(min_bandwidth_, std::min(max, initial)) << " ) intra probe interval: "
               << intra_interval_ / 1000 << "ms, inter probe interval: " << inter_interval_ / 1000
               << "ms, max intra probe count: " << max_intra_count_ << ", max inter probe count: " << max_inter_count_
               << ", final_probing_succcess_threshold: " << success_threshold_
               << ", next_intra_probe_exponential_scale: " << scale_;
    return;
  }
  if (max_bandwidth_ == 0) return;
  // A maximum of 0 is the off switch that OnTick and IsProbing test. Reset leaves the two
  // scheduled times alone, so they are cleared separately below.
  max_bandwidth_ = min_bandwidth_ = initial_bandwidth_ = 0;
  success_threshold_ = 0;
  Reset();
  next_intra_probe_time_ = 0;
  next_inter_probe_time_ = 0;
}

bool ProbeController::ProbingAllowed() const {
  if (send_algorithm_ == nullptr) return true;
  if (send_algorithm_->InSlowStart() && !allow_in_slow_start_) return false;
  if (stats_ != nullptr && stats_->bw_in_limit) return false;
  return send_algorithm_->AllowsProbing();
}

bool ProbeController::IsProbing() const { return max_bandwidth_ != 0 && queue_.active() && !queue_.empty(); }

void ProbeController::Reset() {
  // Read before the queue is cleared, since clearing also drops the active flag. The delegate is
  // told last, because ProbeControllerSet answers by reading this queue to work out the rate
  // again.
  const bool was_sending = queue_.active();
  min_bandwidth_to_probe_further_ = 0;
  clusters_in_flight_.clear();
  packet_clusters_.Clear();
  queue_.Clear();
  intra_count_ = 0;
  probing_ = false;
  estimate_max_ = Int64WindowedMaxFilter(30000000, 0);
  if (was_sending && delegate_ != nullptr) delegate_->OnProbingInactive(this);
}

void ProbeController::OnTick(int64_t now) {
  if (max_bandwidth_ == 0) return;
  // Timeouts are checked at most once a second, and only after a round has been started.
  if (probe_start_time_ != 0 && now - last_timeout_check_ >= 1000000) {
    last_timeout_check_ = now;
    queue_.Expire(now);
    for (auto it = clusters_in_flight_.begin(); it != clusters_in_flight_.end();) {
      if (it->second.cluster.start_time < now - cluster_timeout_) {
        // The packet entries go along with their cluster, so a later acknowledgement finds no
        // record and is ignored.
        ForgetPackets(it->first);
        it = clusters_in_flight_.erase(it);
      } else {
        ++it;
      }
    }
    // Nothing in flight or queued while a round is open means that its clusters timed out, or that
    // the last one measured too little for OnPacketAcked to queue another. The round then ends
    // with the best rate seen.
    if (clusters_in_flight_.empty() && queue_.empty() && probing_) {
      NYT_LOG(0) << "fail to access target bandwidth! max_bandwidth_in_inter_probe_ is " << estimate_max_.GetBest();
      CompleteInterProbe(now, estimate_max_.GetBest());
    }
  }
  // The maximum is tested again because CompleteInterProbe above may just have turned probing off.
  // If probing is not allowed now, the time stays set and later ticks try again.
  if (max_bandwidth_ != 0 && next_inter_probe_time_ != 0 && now >= next_inter_probe_time_ && ProbingAllowed()) {
    // Cleared before the call, because StartInterProbe may schedule a new time that must survive.
    next_inter_probe_time_ = 0;
    StartInterProbe(now);
  }
  if (max_bandwidth_ != 0 && next_intra_probe_time_ != 0 && now >= next_intra_probe_time_ && ProbingAllowed()) {
    next_intra_probe_time_ = 0;
    ActivateNext(now);
  }
}

void ProbeController::ForgetPackets(uint32_t id) {
  if (packet_clusters_.Empty()) return;
  // The end is fixed before the walk, since removing entries can change the queue's own last
  // number. Numbers without an entry give null and are skipped.
  const PacketNumber last = packet_clusters_.LastNumber();
  for (PacketNumber p = packet_clusters_.FirstNumber(); !packet_clusters_.Empty(); p = p.Next()) {
    const uint32_t* v = packet_clusters_.Get(p);
    if (v != nullptr && *v == id) packet_clusters_.Remove(p);
    if (p == last) break;
  }
}

void ProbeController::StartInterProbe(int64_t now) {
  const int64_t bwe = send_algorithm_ != nullptr ? send_algorithm_->BandwidthEstimate(now) : 0;
  NYT_LOG(0) << "on start inter probe" << ", estimated_bandwidth: " << bwe
             << ", min_bandwidth_to_probe_further: " << min_bandwidth_to_probe_further_
             << ", last_estimated_bandwidth_interprobe: " << estimate_max_.GetBest();
  // An unfinished round is left to run; its completion schedules the next one.
  if (!queue_.empty() || probing_) return;
  Reset();
  if (start_from_estimate_ && send_algorithm_ != nullptr) {
    // The connection already reaches the target, so this round is skipped and tried again after a
    // randomised interval, without counting towards the limit on rounds.
    if (bwe >= max_bandwidth_) {
      NYT_LOG(0) << "no need to probe anymore, pacing rate: " << bwe << ", max probe bandwidth: " << max_bandwidth_;
      uint32_t r = 0;
      if (random_ != nullptr) random_->RandBytes(&r, sizeof(r));
      const double factor = random_ != nullptr ? 0.9 + 0.2 * static_cast<double>(r % 100) / 100.0 : 1.0;
      next_inter_probe_time_ = now + std::llround(static_cast<double>(inter_interval_) * factor);
      return;
    }
    initial_bandwidth_ = bwe;
  }
  probe_start_time_ = now;
  // An initial rate of 0 means none was configured, and the current estimate takes its place
  // before clamping to the allowed range.
  const int64_t initial = initial_bandwidth_ != 0 ? initial_bandwidth_ : bwe;
  int64_t start = std::max(min_bandwidth_, std::min(max_bandwidth_, initial));
  const double steps = max_intra_count_ > 1 ? static_cast<double>(max_intra_count_ - 1) : 0.0;
  if (start > 0) {
    // Picks the factor that climbs from start to the maximum in the steps available. From 1000000
    // to 8000000 with 4 clusters there are 3 steps and the factor is 2, giving 1, 2, 4 and 8
    // Mbit/s if each cluster measures its target. A single cluster has no steps, and 1.0 avoids
    // dividing by zero.
    scale_ = steps > 0 ? std::pow(static_cast<double>(max_bandwidth_) / static_cast<double>(start), 1.0 / steps) : 1.0;
  } else {
    // Without a positive start, the factor already stored is applied backwards from the maximum.
    start = std::llround(static_cast<double>(max_bandwidth_) / std::pow(scale_, steps));
  }
  // Set after Reset, which clears it. From here on, acknowledgements can complete the round.
  probing_ = true;
  PushCluster(start, now);
  ActivateNext(now);
}

void ProbeController::PushCluster(int64_t rate, int64_t now) {
  rate = std::min(rate, max_bandwidth_);
  // The best measured rate has to exceed 70 percent of this target before a faster cluster
  // follows: 7000000 for a target of 10000000.
  min_bandwidth_to_probe_further_ = std::llround(0.7 * static_cast<double>(rate));
  NYT_LOG(0) << "push into sending queue: " << rate;
  queue_.Add(rate, ProbeClusterQueue::kClusterDuration, ProbeClusterQueue::kMinProbes,
             static_cast<uint32_t>(next_sequence_) | (static_cast<uint32_t>(id_) << 16), now);
  ++next_sequence_;
}

void ProbeController::ActivateNext(int64_t now) {
  // One cluster is sent at a time. Activate calls back into OnProbeActive before it returns.
  if (queue_.empty() || queue_.active()) return;
  queue_.Activate(now);
}

void ProbeController::OnProbeActive(const ProbeCluster& cluster) {
  // Keeps a copy, because the queue drops its own once sending ends while acknowledgements still
  // need the cluster's minimum bytes.
  clusters_in_flight_[cluster.id].cluster = cluster;
  NYT_LOG(0) << "on start intra probe, target " << cluster.bit_rate << ", estimated_bandwidth: "
             << estimate_max_.GetBest() << ", min_bandwidth_to_probe_further: " << min_bandwidth_to_probe_further_;
  if (delegate_ != nullptr) delegate_->OnProbingActive(this, cluster.bit_rate);
}

void ProbeController::OnProbeInactive(const ProbeCluster& cluster) {
  auto it = clusters_in_flight_.find(cluster.id);
  // Replaces the copy taken at activation with the final send counts. The lookup does not insert,
  // so a cluster already forgotten is not brought back.
  if (it != clusters_in_flight_.end()) it->second.cluster = cluster;
  NYT_LOG(0) << "on stop probe";
  if (delegate_ != nullptr) delegate_->OnProbingInactive(this);
}

void ProbeController::OnRetransmittablePacketSent(int64_t now, PacketNumber n, uint32_t bytes) {
  NYT_LOG(0) << "OnRetransmittablePacketSent no: " << n.ToString() << ", bytes: " << bytes;
  const ProbeCluster* front = queue_.front();
  if (!queue_.active() || front == nullptr) return;
  // The packet is recorded before the queue counts it, since it may be the one that finishes the
  // cluster; OnPacketSent then pops the entry that front points to. Only a packet the map accepted
  // adds to unacked.
  if (packet_clusters_.Emplace(n, front->id)) ++clusters_in_flight_[front->id].unacked;
  queue_.OnPacketSent(now, bytes);
}

void ProbeController::OnPacketAcked(int64_t now, PacketNumber n, uint32_t bytes, int64_t send_time,
                                    int64_t receive_time, bool in_flight) {
  if (clusters_in_flight_.empty() || !n.IsInitialized()) return;
  const uint32_t* recorded = packet_clusters_.Get(n);
  if (recorded == nullptr) return;
  // The id is copied out before Remove drops the entry it was read from. Removal also means that a
  // repeated acknowledgement is not counted twice.
  const uint32_t id = *recorded;
  packet_clusters_.Remove(n);
  auto it = clusters_in_flight_.find(id);
  if (it == clusters_in_flight_.end()) return;
  if (it->second.unacked > 0) --it->second.unacked;
  const int64_t estimate =
      estimator_.OnPacketAcked(id, it->second.cluster.min_bytes, send_time, receive_time, bytes, now, in_flight);
  NYT_LOG(0) << "OnPacketProcess no: " << n.ToString() << ", sent_time: " << send_time << ", recv time: " << receive_time
             << ", bwe: " << estimate;
  if (estimate != 0) {
    estimate_max_.Update(estimate, now);
    if (probing_ && estimate_max_.GetBest() >= success_threshold_) {
      CompleteInterProbe(now, estimate_max_.GetBest());
      // Completing the round calls Reset, which empties clusters_in_flight_, so the iterator must
      // not be used past this point.
      return;
    }
  }
  // The queue is checked as well, because every packet sent so far can be acknowledged while the
  // cluster is still sending more.
  if (it->second.unacked > 0 || queue_.active()) return;
  const int64_t maximum = estimate_max_.GetBest();
  NYT_LOG(0) << "on intra probe complete: " << maximum << ", further th: " << min_bandwidth_to_probe_further_;
  ++intra_count_;
  if (intra_count_ < max_intra_count_) {
    clusters_in_flight_.erase(it);
    if (maximum > min_bandwidth_to_probe_further_) {
      next_intra_probe_time_ = now + intra_interval_;
      // The next target grows from the measured rate, not from the last target: 3600000 measured
      // with a factor of 2 asks for 7200000. The cluster waits in the queue until the intra-probe
      // time passes, and its presence there keeps OnTick from ending the round.
      PushCluster(std::llround(static_cast<double>(maximum) * scale_), now);
    }
    return;
  }
  CompleteInterProbe(now, maximum);
}

void ProbeController::CompleteInterProbe(int64_t now, int64_t maximum) {
  // The result is passed in by value and reported first, as Reset wipes the windowed maximum it
  // came from.
  if (delegate_ != nullptr) delegate_->OnProbeEstimate(maximum);
  Reset();
  NYT_LOG(0) << "on inter probe complete, max bandwidth in inter probe: " << maximum
             << ", estimated bandwidth: " << estimator_.best_estimate();
  ++inter_count_;
  if (inter_count_ < max_inter_count_) {
    uint32_t r = 0;
    if (random_ != nullptr) random_->RandBytes(&r, sizeof(r));
    // The factor runs from 0.9 to 1.098, so a 10 s interval becomes 9 to 10.98 s. Without a random
    // source the interval is used unchanged.
    const double factor = random_ != nullptr ? 0.9 + 0.2 * static_cast<double>(r % 100) / 100.0 : 1.0;
    next_inter_probe_time_ = now + std::llround(static_cast<double>(inter_interval_) * factor);
    return;
  }
  NYT_LOG(1) << "on inter probe stopped, estimated bandwidth: " << estimator_.best_estimate();
  // The last allowed round turns this controller off. The set destroys it on a tick, once its
  // round count has reached the limit.
  SetProbeBandwidth(0, 0, 0);
}

// ---- ProbeControllerSet --------------------------------------------------------------

ProbeControllerSet::ProbeControllerSet(Delegate* delegate, const TransportClock& clock, RandomSource* random,
                                       const ProbeSendAlgorithm* send_algorithm, const PathStats* stats)
    : delegate_(delegate), clock_(clock), random_(random), send_algorithm_(send_algorithm), stats_(stats) {
  // Set here because RecomputeWindow leaves the estimator alone while the window is unchanged.
  estimator_.SetWindow(std::llround(2.5 * static_cast<double>(window_)));
}

ProbeControllerSet::~ProbeControllerSet() = default;

ProbeController* ProbeControllerSet::CreateProbeController() {
  controllers_.push_back(std::make_unique<ProbeController>(this, random_, send_algorithm_, stats_, estimator_,
                                                           next_id_++, clock_.Now()));
  // A new controller takes over the timeout given to the set earlier. The returned pointer is not
  // owning and is valid until DestroyProbeController.
  controllers_.back()->SetClusterTimeout(cluster_timeout_);
  RecomputeWindow();
  return controllers_.back().get();
}

void ProbeControllerSet::DestroyProbeController(ProbeController* controller) {
  // active_ holds raw pointers that RecomputeRate follows, so the controller has to leave it
  // before being deleted.
  active_.erase(std::remove(active_.begin(), active_.end(), controller), active_.end());
  controllers_.erase(std::remove_if(controllers_.begin(), controllers_.end(),
                                    [controller](const std::unique_ptr<ProbeController>& c) { return c.get() == controller; }),
                     controllers_.end());
  RecomputeWindow();
  RecomputeRate();
}

void ProbeControllerSet::SetSendAlgorithm(const ProbeSendAlgorithm* algorithm) {
  send_algorithm_ = algorithm;
  for (auto& c : controllers_) c->SetSendAlgorithm(algorithm);
}

void ProbeControllerSet::SetClusterTimeout(int64_t timeout) {
  cluster_timeout_ = timeout;
  estimator_.set_expiry(timeout);
  for (auto& c : controllers_) c->SetClusterTimeout(timeout);
}

void ProbeControllerSet::OnTick(int64_t now) {
  // Finished controllers are collected first, because destroying one inside the loop would
  // invalidate the iteration over controllers_. The delegate hears of each while the object still
  // exists.
  std::vector<ProbeController*> done;
  for (auto& c : controllers_) {
    c->OnTick(now);
    if (c->max_inter_count() != ProbeController::kUnlimited && c->inter_count() >= c->max_inter_count()) {
      done.push_back(c.get());
    }
  }
  for (ProbeController* c : done) {
    if (delegate_ != nullptr) delegate_->OnProbeDestroyed(c);
    DestroyProbeController(c);
  }
  estimator_.Expire(now);
}

void ProbeControllerSet::OnRetransmittablePacketSent(int64_t now, PacketNumber n, uint32_t bytes) {
  for (auto& c : controllers_) c->OnRetransmittablePacketSent(now, n, bytes);
}

void ProbeControllerSet::OnPacketAcked(int64_t now, PacketNumber n, uint32_t bytes, int64_t send_time,
                                       int64_t receive_time, bool in_flight) {
  for (auto& c : controllers_) {
    // Controllers between rounds or turned off have no use for acknowledgements. A probing one
    // ignores packets it did not record.
    if (c->probing() && c->max_bandwidth() != 0) c->OnPacketAcked(now, n, bytes, send_time, receive_time, in_flight);
  }
}

void ProbeControllerSet::OnProbingActive(ProbeController* controller, int64_t) {
  if (std::find(active_.begin(), active_.end(), controller) == active_.end()) active_.push_back(controller);
  RecomputeRate();
}

void ProbeControllerSet::OnProbingInactive(ProbeController* controller) {
  active_.erase(std::remove(active_.begin(), active_.end(), controller), active_.end());
  RecomputeRate();
}

void ProbeControllerSet::OnProbeEstimate(int64_t figure) {
  if (delegate_ != nullptr) delegate_->OnProbeEstimate(figure);
}

// The window is computed over all controllers again, since the one that changed may have held the
// maximum or may now exceed it.
void ProbeControllerSet::OnWindowChanged(ProbeController*, int64_t, int64_t) { RecomputeWindow(); }

void ProbeControllerSet::RecomputeRate() {
  int64_t rate = 0;
  // The highest rate wins: with controllers sending at 4 and 6 Mbit/s the result is 6, and when
  // the faster one stops, the delegate gets OnProbingStarted again with 4. The stopped call comes
  // only when the rate falls to 0.
  for (ProbeController* c : active_) {
    const ProbeCluster* front = c->queue().front();
    if (c->queue().active() && front != nullptr) rate = std::max(rate, front->bit_rate);
  }
  if (rate == probe_rate_) return;
  probe_rate_ = rate;
  if (delegate_ == nullptr) return;
  if (rate > 0) {
    delegate_->OnProbingStarted(rate);
  } else {
    delegate_->OnProbingStopped();
  }
}

void ProbeControllerSet::RecomputeWindow() {
  // The default applies only without controllers; otherwise the maximum starts from 0, so their
  // window may be shorter than the default.
  int64_t w = controllers_.empty() ? kDefaultWindow : 0;
  for (auto& c : controllers_) w = std::max(w, c->window());
  // SetWindow replaces the estimator's filter and with it the best estimate so far, so an
  // unchanged window returns early.
  if (w == window_) return;
  window_ = w;
  estimator_.SetWindow(std::llround(2.5 * static_cast<double>(window_)));
}

}  // namespace zorva::nyt
